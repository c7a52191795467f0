#include "desktop/import/http_get.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdlib>
#include <map>

#include "desktop/import/subscription_download.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {
namespace {

struct Registry {
  bool present = true;
  std::optional<std::vector<std::uint8_t>> enable;
  std::map<std::string, std::string> texts;
};

ProxySources sources(std::vector<EnvironmentEntry> environment, const Registry& registry = {false, {}, {}}) {
  ProxySources out;
  out.environment = std::move(environment);
  if (!registry.present) return out;
  out.registry_bytes = [registry](std::string_view name) -> std::optional<std::vector<std::uint8_t>> {
    if (name != "ProxyEnable") return std::nullopt;
    return registry.enable;
  };
  out.registry_text = [registry](std::string_view name) -> std::optional<std::string> {
    auto found = registry.texts.find(std::string(name));
    if (found == registry.texts.end()) return std::nullopt;
    return found->second;
  };
  return out;
}

const std::vector<std::uint8_t> kOn = {1, 0, 0, 0};

// "direct" for none, "error: ..." for a refusal.
std::string chosen(std::string_view scheme, std::string_view netloc, const ProxySources& from) {
  auto proxy = proxy_for_request(scheme, netloc, from);
  if (!proxy) return fmt::format("error: {}", proxy.error().message);
  return *proxy ? **proxy : "direct";
}

TEST(ProxyForRequest, TheEnvironmentFollowsUrllibsRules) {
  struct Case {
    std::vector<EnvironmentEntry> environment;
    const char* scheme;
    const char* netloc;
    const char* expected;
  } cases[] = {
      {{{"HTTPS_PROXY", "127.0.0.1:7890"}}, "https", "x.example", "http://127.0.0.1:7890"},
      {{{"HTTP_PROXY", "socks5://127.0.0.1:1080"}}, "http", "x.example", "error: <urlopen error unknown url type: socks5>"},
      {{{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}}, "https", "x.example", "http://127.0.0.1:1080"},
      {{{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", ".lan"}}, "http", "box.lan:80", "direct"},
      {{{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", ".lan"}}, "http", "lan", "direct"},
      {{{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", ".lan"}}, "http", "box.lanx", "http://127.0.0.1:1"},
      {{{"HTTP_PROXY", "http://127.0.0.1:1"}, {"no_proxy", " , A.Example "}}, "http", "www.a.example:8080", "direct"},
      {{{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "*"}}, "http", "x.example", "direct"},
      // Only `all`: no scheme looks it up, and the registry is not asked.
      {{{"ALL_PROXY", "http://127.0.0.1:1"}}, "http", "x.example", "direct"},
      // A CGI request: HTTP_PROXY is the client's header, but http_proxy still counts.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://127.0.0.1:1"}}, "http", "x.example", "direct"},
      {{{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://127.0.0.1:2"}}, "http", "x.example", "http://127.0.0.1:2"},
      // Lower-case names win, and an empty lower-case one removes the key.
      {{{"http_proxy", "http://127.0.0.1:2"}, {"HTTP_PROXY", "http://127.0.0.1:3"}}, "http", "x", "http://127.0.0.1:2"},
      {{{"HTTP_PROXY", "http://127.0.0.1:3"}, {"http_proxy", ""}}, "http", "x", "direct"},
      {{{"Http_Proxy", "http://127.0.0.1:4"}}, "http", "x", "http://127.0.0.1:4"},
      // User information and any path stay as written, without decoding.
      {{{"https_proxy", "http://u:p%40@127.0.0.1:5/ignored"}}, "https", "x", "http://u:p%40@127.0.0.1:5"},
      {{{"HTTP_PROXY", "http:/nohost"}}, "http", "x", "http://"},
      // Non-ASCII letters at the end do not make a proxy variable.
      {{{"HTTP_PROXＹ", "http://127.0.0.1:6"}}, "http", "x", "direct"},
      // No network location: the bypass list is not consulted.
      {{{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "*"}}, "http", "", "http://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chosen(c.scheme, c.netloc, sources(c.environment)), c.expected)
        << c.environment.front().name << "=" << c.environment.front().value << " " << c.netloc;
  }
}

TEST(ProxyForRequest, TheRegistryDecidesWhenNoVariableIsSet) {
  struct Case {
    Registry registry;
    const char* scheme;
    const char* netloc;
    const char* expected;
  } cases[] = {
      {{true, kOn, {{"ProxyServer", "127.0.0.1:7890"}}}, "http", "x", "http://127.0.0.1:7890"},
      {{true, kOn, {{"ProxyServer", "127.0.0.1:7890"}}}, "https", "x", "http://127.0.0.1:7890"},
      {{true, std::vector<std::uint8_t>{0, 0, 0, 0}, {{"ProxyServer", "127.0.0.1:7890"}}}, "http", "x", "direct"},
      {{true, std::vector<std::uint8_t>{0, 0, 2, 0}, {{"ProxyServer", "127.0.0.1:7890"}}}, "http", "x",
       "http://127.0.0.1:7890"},
      {{true, std::nullopt, {{"ProxyServer", "127.0.0.1:7890"}}}, "http", "x", "direct"},
      {{true, kOn, {}}, "http", "x", "direct"},
      {{false, kOn, {{"ProxyServer", "127.0.0.1:7890"}}}, "http", "x", "direct"},
      {{true, kOn, {{"ProxyServer", "socks=127.0.0.1:1080"}}}, "https", "x", "http://127.0.0.1:1080"},
      {{true, kOn, {{"ProxyServer", "socks=127.0.0.1:1080"}}}, "http", "x",
       "error: <urlopen error unknown url type: socks4>"},
      {{true, kOn, {{"ProxyServer", "http=127.0.0.1:7890;"}}}, "http", "x", "direct"},
      {{true, kOn, {{"ProxyServer", "HTTP=127.0.0.1:7890"}}}, "http", "x", "direct"},
      {{true, kOn, {{"ProxyServer", "u:p@127.0.0.1:8"}}}, "http", "x", "http://u:p@127.0.0.1:8"},
      {{true, kOn, {{"ProxyServer", "http=127.0.0.1:9;https=https://127.0.0.1:10"}}}, "https", "x",
       "http://127.0.0.1:10"},
      // The empty text gives empty addresses, which the scheme check does not refuse.
      {{true, kOn, {{"ProxyServer", ""}}}, "http", "x", "http://"},
      {{true, kOn, {{"ProxyServer", "1.1.1.1:1"}, {"ProxyOverride", "<local>"}}}, "http", "localhost:8080", "direct"},
      {{true, kOn, {{"ProxyServer", "1.1.1.1:1"}, {"ProxyOverride", "<local>"}}}, "http", "127.0.0.1", "http://1.1.1.1:1"},
      {{true, kOn, {{"ProxyServer", "1.1.1.1:1"}, {"ProxyOverride", "*.Corp; 10.?.0.1"}}}, "http", "A.corp:81", "direct"},
      {{true, kOn, {{"ProxyServer", "1.1.1.1:1"}, {"ProxyOverride", "*.corp;10.?.0.1"}}}, "http", "10.4.0.1", "direct"},
      {{true, kOn, {{"ProxyServer", "1.1.1.1:1"}, {"ProxyOverride", "*.corp;10.?.0.1"}}}, "http", "10.44.0.1",
       "http://1.1.1.1:1"},
      {{true, kOn, {{"ProxyServer", "1.1.1.1:1"}, {"ProxyOverride", "10.0.0.1"}}}, "http", "10.0.0.10",
       "http://1.1.1.1:1"},
  };
  for (const auto& c : cases) {
    auto server = c.registry.texts.find("ProxyServer");
    EXPECT_EQ(chosen(c.scheme, c.netloc, sources({}, c.registry)), c.expected)
        << (server != c.registry.texts.end() ? server->second : "(none)") << " " << c.netloc;
  }
  // Any variable set: the registry is not read at all.
  Registry registry{true, kOn, {{"ProxyServer", "127.0.0.1:7890"}}};
  EXPECT_EQ(chosen("http", "x", sources({{"ftp_proxy", "http://127.0.0.1:1"}}, registry)), "direct");
}

// The lower-case variable wins over any other of the test's environment.
class ScopedHttpProxy {
 public:
  explicit ScopedHttpProxy(const char* value) {
    if (const char* old = std::getenv("http_proxy")) saved_ = old;
    ::setenv("http_proxy", value, 1);
  }
  ~ScopedHttpProxy() {
    if (saved_) {
      ::setenv("http_proxy", saved_->c_str(), 1);
    } else {
      ::unsetenv("http_proxy");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(NewHttpGet, TheClientGetsTheCredentialsAndAnExplicitPort) {
  struct Case {
    const char* proxy;
    const char* host_port;  // null: refused, with the client's own description as the message
    std::optional<std::string> user;
    std::optional<std::string> password;
  } cases[] = {
      {"http://u:p%40@127.0.0.1", "127.0.0.1:80", "u", "p@"},
      {"127.0.0.1:3128", "127.0.0.1:3128", std::nullopt, std::nullopt},
      {"http://u@[::1]:", "[::1]:80", "u", std::nullopt},
      // A name is taken as it is: asking the client looks nothing up.
      {"http://proxy.invalid:3128", "proxy.invalid:3128", std::nullopt, std::nullopt},
      {"http:/nohost", nullptr, std::nullopt, std::nullopt},
      {"http://u:secret@", nullptr, std::nullopt, std::nullopt},
      {"http://u:secret@127.0.0.1:99999", nullptr, std::nullopt, std::nullopt},
      {"http://[::1", nullptr, std::nullopt, std::nullopt},
  };
  const std::map<std::string, std::string> descriptions = {
      {"http:/nohost", "Unsupported proxy syntax in 'http://:80'"},
      {"http://u:secret@", "Unsupported proxy syntax in 'http://:80'"},
      {"http://u:secret@127.0.0.1:99999", "Unsupported proxy syntax in 'http://127.0.0.1:99999'"},
      {"http://[::1", "Unsupported proxy syntax in 'http://[::1:80'"},
  };
  for (const auto& c : cases) {
    ScopedHttpProxy proxy(c.proxy);
    auto request = new_http_get("http://x.example/a?b");
    if (c.host_port == nullptr) {
      ASSERT_FALSE(request.has_value()) << c.proxy;
      EXPECT_EQ(settings::error_code(request.error()), "io_error");
      EXPECT_EQ(request.error().message, descriptions.at(c.proxy)) << "no password in the message";
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.proxy << ": " << request.error().message;
    ASSERT_TRUE(request->proxy.has_value()) << c.proxy;
    EXPECT_EQ(request->proxy->host_port, c.host_port);
    EXPECT_EQ(request->proxy->user, c.user) << c.proxy;
    EXPECT_EQ(request->proxy->password, c.password) << c.proxy;
    EXPECT_EQ(request->url, "http://x.example/a?b");
  }
  ScopedHttpProxy none("");
  auto direct = new_http_get("http://x.example/");
  ASSERT_TRUE(direct.has_value());
  EXPECT_FALSE(direct->proxy.has_value());
}

TEST(SplitHostPort, OnlyTrailingDigitsArePort) {
  struct Case {
    const char* text;
    const char* host;
    std::optional<std::string> port;
  } cases[] = {
      {"box.lan:80", "box.lan", "80"}, {"box.lan:", "box.lan", std::nullopt}, {"box.lan", "box.lan", std::nullopt},
      {"[::1]:8080", "[::1]", "8080"}, {"[::1]", "[::1]", std::nullopt},    {"a:b", "a:b", std::nullopt},
      {"a:1:2", "a:1", "2"},           {"a\n:1", "a\n", "1"},                {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [host, port] = split_host_port(c.text);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(HttpHeadReader, OnlyTheFinalHeadEndsAndItsHeadersAreItsOwn) {
  struct Case {
    std::vector<std::string> lines;
    long status;  // of the head that ended; 0 when none did
    const char* userinfo;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\n", "Subscription-Userinfo:  upload=1 \r\n", "\r\n"}, 200, "upload=1"},
      {{"HTTP/1.1 301 Moved\r\n", "Location: /sub\r\n", "subscription-userinfo: old\r\n", "\r\n",
        "HTTP/1.1 200 OK\r\n", "\r\n"},
       200, nullptr},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\n"}, 404, nullptr},
      // A redirect without a target is the answer itself.
      {{"HTTP/1.1 302 Found\r\n", "\r\n"}, 302, nullptr},
      {{"HTTP/1.1 301 Moved\r\n", "Location: /x\r\n", "\r\n"}, 0, nullptr},
      {{"HTTP/1.1 2000000000000000000000 x\r\n", "\r\n"}, 200, nullptr},
  };
  for (const auto& c : cases) {
    HttpHeadReader reader;
    long ended = 0;
    for (const auto& line : c.lines) {
      if (reader.feed(line)) ended = reader.head().status;
    }
    EXPECT_EQ(ended, c.status) << c.lines.front();
    auto userinfo = reader.head().first("subscription-userinfo");
    EXPECT_EQ(userinfo.has_value(), c.userinfo != nullptr) << c.lines.front();
    if (userinfo && c.userinfo) {
      EXPECT_EQ(*userinfo, c.userinfo);
    }
  }
}

TEST(IoErrorFromDisplay, IsAnIoErrorWithTheClientsText) {
  settings::AppError error = io_error_from_display("bad proxy");
  EXPECT_EQ(settings::error_code(error), "io_error");
  EXPECT_EQ(error.message, "bad proxy");
}

TEST(TransportFailure, EachKindHasItsSentenceAndATimeOutComesFirst) {
  struct Case {
    int code;
    long connect_code;
    const char* text;
    bool stalled;
    const char* message;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, "", false, "订阅请求超时。请稍后重试。"},
      {CURLE_ABORTED_BY_CALLBACK, 0, "", true, "订阅请求超时。请稍后重试。"},
      // A time-out wins over the kind it happened in.
      {CURLE_OPERATION_TIMEDOUT, 407, "", false, "订阅请求超时。请稍后重试。"},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, "Protocol \"ftp\" not supported", false, "订阅地址格式无效。请重新复制完整链接。"},
      {CURLE_URL_MALFORMAT, 0, "", false, "订阅地址格式无效。请重新复制完整链接。"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, "", false, "订阅请求的域名解析失败。请检查 DNS 和网络设置。"},
      {CURLE_TOO_MANY_REDIRECTS, 0, "", false, "订阅地址重定向次数过多。请检查订阅链接。"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, "Unsupported proxy syntax in 'http://['", false,
       "下载订阅时使用的代理地址格式无效。请检查代理设置。"},
      {CURLE_RECV_ERROR, 403, "CONNECT tunnel failed, response 403", false, "代理未能建立订阅连接。请检查代理设置。"},
      {CURLE_RECV_ERROR, 407, "CONNECT tunnel failed, response 407", false, "下载订阅时代理认证失败。请检查代理凭据。"},
      {CURLE_RECV_ERROR, 401, "CONNECT tunnel failed, response 401", false, "下载订阅时代理认证失败。请检查代理凭据。"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "", false, "订阅服务器的 TLS 握手失败。请检查证书和网络连接。"},
      {CURLE_SSL_CONNECT_ERROR, 0, "", false, "订阅服务器的 TLS 握手失败。请检查证书和网络连接。"},
      {CURLE_COULDNT_CONNECT, 0, "", false, "无法建立订阅连接。请检查网络和代理设置。"},
      {CURLE_WEIRD_SERVER_REPLY, 0, "", false, "订阅服务器返回了无效的 HTTP 响应。"},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, "Received HTTP/0.9 when not allowed", false, "订阅服务器返回了无效的 HTTP 响应。"},
      {CURLE_GOT_NOTHING, 0, "", false, "读取订阅响应失败。请检查网络连接后重试。"},
      {CURLE_SEND_ERROR, 0, "", false, "读取订阅响应失败。请检查网络连接后重试。"},
  };
  for (const auto& c : cases) {
    HttpOutcome outcome;
    outcome.curl_code = c.code;
    outcome.connect_code = c.connect_code;
    outcome.error_text = c.text;
    outcome.stalled = c.stalled;
    EXPECT_EQ(request_failure_message(outcome), c.message) << c.code << " " << c.connect_code;
  }
  HttpOutcome stalled_body;
  stalled_body.stalled = true;
  stalled_body.curl_code = CURLE_ABORTED_BY_CALLBACK;
  EXPECT_EQ(body_failure_message(stalled_body), "订阅下载超时。请稍后重试。");
  HttpOutcome cut;
  cut.curl_code = CURLE_PARTIAL_FILE;
  EXPECT_EQ(body_failure_message(cut), "订阅内容传输中断。请重新下载。");
}

}  // namespace
}  // namespace tarvel::imports
