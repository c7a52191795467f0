/*
 * Names threads on Windows and runs work on a thread with a chosen stack size. A name is kept
 * twice: in full in a thread-local string, and as UTF-16 in the system's thread description where
 * the system has one. For sized work the new thread names itself before the work runs, and the
 * caller blocks until it ends.
 */
#include <windows.h>

#include <optional>
#include <string>

#include "common/sync/named_thread.h"

namespace tarvel::sync {

namespace {

// Kept also where the system has no thread descriptions.
thread_local std::optional<std::string> given_name;

// Thread descriptions came with Windows 10 1607, and the toolchain's headers do not
// declare them: found at run time, absent on older systems.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename F>
F kernel_function(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

struct SizedWork {
  const std::string& name;
  const std::function<void()>& work;
};

DWORD WINAPI run_sized_work(LPVOID arg) {
  const auto& sized = *static_cast<const SizedWork*>(arg);
  set_current_thread_name(sized.name);
  (void)run_guarded(sized.name, sized.work);
  return 0;
}

}  // namespace

// False means only that the thread could not start. A fault in the work is reported by run_guarded
// and then dropped, so the answer is still true.
bool run_named_on_sized_stack(const std::string& name, std::size_t stack_size, const std::function<void()>& work) {
  SizedWork sized{name, work};
  // With this flag stack_size is the address space reserved; without it, it would be the memory
  // committed at the start.
  HANDLE thread = CreateThread(nullptr, stack_size, run_sized_work, &sized, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  // `sized` lives in this frame and the new thread reads it by pointer, so returning before that
  // thread ends would leave it with dangling references.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

void set_current_thread_name(std::string_view name) {
  given_name = std::string(name);
  int size = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  static const auto set = kernel_function<SetDescription>("SetThreadDescription");
  if (set != nullptr) set(GetCurrentThread(), wide.c_str());
}

std::string full_thread_name() { return given_name ? *given_name : current_thread_name(); }

std::string current_thread_name() {
  wchar_t* description = nullptr;
  static const auto get = kernel_function<GetDescription>("GetThreadDescription");
  if (get == nullptr || FAILED(get(GetCurrentThread(), &description)) || description == nullptr) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, description, -1, nullptr, 0, nullptr, nullptr);
  // Given -1 as length, the size counts the terminator: "abc" gives 4, so the string gets 3.
  std::string out(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, description, -1, out.data(), size, nullptr, nullptr);
  LocalFree(description);
  return out;
}

std::string& last_spawn_error() {
  thread_local std::string text;
  return text;
}

}  // namespace tarvel::sync
