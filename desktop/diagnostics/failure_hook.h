// The last words of a thread that ends in an uncaught exception: a terminate handler that
// writes one record through the log and then calls the handler it replaced. A fault that is
// no C++ exception (an access violation on Windows, a fault signal on Linux) leaves the same
// record.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace tarvel::diagnostics {

using FailureWriter = std::function<void(log::Level level, std::string_view message)>;

// Installs the handler once per process (later calls change nothing); the calling thread
// is the main thread from then on.
void install_failure_hook(FailureWriter writer);

// The record of a failure: "未处理的异常" (main thread) or "线程 <name> 中未处理的异常",
// then "panicked at <where>", ":" and the message when there is one, then the trace.
std::string failure_message(bool main_thread, std::string_view thread_name, std::string_view where,
                            std::string_view what, std::string_view trace);

// The calling thread's stack, one frame a line, and the frame that threw (after the
// runtime's throw function), "?" when it is not found.
struct StackTrace {
  std::string text;
  std::string thrower;
};
StackTrace current_stack_trace();

// The platform's part, shared with its own hooks: writes the record of a failure of the
// calling thread through the installed writer; a failure while writing it writes nothing more.
void write_failure_record(std::string_view where, std::string_view what, std::string_view trace);
// Installed once with the hook: the report of faults that are no C++ exception.
void install_platform_failure_hook();

}  // namespace tarvel::diagnostics
