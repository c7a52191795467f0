#include "probe/loop.h"

#include <gtest/gtest.h>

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
    fail_ = true;
    changed_.notify_all();
  }
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !data_.empty() || ended_ || fail_; });
    if (!data_.empty()) {
      std::size_t n = data_.copy(buffer, size);
      data_.erase(0, n);
      return n;
    }
    if (fail_) return std::unexpected(std::string("broken pipe"));
    return 0;
  }
  void interrupt() override { end(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  bool ended_ = false;
  bool fail_ = false;
};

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
  EXPECT_TRUE(sink.waitFor("\"e1\"", 5s));
  in.feed("{\"op\":\"listen\",\"id\":\"l1\",\"config\":{\"proxies\":[]},\"port\":1080}\n");
  EXPECT_TRUE(sink.waitFor("\"l1\"", 5s));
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
  in.feed("{\"op\":\"nope\",\"id\":\"x\"}\n{\"op\":\"nope\",");
  ASSERT_TRUE(sink.waitFor("\n", 5s));
  in.failNext();
  loop.join();
  EXPECT_EQ(sink.text(),
            "{\"kind\":\"error\",\"id\":\"x\",\"detail\":\"未知测速命令\"}\n"
            "{\"kind\":\"error\",\"id\":\"\",\"detail\":\"读取请求失败，请检查输入长度和连接\",\"fatal\":true}\n");
}

}  // namespace
}  // namespace probe
