#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "desktop/diagnostics/failure_hook.h"

namespace tarvel::diagnostics {

namespace {

// The faults that are no C++ exception: what an access violation and its kin are on Windows.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// How long the record may take: a fault inside the allocator or the log's lock would keep
// the handler from ever finishing, and a crash must not become a hang.
constexpr unsigned kRecordSeconds = 5;

struct sigaction previous_actions[std::size(kFaults)];
std::atomic<bool> recorded{false};

std::string_view fault_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    default: return "SIGILL";
  }
}

const void* fault_address(const siginfo_t* info, const void* context) {
  const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (state != nullptr) return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (state != nullptr) return reinterpret_cast<const void*>(state->uc_mcontext.pc);
#else
  (void)state;
#endif
  return info != nullptr ? info->si_addr : nullptr;
}

// "file+0x1a2b" for the module holding the address, or the bare address outside every module.
std::string frame_text(const void* address) {
  Dl_info found{};
  if (address == nullptr || ::dladdr(address, &found) == 0 || found.dli_fname == nullptr) {
    return fmt::format("{}", address);
  }
  std::string_view file = found.dli_fname;
  file = file.substr(file.find_last_of('/') + 1);
  auto offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(found.dli_fbase);
  return fmt::format("{}+0x{:x}", file, offset);
}

void on_fault(int signal, siginfo_t* info, void* context) {
  std::size_t slot = 0;
  while (slot + 1 < std::size(kFaults) && kFaults[slot] != signal) ++slot;
  if (!recorded.exchange(true)) {
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(kRecordSeconds);
    StackTrace trace = current_stack_trace();
    write_failure_record(frame_text(fault_address(info, context)), fmt::format("signal {} ({})", signal, fault_name(signal)),
                         trace.text);
  }
  // The handler found before ours (a sanitizer's) or the default then ends the process: a
  // fault comes again when the instruction is run again, a sent signal is sent once more.
  ::sigaction(signal, &previous_actions[slot], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

}  // namespace

StackTrace current_stack_trace() {
  StackTrace trace{{}, "?"};
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  if (symbols == nullptr) return trace;
  bool after_throw = false;
  for (int i = 0; i < count; ++i) {
    std::string_view symbol = symbols[i];
    if (after_throw) {
      trace.thrower = std::string(symbol);
      after_throw = false;
    }
    if (symbol.find("__cxa_throw") != std::string_view::npos) after_throw = true;
    trace.text += symbol;
    if (i + 1 < count) trace.text += "\n";
  }
  std::free(symbols);
  return trace;
}

void install_platform_failure_hook() {
  // The unwinder is loaded now, not first inside the handler.
  void* frame[1];
  ::backtrace(frame, 1);
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFaults); ++i) ::sigaction(kFaults[i], &action, &previous_actions[i]);
}

}  // namespace tarvel::diagnostics
