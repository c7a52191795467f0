/*
 * Turns caught exceptions into text and hands them to one process-wide reporter, or to standard
 * error while none is installed. run_guarded does both steps on the thread that faulted, so the
 * reporter can run on several threads at once. The mutex guards the stored function, not its
 * calls.
 */
#include "common/sync/thread_fault.h"

#include <cstdio>
#include <mutex>

namespace tarvel::sync {

namespace {

struct Reporter {
  std::mutex lock;
  ThreadFaultReporter report;
};

// Never destroyed: detached threads may report while the process ends.
Reporter& reporter() {
  static Reporter* r = new Reporter;
  return *r;
}

}  // namespace

std::string fault_text(const std::exception_ptr& fault) {
  if (!fault) return "内部错误";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? std::string("内部错误") : text;
  } catch (...) {
    return "内部错误";
  }
}

void set_thread_fault_reporter(ThreadFaultReporter report) {
  Reporter& r = reporter();
  std::lock_guard lock(r.lock);
  r.report = std::move(report);
}

void report_thread_fault(std::string_view thread, std::string_view fault) noexcept {
  Reporter& r = reporter();
  // The copy is called outside the lock, so a reporter may itself install another without
  // deadlock.
  ThreadFaultReporter report;
  {
    std::lock_guard lock(r.lock);
    report = r.report;
  }
  try {
    // A reporter that throws falls through to standard error, so the fault is still printed.
    if (report) {
      report(thread, fault);
      return;
    }
  } catch (...) {
  }
  std::string line = "thread ";
  line.append(thread).append(" ended on a fault: ").append(fault).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tarvel::sync
