#include "desktop/import/subscription_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json/py_text.h"

namespace tarvel::imports {
namespace {

using Clock = std::chrono::steady_clock;
using settings::AppError;

const std::string kLink = "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#";

std::string compact(const json::Value& value) {
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(value, options);
}

// A worker that hands over the given messages, then ends.
DownloadWorker scripted(std::vector<DownloadMessage> messages) {
  return [messages](HttpGet, Clock::time_point, sync::Sender<DownloadMessage> out) {
    for (const auto& message : messages) out.send_waiting(message);
  };
}

DownloadDone done(std::string body, json::Value usage = json::Object{}, std::string name = "") {
  return DownloadDone{std::move(body), std::move(usage), std::move(name)};
}

TEST(DownloadSubscription, TheWorkersMessagesDecideTheResult) {
  struct Case {
    const char* what;
    std::vector<DownloadMessage> messages;
    const char* expected;  // the value's compact form, or the error
  } cases[] = {
      {"done after progress",
       {std::monostate{}, std::monostate{},
        done(kLink + "A\n" + kLink + "到期：长期有效\n", json::Object{{"total", json::Value::u64(10)}}, "nodes.yaml")},
       R"({"nodes":{"A":{"type":"ss","server":"1.2.3.4","port":8388,"cipher":"aes-128-gcm","password":"pass"},)"
       R"("到期：长期有效":{"type":"ss","server":"1.2.3.4","port":8388,"cipher":"aes-128-gcm","password":"pass"}},)"
       R"("usage":{"total":10,"expire":0},"provider_info":{"name":"nodes.yaml"},"skipped":0})"},
      {"a failure", {std::monostate{}, AppError::refused("订阅服务器返回 HTTP 404。请检查链接或订阅状态。")},
       "订阅服务器返回 HTTP 404。请检查链接或订阅状态。"},
      {"no final message", {std::monostate{}}, "订阅下载意外中断。请重新下载。"},
      {"nothing at all", {}, "订阅下载意外中断。请重新下载。"},
      {"one byte too many", {done(std::string(kSubscriptionBodyLimit + 1, 'x'))}, "订阅超过 10 MB。"},
      {"content not usable", {done("")}, nullptr},
  };
  for (const auto& c : cases) {
    auto result = download_subscription("http://127.0.0.1:9/sub", scripted(c.messages));
    if (c.expected == nullptr) {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_FALSE(result.error().message.empty());
      continue;
    }
    std::string got = result ? compact(subscription_download_value(std::move(*result))) : result.error().message;
    EXPECT_EQ(got, c.expected) << c.what;
    if (!result) {
      EXPECT_EQ(settings::error_code(result.error()), "action_refused") << c.what;
    }
  }
}

TEST(DownloadSubscription, ABodyOfExactlyTheLimitIsParsed) {
  std::string line = kLink + "N";
  std::string body;
  for (int i = 0; body.size() + line.size() + 12 < kSubscriptionBodyLimit; ++i) body += line + std::to_string(i) + "\n";
  body.append(kSubscriptionBodyLimit - body.size() - 1, ' ');
  body += "\n";
  ASSERT_EQ(body.size(), kSubscriptionBodyLimit);
  auto result = download_subscription("http://127.0.0.1:9/sub", scripted({done(body)}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_GT(result->parsed.nodes.size(), 100'000u);
}

TEST(DownloadSubscription, AnAddressRefusedBeforeAnyWorkerStarts) {
  std::atomic<bool> started = false;
  DownloadWorker worker = [&](HttpGet, Clock::time_point, sync::Sender<DownloadMessage>) { started = true; };
  for (const char* url : {"ftp://sub.example/", "not a url", ""}) {
    auto result = download_subscription(url, worker);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。") << url;
  }
  EXPECT_FALSE(started);
}

TEST(DownloadSubscription, TheWorkerGetsTheProvidersHeadersAndAMinute) {
  std::vector<std::pair<std::string, std::string>> headers;
  Clock::duration left{};
  DownloadWorker worker = [&](HttpGet request, Clock::time_point deadline, sync::Sender<DownloadMessage> out) {
    headers = request.headers;
    left = deadline - Clock::now();
    out.send_waiting(AppError::refused("stop"));
  };
  auto result = download_subscription("https://sub.example/a?b=1", worker);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "stop");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(headers, (Headers{{"Accept-Encoding", "identity"}, {"User-Agent", "clash-verge/v2.4.3"}}));
  EXPECT_GT(left, std::chrono::seconds(59));
  EXPECT_LE(left, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tarvel::imports
