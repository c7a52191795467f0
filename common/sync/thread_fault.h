// A fault that escapes a thread's body ends that thread's work, never the process: it is
// caught at the body's top and reported.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel::sync {

// The text a caught fault carries, or "内部错误" when it carries none.
std::string fault_text(const std::exception_ptr& fault);

// Where caught thread faults go: standard error until a program installs its log.
using ThreadFaultReporter = std::function<void(std::string_view thread, std::string_view fault)>;
void set_thread_fault_reporter(ThreadFaultReporter reporter);
void report_thread_fault(std::string_view thread, std::string_view fault) noexcept;

// Runs `body`; a fault escaping it is reported under `thread` and returned, so the caller
// can end its own work as its operation asks. None when the body ended normally.
template <typename F, typename... A>
std::exception_ptr run_guarded(std::string_view thread, F&& body, A&&... args) noexcept {
  try {
    std::invoke(std::forward<F>(body), std::forward<A>(args)...);
    return nullptr;
  } catch (...) {
    std::exception_ptr fault = std::current_exception();
    report_thread_fault(thread, fault_text(fault));
    return fault;
  }
}

}  // namespace tarvel::sync
