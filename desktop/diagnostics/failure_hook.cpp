/*
 * Turns an uncaught exception into one log record before the process ends. install_failure_hook()
 * fills a shared Hook and sets on_terminate(), which collects trace and message and passes them to
 * write_failure_record(). Platform fault handlers use that same function.
 */
#include "desktop/diagnostics/failure_hook.h"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/sync/named_thread.h"

namespace tarvel::diagnostics {
namespace {

struct Hook {
  std::once_flag installed;
  FailureWriter writer;
  std::terminate_handler previous = nullptr;
  std::thread::id main_thread;
};

// Never destroyed: the handler may run while the process ends.
Hook& hook() {
  static Hook* h = new Hook;
  return *h;
}

// Per thread and never reset, so a thread writes at most one record.
thread_local bool failing = false;

std::string exception_text() {
  std::exception_ptr current = std::current_exception();
  if (!current) return {};
  try {
    // Rethrowing is how the type behind an exception_ptr is found; anything not derived from
    // std::exception gives no message.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

[[noreturn]] void on_terminate() {
  // A failure while writing the record must not come back here.
  if (!failing) {
    StackTrace trace = current_stack_trace();
    write_failure_record(trace.thrower, exception_text(), trace.text);
  }
  // Reached even when no record was written; abort() covers a missing previous handler or one that
  // returns.
  if (hook().previous != nullptr) hook().previous();
  std::abort();
}

}  // namespace

void write_failure_record(std::string_view where, std::string_view what, std::string_view trace) {
  Hook& h = hook();
  if (failing || !h.writer) return;
  // Set before the message is built, so a failure from here on cannot start a second record.
  failing = true;
  bool main_thread = std::this_thread::get_id() == h.main_thread;
  std::string name = main_thread ? std::string("main") : sync::full_thread_name();
  if (name.empty()) name.push_back('?');
  std::string message = failure_message(main_thread, name, where, what, trace);
  try {
    h.writer(main_thread ? log::Level::Critical : log::Level::Error, message);
  } catch (...) {
  }
}

std::string failure_message(bool main_thread, std::string_view thread_name, std::string_view where,
                            std::string_view what, std::string_view trace) {
  std::string out = main_thread ? std::string("未处理的异常") : fmt::format("线程 {} 中未处理的异常", thread_name);
  out += "\npanicked at ";
  out += where;
  if (!what.empty()) {
    out += ":\n";
    out += what;
  }
  out += "\n";
  out += trace;
  return out;
}

void install_failure_hook(FailureWriter writer) {
  Hook& h = hook();
  std::call_once(h.installed, [&] {
    // Writer and main thread are stored before the handler is set, because it reads both.
    h.writer = std::move(writer);
    h.main_thread = std::this_thread::get_id();
    h.previous = std::set_terminate(on_terminate);
    install_platform_failure_hook();
  });
}

}  // namespace tarvel::diagnostics
