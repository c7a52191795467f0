#include <windows.h>

#include <cxxabi.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/sys/wide_text.h"
#include "desktop/diagnostics/failure_hook.h"

namespace tarvel::diagnostics {

namespace {

// The code GCC's runtime raises a C++ exception with ("GCC" and a space, and its unwind code).
constexpr DWORD kGccThrow = 0x20474343;
constexpr DWORD kGccUnwind = 0x21474343;

LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;

// "module.exe+0x1a2b", or the bare address outside every module.
std::string frame_text(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return fmt::format("{}", address);
  }
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring file(path, n);
  std::string name = sys::utf8_from_wide(file.substr(file.find_last_of(L"\\/") + 1));
  auto offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
  return fmt::format("{}+0x{:x}", name, offset);
}

// The start of the function holding a code address, from the image's unwind table.
std::uintptr_t function_start(const void* address) {
  DWORD64 image_base = 0;
  auto* entry = RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(address), &image_base, nullptr);
  return entry == nullptr ? 0 : static_cast<std::uintptr_t>(image_base + entry->BeginAddress);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
  // A C++ exception goes on to the runtime, which ends in the terminate handler and its record.
  if (record != nullptr && record->ExceptionCode != kGccThrow && record->ExceptionCode != kGccUnwind) {
    StackTrace trace = current_stack_trace();
    write_failure_record(frame_text(record->ExceptionAddress), fmt::format("exception code 0x{:08X}", record->ExceptionCode),
                         trace.text);
  }
  // The system's own report (and with it the event record of the crash) still follows.
  return previous_filter != nullptr ? previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

StackTrace current_stack_trace() {
  StackTrace trace{{}, "?"};
  void* frames[62];
  USHORT count = RtlCaptureStackBackTrace(0, 62, frames, nullptr);
  const auto thrower = reinterpret_cast<std::uintptr_t>(&__cxxabiv1::__cxa_throw);
  bool after_throw = false;
  for (USHORT i = 0; i < count; ++i) {
    // A return address points past its call; one byte back is inside the calling function.
    const void* pc = static_cast<const char*>(frames[i]) - 1;
    std::string text = frame_text(pc);
    if (after_throw) {
      trace.thrower = text;
      after_throw = false;
    }
    if (thrower != 0 && function_start(pc) == thrower) after_throw = true;
    trace.text += fmt::format("#{} {}", i, text);
    if (i + 1 < count) trace.text += "\n";
  }
  return trace;
}

void install_platform_failure_hook() { previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception); }

}  // namespace tarvel::diagnostics
