/*
 * Drives the whole command loop with text in and text out and compares the exact event lines.
 * Simple scripts go through `runLines`, whose input ends by itself; tests that depend on timing
 * run the loop on a second thread, feed it through `scriptedInput` and wait on `sharedSink` until
 * an answer shows how far the loop has come. `fakeProbe` replaces cores and task bodies and notes
 * starts and closes in a shared log, so the order of cleanup can be checked too. Where events come
 * from several threads, waiting between feeds is what fixes the compared order.
 */
#include "probe/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace probe {
namespace {

using namespace std::chrono_literals;

// An output stream whose text other threads may read while the loop writes.
class sharedSink : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Returns false when the text has not come in time. It also looks at text written before the
  // call, so an early answer is not missed.
  bool waitFor(const std::string& part, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(part) != std::string::npos; });
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    changed_.notify_all();
    return n;
  }
  // No buffer is ever set, so single characters arrive here. The lock is left to `xsputn`: the
  // mutex is not recursive, and holding it here too would deadlock.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
};

// Input the test hands over piece by piece; it ends when told or interrupted.
class scriptedInput : public input {
 public:
  void feed(const std::string& text) {
    std::lock_guard lock(mutex_);
    data_ += text;
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void failNext() {
    std::lock_guard lock(mutex_);
    // Never cleared, so every read fails from then on once the fed text is used up.
    fail_ = true;
    changed_.notify_all();
  }
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !data_.empty() || ended_ || fail_; });
    // Waiting text goes out before a failure or an end, so what was fed earlier is still read. A
    // small buffer takes a part and the rest stays for the next call.
    if (!data_.empty()) {
      std::size_t n = data_.copy(buffer, size);
      data_.erase(0, n);
      return n;
    }
    if (fail_) return std::unexpected(std::string("broken pipe"));
    return 0;
  }
  // An interrupted read returns 0 like the end of input, which is what the loop's reader needs to
  // stop.
  void interrupt() override { end(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  bool ended_ = false;
  bool fail_ = false;
};

// Puts the device name and the first route's port into its result, so the expected line shows that
// both came through from the command.
coreconfig::Result<coreconfig::Layout> fakeBuild(const coreconfig::Settings& s, std::string_view device, bool, bool,
                                                 const coreconfig::Catalog&) {
  coreconfig::Layout layout;
  layout.Config = json::Object{{"mode", "rule"}, {"tun", json::Object{{"device", std::string(device)}}}};
  layout.Listeners.push_back(json::Object{{"name", "tarvel-1"}, {"port", s.Routes.empty() ? 0 : s.Routes[0].Port}});
  return layout;
}

std::string runLines(const std::string& text, const runOptions& options) {
  std::istringstream in(text);
  streamInput source(in);
  sharedSink sink;
  std::ostream out(&sink);
  run(context(), source, out, options);
  return sink.text();
}

// Sixteen lines give thirteen answers: the cancel of an unknown id and the quit are silent, and
// the line after the quit is never carried out. Member names match in any case but the value
// `INIT` does not, so that line is an unknown command. A malformed line is answered with its id
// where that is a string, as for `a1`, and with an empty id where it is the number 7.
TEST(Run, AnswersEachLineInTheOrderRead) {
  std::string script =
      "\n"
      "{\"op\":\"test\",\"id\":\"a1\",\"names\":\"x\"}\n"
      "{\"id\":7}\n"
      "{\"OP\":\"INIT\",\"ID\":\"z\"}\r\n"
      "{\"op\":\"nope\",\"id\":\"<&>\"}\n"
      "{\"op\":\"cancel\",\"id\":\"other\"}\n"
      "{\"op\":\"test\",\"id\":\"t1\",\"names\":[\"n1\"]}\n"
      "{\"op\":\"init\",\"id\":\"i1\",\"core\":\"/nowhere/mihomo\"}\n"
      "{\"op\":\"test\",\"id\":\"t2\",\"names\":[\"n1\"]}\n"
      "{\"op\":\"build\",\"id\":\"b1\",\"device\":\"TarvelTun\",\"settings\":{\"routes\":[{\"name\":\"R\",\"port\":7891}]}}\n"
      "{\"op\":\"build\",\"id\":\"b2\",\"settings\":[1]}\n"
      "{\"op\":\"check_rules\",\"id\":\"c\",\"settings\":{\"rules\":[{\"kind\":\"DOMAIN\",\"value\":\"a.com\",\"target\":\"R1\"}]}}\n"
      "{\"op\":\"check_rules\",\"id\":\"c\",\"settings\":{\"rules\":[{\"kind\":\"DOMAIN\",\"value\":\"a.com\",\"target\":\"DIRECT\"}]}}\n"
      "{\"op\":\"node_dns\",\"id\":\"n\",\"settings\":{\"server\":\"a.com\"}}\n"
      "{\"op\":\"quit\"}\n"
      "{\"op\":\"nope\",\"id\":\"after\"}\n";
  // Only the build is replaced. The start of the core is the real one, and the path
  // `/nowhere/mihomo` makes it fail with an answer.
  runOptions options;
  options.build = fakeBuild;
  EXPECT_EQ(runLines(script, options),
            "{\"kind\":\"error\",\"id\":\"\",\"detail\":\"请求格式错误\"}\n"
            "{\"kind\":\"error\",\"id\":\"a1\",\"detail\":\"请求格式错误\"}\n"
            "{\"kind\":\"error\",\"id\":\"\",\"detail\":\"请求格式错误\"}\n"
            "{\"kind\":\"error\",\"id\":\"z\",\"detail\":\"未知测速命令\"}\n"
            "{\"kind\":\"error\",\"id\":\"\\u003c\\u0026\\u003e\",\"detail\":\"未知测速命令\"}\n"
            "{\"kind\":\"error\",\"id\":\"t1\",\"detail\":\"测速内核尚未就绪\"}\n"
            "{\"kind\":\"error\",\"id\":\"i1\",\"detail\":\"测速内核启动失败，请检查节点配置与内核文件\"}\n"
            "{\"kind\":\"error\",\"id\":\"t2\",\"detail\":\"测速内核尚未就绪\"}\n"
            "{\"kind\":\"config\",\"id\":\"b1\",\"config\":{\"listeners\":[{\"name\":\"tarvel-1\",\"port\":7891}],"
            "\"mode\":\"rule\",\"proxies\":[],\"tun\":{\"device\":\"TarvelTun\"}}}\n"
            "{\"kind\":\"error\",\"id\":\"b2\",\"detail\":\"链路设置格式无效。\"}\n"
            "{\"kind\":\"error\",\"id\":\"c\",\"detail\":\"分流规则引用的链路不存在：R1\"}\n"
            "{\"kind\":\"ok\",\"id\":\"c\"}\n"
            "{\"kind\":\"config\",\"id\":\"n\",\"config\":{}}\n");
}

TEST(Run, ACatalogThatFailedToLoadAnswersOnlyTheConfigurationOperations) {
  runOptions options;
  options.build = fakeBuild;
  // This load fails, yet `init` still reaches the start of the core and answers with that step's
  // error instead of the catalog's.
  options.loadCatalog = []() -> coreconfig::Result<coreconfig::Catalog> {
    return std::unexpected(coreconfig::Error{"服务域名资源不完整"});
  };
  EXPECT_EQ(runLines("{\"op\":\"build\",\"id\":\"b\",\"settings\":{}}\n"
                     "{\"op\":\"node_dns\",\"id\":\"n\",\"settings\":{}}\n"
                     "{\"op\":\"check_rules\",\"id\":\"c\",\"settings\":{}}\n"
                     "{\"op\":\"init\",\"id\":\"i\"}\n",
                     options),
            "{\"kind\":\"error\",\"id\":\"b\",\"detail\":\"服务域名资源不完整\"}\n"
            "{\"kind\":\"error\",\"id\":\"n\",\"detail\":\"服务域名资源不完整\"}\n"
            "{\"kind\":\"error\",\"id\":\"c\",\"detail\":\"服务域名资源不完整\"}\n"
            "{\"kind\":\"error\",\"id\":\"i\",\"detail\":\"测速内核启动失败，请检查节点配置与内核文件\"}\n");
}

TEST(Run, ExitsAndListenAnswerOnTheirOwnThreads) {
  scriptedInput in;
  sharedSink sink;
  std::ostream out(&sink);
  std::thread loop([&] { run(context(), in, out); });
  in.feed("{\"op\":\"exits\",\"id\":\"e1\",\"names\":[\"n1\"]}\n");
  // Each wait pins the order: both commands answer from threads of their own and could otherwise
  // swap lines.
  EXPECT_TRUE(sink.waitFor("\"e1\"", 5s));
  in.feed("{\"op\":\"listen\",\"id\":\"l1\",\"config\":{\"proxies\":[]},\"port\":1080}\n");
  EXPECT_TRUE(sink.waitFor("\"l1\"", 5s));
  // The loop works in order, so once `x` is answered the cancel before it has been carried out.
  in.feed("{\"op\":\"cancel\",\"id\":\"e1\"}\n{\"op\":\"nope\",\"id\":\"x\"}\n");
  EXPECT_TRUE(sink.waitFor("\"x\"", 5s));
  in.end();
  loop.join();
  // The exits task had ended on its own: its cancel writes nothing more.
  EXPECT_EQ(sink.text(),
            "{\"kind\":\"error\",\"id\":\"e1\",\"detail\":\"出口检测内核启动失败\"}\n"
            "{\"kind\":\"error\",\"id\":\"l1\",\"detail\":\"临时测试内核未能启动，请检查内核或本机端口。\"}\n"
            "{\"kind\":\"error\",\"id\":\"x\",\"detail\":\"未知测速命令\"}\n");
}

TEST(Run, AnInterruptWhileIdleEndsWithoutAWord) {
  scriptedInput in;
  sharedSink sink;
  std::ostream out(&sink);
  context signals;
  std::thread loop([&] { run(signals, in, out); });
  in.feed("{\"op\":\"nope\",\"id\":\"x\"}\n");
  ASSERT_TRUE(sink.waitFor("\n", 5s));
  signals.cancel();
  loop.join();  // the input never ended; the loop stopped the reader itself
  EXPECT_EQ(sink.text(), "{\"kind\":\"error\",\"id\":\"x\",\"detail\":\"未知测速命令\"}\n");
}

TEST(Run, AReadErrorEndsTheProbeWithTheFatalEventLast) {
  scriptedInput in;
  sharedSink sink;
  std::ostream out(&sink);
  std::thread loop([&] { run(context(), in, out); });
  // The second line is cut off. It gets no answer of its own; the failed read is reported instead.
  in.feed("{\"op\":\"nope\",\"id\":\"x\"}\n{\"op\":\"nope\",");
  ASSERT_TRUE(sink.waitFor("\n", 5s));
  in.failNext();
  loop.join();
  EXPECT_EQ(sink.text(),
            "{\"kind\":\"error\",\"id\":\"x\",\"detail\":\"未知测速命令\"}\n"
            "{\"kind\":\"error\",\"id\":\"\",\"detail\":\"读取请求失败，请检查输入长度和连接\",\"fatal\":true}\n");
}

// Starts and closes, in order.
struct fakeLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  void note(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
};

class fakeCore : public core {
 public:
  fakeCore(std::string name, std::shared_ptr<fakeLog> log) : name_(std::move(name)), log_(std::move(log)) {}
  bool exited() const override { return false; }
  void close() override {
    // Only the first call is logged, however many follow, so an entry stands for a core and not
    // for a call.
    if (!closed_.exchange(true)) log_->note("close " + name_);
  }

 private:
  std::string name_;
  std::shared_ptr<fakeLog> log_;
  std::atomic<bool> closed_{false};
};

// Stand-in cores and task bodies.
struct fakeProbe {
  std::shared_ptr<fakeLog> log = std::make_shared<fakeLog>();

  std::vector<std::string> entries() const {
    std::lock_guard lock(log->mutex);
    return log->lines;
  }

  static event named(const char* kind, const command& cmd) {
    event e;
    e.kind = kind;
    e.id = cmd.id;
    return e;
  }
  // A name "hang" keeps the task running until it is cancelled.
  static void finish(const context& ctx, writer& out, const command& cmd) {
    bool hang = std::find(cmd.names.begin(), cmd.names.end(), "hang") != cmd.names.end();
    if (hang) ctx.sleep_until(std::chrono::steady_clock::now() + 30s);
    event done = named("done", cmd);
    // `hang` is part of the condition so that a short task hit by a cancel after its work still
    // reports a plain end. Otherwise the output for `t2` would depend on which came first.
    done.cancelled = hang && ctx.done();
    out.send(done);
  }

  runOptions options() const {
    runOptions o;
    std::shared_ptr<fakeLog> self = log;
    o.startCore = [self](const context&, const json::Object*,
                         const command& cmd) -> std::expected<std::shared_ptr<core>, coreError> {
      // A core named `bad` fails before anything is logged, so a failed init leaves no entry.
      if (cmd.core == "bad") return std::unexpected(errCoreNotStarted());
      self->note("start " + cmd.id);
      return std::make_shared<fakeCore>(cmd.id, self);
    };
    o.latency = [](const context& ctx, writer& out, std::shared_ptr<core>, command cmd) {
      for (const std::string& name : cmd.names) {
        // The other names are reported before the task hangs, wherever `hang` stands in the list.
        // The context is not looked at here, so a quick cancel loses no result.
        if (name == "hang") continue;
        event e = named("result", cmd);
        e.name = name;
        e.connection = "ok";
        e.latency = 5;
        out.send(e);
      }
      finish(ctx, out, cmd);
    };
    o.exits = [](const context& ctx, writer& out, command cmd) { finish(ctx, out, cmd); };
    o.listen = [self](const context& ctx, writer& out, listenerList& listeners, command cmd) {
      if (cmd.core == "bad") {
        // Wakes on the cancel when the loop ends and leaves neither a core nor an event behind.
        ctx.sleep_until(std::chrono::steady_clock::now() + 30s);  // still starting when the probe ends
        return;
      }
      self->note("start " + cmd.id);
      {
        std::lock_guard lock(listeners.mutex);
        listeners.cores.push_back(std::make_shared<fakeCore>(cmd.id, self));
      }
      out.send(named("ready", cmd));
    };
    return o;
  }
};

TEST(Run, OneTaskAtATimeEachEndingBeforeTheNextCommandsEvents) {
  fakeProbe fake;
  // `t2` cancels `t1`, whose result and cancelled end come out before the events of `t2`. `e1` is
  // ended by its own cancel, and the repeated one finds no task. `e3` cancels `e2` just as `t2`
  // did `t1`. The failed `i2` leaves no core, so `t3` is refused.
  EXPECT_EQ(runLines("{\"op\":\"init\",\"id\":\"i1\",\"core\":\"good\"}\n"
                     "{\"op\":\"test\",\"id\":\"t1\",\"names\":[\"a\",\"hang\"]}\n"
                     "{\"op\":\"test\",\"id\":\"t2\",\"names\":[\"b\"]}\n"
                     "{\"op\":\"cancel\",\"id\":\"t2\"}\n"
                     "{\"op\":\"exits\",\"id\":\"e1\",\"names\":[\"hang\"]}\n"
                     "{\"op\":\"cancel\",\"id\":\"E1\"}\n"
                     "{\"op\":\"cancel\",\"id\":\"e1\"}\n"
                     "{\"op\":\"cancel\",\"id\":\"e1\"}\n"
                     "{\"op\":\"exits\",\"id\":\"e2\",\"names\":[\"hang\"]}\n"
                     "{\"op\":\"exits\",\"id\":\"e3\",\"names\":[]}\n"
                     "{\"op\":\"init\",\"id\":\"i2\",\"core\":\"bad\"}\n"
                     "{\"op\":\"test\",\"id\":\"t3\",\"names\":[\"c\"]}\n",
                     fake.options()),
            "{\"kind\":\"ready\",\"id\":\"i1\"}\n"
            "{\"kind\":\"result\",\"id\":\"t1\",\"name\":\"a\",\"connection\":\"ok\",\"latency\":5}\n"
            "{\"kind\":\"done\",\"id\":\"t1\",\"cancelled\":true}\n"
            "{\"kind\":\"result\",\"id\":\"t2\",\"name\":\"b\",\"connection\":\"ok\",\"latency\":5}\n"
            "{\"kind\":\"done\",\"id\":\"t2\"}\n"
            "{\"kind\":\"done\",\"id\":\"e1\",\"cancelled\":true}\n"
            "{\"kind\":\"done\",\"id\":\"e2\",\"cancelled\":true}\n"
            "{\"kind\":\"done\",\"id\":\"e3\"}\n"
            "{\"kind\":\"error\",\"id\":\"i2\",\"detail\":\"测速内核启动失败，请检查节点配置与内核文件\"}\n"
            "{\"kind\":\"error\",\"id\":\"t3\",\"detail\":\"测速内核尚未就绪\"}\n");
  // The failed init had already closed the first core.
  EXPECT_EQ(fake.entries(), (std::vector<std::string>{"start i1", "close i1"}));
}

TEST(Run, LeavingCancelsTheTaskClosesEveryCoreAndWritesTheFatalEventLast) {
  fakeProbe fake;
  scriptedInput in;
  sharedSink sink;
  std::ostream out(&sink);
  std::thread loop([&] { run(context(), in, out, fake.options()); });
  in.feed("{\"op\":\"init\",\"id\":\"i\",\"core\":\"good\"}\n"
          "{\"op\":\"listen\",\"id\":\"l1\",\"core\":\"good\"}\n");
  // Waiting for `l1` makes its start the second log entry and puts its core in the list before the
  // failure.
  ASSERT_TRUE(sink.waitFor("\"l1\"", 5s));
  in.feed("{\"op\":\"listen\",\"id\":\"l2\",\"core\":\"bad\"}\n"
          "{\"op\":\"test\",\"id\":\"t\",\"names\":[\"hang\"]}\n"
          "{\"op\":\"nope\",\"id\":\"x\"}\n");
  // The loop answers `x` only after it has dispatched the listen and the test before it, so
  // leaving has both of them to end.
  ASSERT_TRUE(sink.waitFor("\"x\"", 5s));
  in.failNext();
  loop.join();
  EXPECT_EQ(sink.text(),
            "{\"kind\":\"ready\",\"id\":\"i\"}\n"
            "{\"kind\":\"ready\",\"id\":\"l1\"}\n"
            "{\"kind\":\"error\",\"id\":\"x\",\"detail\":\"未知测速命令\"}\n"
            "{\"kind\":\"done\",\"id\":\"t\",\"cancelled\":true}\n"
            "{\"kind\":\"error\",\"id\":\"\",\"detail\":\"读取请求失败，请检查输入长度和连接\",\"fatal\":true}\n");
  // The core from `init` is closed before those of the listeners. `l2` never got as far as a
  // start, so it has no entry.
  EXPECT_EQ(fake.entries(), (std::vector<std::string>{"start i", "start l1", "close i", "close l1"}));
}

TEST(Run, QuitStopsListensStillStarting) {
  fakeProbe fake;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runLines("{\"op\":\"listen\",\"id\":\"l1\",\"core\":\"bad\"}\n"
                     "{\"op\":\"listen\",\"id\":\"l2\",\"core\":\"bad\"}\n"
                     "{\"op\":\"quit\"}\n",
                     fake.options()),
            "");
  // Both listens would sleep 30 s, so the bound shows that quitting woke them. The output stays
  // empty because a listen stopped this way says nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace probe
