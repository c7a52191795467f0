/*
 * Runs the probe: a reader thread turns input lines into records and passes them through a
 * one-slot channel to the loop, which carries out one command after another. Tests and exit
 * lookups share a single task slot, so starting one first cancels and joins the one before, while
 * listens run beside it on threads that are joined only at the end. Builds and checks are answered
 * on the loop's own thread. Ending has a fixed order: cancel, join, close the cores, send a fatal
 * event, then free the reader.
 */
#include "probe/loop.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/sync/named_thread.h"
#include "common/sync/thread_fault.h"
#include "probe/cores.h"

namespace probe {

namespace {

// Hands one record at a time from the reader to the loop; the reader waits until the loop
// has taken it, so at most one line is read ahead.
class channel {
 public:
  bool send(scanned record, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    slot_ = std::move(record);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return !slot_; });
    // The slot decides, not the stop: a record taken just before a stop still counts as delivered.
    // Otherwise it is withdrawn.
    if (!slot_) return true;
    slot_.reset();
    return false;
  }

  std::optional<scanned> receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return slot_ || closed_; });
    // After a stop a waiting record is left alone; after a mere close it is still handed out, so a
    // last line is not lost.
    if (!slot_ || stop.stop_requested()) return std::nullopt;
    std::optional<scanned> record = std::move(slot_);
    // Moving out of an optional leaves it engaged, so without the reset the sender would wait on.
    slot_.reset();
    changed_.notify_all();
    return record;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<scanned> slot_;
  bool closed_ = false;
};

scanned readFailure() {
  scanned failure;
  failure.failure = event::error("", textReadFailed);
  failure.failure.fatal = true;
  return failure;
}

void readCommands(const context& ctx, input& in, channel& ch) {
  lineReader lines(in);
  std::string_view line;
  while (!ctx.done()) {
    auto status = lines.next(line);
    if (status == lineReader::status::end) break;
    if (status == lineReader::status::failed) {
      ch.send(readFailure(), ctx.token());
      break;
    }
    if (!ch.send(scanLine(line), ctx.token())) break;
  }
  ch.close();
}

struct task {
  context ctx;
  std::jthread thread;
  std::string id;
};

class loop {
 public:
  loop(const context& signals, std::ostream& out, const runOptions& options)
      : ctx_(signals.child()), out_(out), options_(options) {}

  void run(input& in) {
    // A reader that faults ends the loop as a failed read does, rather than leaving it
    // waiting for a line that never comes.
    auto reader = tarvel::sync::spawn_named("probe-reader", [this, &in] {
      if (tarvel::sync::run_guarded("probe-reader", [&] { readCommands(ctx_, in, channel_); })) {
        channel_.send(readFailure(), ctx_.token());
      }
      channel_.close();
    });
    if (!reader) {
      out_.send(readFailure().failure);
      return;
    }
    // A failed load is kept and not reported here: only the commands that need the catalog answer
    // with its error.
    auto catalog = options_.loadCatalog();
    std::optional<event> fatal;
    while (auto record = channel_.receive(ctx_.token())) {
      if (!record->cmd) {
        if (record->failure.fatal) {
          fatal = std::move(record->failure);
          break;
        }
        out_.send(record->failure);
        continue;
      }
      if (!dispatch(*record->cmd, catalog)) break;
    }
    // The cancel comes first because a task or a listen may be waiting on the context; the joins
    // come before the closes because a listen may still add a core to the list.
    ctx_.cancel();
    stopTask();
    for (std::jthread& t : listens_) t.join();
    if (testCore_) testCore_->close();
    testCore_.reset();
    {
      std::lock_guard lock(listeners_.mutex);
      for (auto& c : listeners_.cores) c->close();
      listeners_.cores.clear();
    }
    if (fatal) out_.send(*fatal);
    // The reader may be blocked in a read that the context does not reach; the interrupt makes
    // that read return so that the join can finish.
    in.interrupt();
    reader->join();
  }

 private:
  // False when the probe is to end.
  bool dispatch(const command& cmd, const coreconfig::Result<coreconfig::Catalog>& catalog) {
    const std::string& op = cmd.op;
    if (op == "init") {
      init(cmd);
    } else if (op == "test") {
      test(cmd);
    } else if (op == "exits") {
      stopTask();
      startTask(cmd, [this, cmd](const context& ctx) { options_.exits(ctx, out_, cmd); });
    } else if (op == "listen") {
      auto body = [this, cmd] { options_.listen(ctx_, out_, listeners_, cmd); };
      // The body uses `this`, so the thread is kept for the join in `run`; the `cancel` command
      // does not reach it.
      if (auto thread = tarvel::sync::spawn_named("probe-listen", body)) {
        listens_.push_back(std::move(*thread));
      } else {
        (void)tarvel::sync::run_guarded("probe-listen", body);  // no thread to spare: answer it here
      }
    } else if (op == "cancel") {
      // Ids are compared exactly, and an id that does not match the current task gets no answer.
      if (task_ && task_->id == cmd.id) stopTask();
    } else if (op == "build" || op == "node_dns" || op == "check_rules") {
      if (!catalog) {
        out_.send(event::error(cmd.id, catalog.error().message));
      } else {
        out_.send(configure(cmd, *catalog, options_.build));
      }
    } else if (op == "quit") {
      return false;
    } else {
      out_.send(event::error(cmd.id, textUnknownOp));
    }
    return true;
  }

  void init(const command& cmd) {
    stopTask();
    // The old core goes before the new one starts, so after a failed init there is none and a test
    // is answered with `textNotReady`.
    if (testCore_) testCore_->close();
    testCore_.reset();
    auto started = options_.startCore(ctx_, nullptr, cmd);
    if (!started) {
      out_.send(event::error(cmd.id, textInitFailed));
      return;
    }
    testCore_ = std::move(*started);
    lastInit_ = cmd;
    startedAt_ = std::chrono::steady_clock::now();
    event ready;
    ready.kind = "ready";
    ready.id = cmd.id;
    out_.send(ready);
  }

  void test(const command& cmd) {
    stopTask();
    auto current = options_.usable(ctx_, testCore_, startedAt_, lastInit_);
    if (!current) {
      testCore_.reset();
      out_.send(event::error(cmd.id, textRestartFailed));
      return;
    }
    testCore_ = current->current;
    startedAt_ = current->startedAt;
    if (!testCore_) {
      out_.send(event::error(cmd.id, textNotReady));
      return;
    }
    startTask(cmd, [this, cmd, c = testCore_](const context& ctx) { options_.latency(ctx, out_, c, cmd); });
  }

  template <typename Body>
  void startTask(const command& cmd, Body body) {
    // `stopTask` must have run before: `emplace` over a live task would join its thread without
    // cancelling its `ctx`.
    task_.emplace();
    task_->id = cmd.id;
    task_->ctx = ctx_.child();
    // A task that faults ends there; the loop and the other commands go on.
    if (auto thread = tarvel::sync::spawn_named("probe-task", [ctx = task_->ctx, body] { body(ctx); })) {
      task_->thread = std::move(*thread);
    } else {
      (void)tarvel::sync::run_guarded("probe-task", body, task_->ctx);  // no thread to spare: it runs here
    }
  }

  // Cancels the running task and waits until it has written its last event.
  void stopTask() {
    if (!task_) return;
    task_->ctx.cancel();
    // Not joinable when the task ran on the loop's own thread for want of another.
    if (task_->thread.joinable()) task_->thread.join();
    task_.reset();
  }

  context ctx_;
  writer out_;
  runOptions options_;
  channel channel_;
  std::shared_ptr<core> testCore_;
  command lastInit_;
  std::chrono::steady_clock::time_point startedAt_{};
  std::optional<task> task_;
  listenerList listeners_;
  std::vector<std::jthread> listens_;
};

}  // namespace

void run(const context& signals, input& in, std::ostream& out, const runOptions& options) {
  loop(signals, out, options).run(in);
}

}  // namespace probe
