// The route probe and the system report of tarvel-checks session: a CONNECT proxy of the
// test's own in front of an HTTPS trace stand-in that answers per host, and a plain HTTP
// controller that lists the proxy's connections the way the other proxy program would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/scripted_https_server.h"
#include "tarvel/build_values.h"

namespace tarvel::testing {
namespace {

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

// A missing member yields a shared null value instead of a null pointer, so lookups can be nested
// and a wrong answer ends in a failed expectation. The price is that an absent member and a null
// one look alike here.
const json::Value& at(const json::Value& value, std::string_view key) {
  static const json::Value missing;
  const json::Value* member = value.get(key);
  return member != nullptr ? *member : missing;
}

// The port is left at zero in the address, so the kernel picks a free one; getsockname then reads
// the number back into `port`. On a failed bind or listen the result is -1 and `port` keeps its
// old value.
int listen_loopback(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) return -1;
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Reads one byte at a time so that nothing after the blank line is consumed. In a tunnel the
// client's TLS bytes follow the CONNECT head on the same socket and must stay there for the relay
// loop. Ends early, with a partial head, when the peer closes.
std::string read_head(int fd) {
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

// A single write may take part of the data, so the view is advanced by what was accepted until it
// is empty. On an error the rest is dropped without a report.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers CONNECT for any host by tunnelling to `target_ip`:`target_port`, and records the
// client's source port and the host it asked for.
class ConnectProxy {
 public:
  // The listener is opened before the thread starts, so port() is already valid when the
  // constructor returns and the accept loop finds a finished descriptor.
  ConnectProxy(std::string target_ip, std::uint16_t target_port) : ip_(std::move(target_ip)), target_(target_port) {
    fd_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ConnectProxy() {
    // The order matters: the flag ends the relay loops, the shutdown wakes the blocked accept, and
    // the acceptor is joined before the tunnels because it is the thread that adds to tunnels_.
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    for (auto& t : tunnels_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Hands out a copy made under the lock, so the controller thread can walk it while tunnels go on
  // adding entries. Closed tunnels stay in the list.
  std::vector<std::pair<std::uint16_t, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int client = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      // Each client gets a thread of its own, so several probes can run side by side. The source
      // port is taken here because the peer address is known from accept.
      tunnels_.emplace_back([this, client, source = ntohs(peer.sin_port)] { tunnel(client, source); });
    }
  }
  void tunnel(int client, std::uint16_t source) {
    std::string head = read_head(client);
    // Skips the 8 characters of "CONNECT " and takes the text up to the next space. For "CONNECT
    // alpha.test:443 HTTP/1.1" that is "alpha.test:443", and cutting at the last colon below
    // leaves "alpha.test".
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      // Recorded before the 200 reply goes out, so once a client knows its tunnel is open, the
      // controller's listing already contains it. The inner scope releases the lock before the
      // long relay.
      std::lock_guard lock(mutex_);
      seen_.emplace_back(source, target.substr(0, target.rfind(':')));
    }
    int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target_);
    inet_pton(AF_INET, ip_.c_str(), &address.sin_addr);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      write_all(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    } else {
      write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      char buffer[16384];
      // The 200 ms limit lets an idle tunnel notice stopping_. On a timeout both revents are zero,
      // so the inner loop skips both sockets and the condition is checked again.
      while (!stopping_ && poll(fds, 2, 200) >= 0) {
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
          if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
          // End of stream or an error on either side ends the whole tunnel; there is no
          // half-closed state.
          if (n <= 0) {
            closed = true;
            break;
          }
          // Index 1 - i is the opposite end: what came from the client (0) goes to upstream (1),
          // and the reverse.
          write_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (closed) break;
      }
    }
    close(upstream);
    close(client);
  }

  std::string ip_;
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::uint16_t, std::string>> seen_;
  std::vector<std::thread> tunnels_;
  std::thread acceptor_;
};

// A controller whose /connections lists every tunnel the proxy opened, on chains
// ["DIRECT"]; any other bearer than the secret gets 401.
class ListingController {
 public:
  // Keeps a reference to the proxy, which therefore has to outlive the controller. A controller
  // local to a test body is destroyed before the fixture's proxy_.
  explicit ListingController(ConnectProxy& proxy) : proxy_(proxy) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ListingController() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Serves one connection at a time and closes it after one reply. The loop ends when the
  // destructor's shutdown makes accept fail. The request path is not looked at.
  void serve() {
    while (true) {
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head = read_head(client);
      std::string body;
      int status = 200;
      // The trailing line break is part of the match, so a bearer that merely begins with the
      // right secret is turned away too.
      if (head.find("Authorization: Bearer s3cret\r\n") == std::string::npos) {
        status = 401;
        body = R"({"message":"Unauthorized"})";
      } else {
        std::string list;
        for (const auto& [source, host] : proxy_.seen()) {
          list += fmt::format(R"({}{{"id":"c{}","metadata":{{"sourcePort":"{}","host":"{}","process":""}},)"
                              R"("chains":["DIRECT"],"rule":"Match","rulePayload":""}})",
                              list.empty() ? "" : ",", source, source, host);
        }
        body = fmt::format(R"({{"connections":[{}]}})", list);
      }
      write_all(client, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                    "Connection: close\r\n\r\n{}",
                                    status, body.size(), body));
      close(client);
    }
  }
  ConnectProxy& proxy_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::thread thread_;
};

class TraceSession : public ::testing::Test {
 protected:
  // Builds the chain from the far end: certificate, server, endpoints file, proxy. The later parts
  // need the port the server was given.
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    server_ = std::make_unique<ScriptedHttpsServer>(ca_, "127.0.0.2", 0, [](const std::string& request) {
      // The searched text "\r\nHost: " is 8 characters long, hence the offset to the start of the
      // value. The header carries the name the client asked for, which survives the tunnel to the
      // single server.
      auto host_at = request.find("\r\nHost: ");
      std::string host = request.substr(host_at + 8, request.find("\r\n", host_at + 8) - host_at - 8);
      static const std::map<std::string, std::string> exits = {
          {"alpha.test", "198.51.100.2"}, {"direct.test", "198.51.100.1"}, {"proxy.test", "198.51.100.2"},
          {"split.test", "198.51.100.3"}};
      std::string path = request.substr(request.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      if (path == "/") return http_reply(200, "198.51.100.2\n");  // the IP echo services
      if (host == "127.0.0.2" && path == "/cdn-cgi/trace") return http_reply(200, "fl=1\nip=198.51.100.2\nloc=NL\n");
      // The exit address is picked by host: alpha.test and proxy.test leave at .2, direct.test at
      // .1 and split.test at .3. An unlisted name such as missing.test gets a 404 and so shows no
      // address.
      auto found = exits.find(host);
      if (found == exits.end()) return http_reply(404, "");
      return http_reply(200, fmt::format("fl=1\nh={}\nip={}\nloc=US\ncolo=SJC\n", host, found->second));
    });
    ASSERT_TRUE(server_->ok());
    std::ofstream(endpoints_) << fmt::format(
        R"({{"https_port": {}, "tls_ca_file": "{}", "system_root": "{}", "registry_root": "{}",)"
        R"( "ip_echo_hosts": ["127.0.0.2"], "check_hosts": {{"cdn_trace": "127.0.0.2", "geo_a": "127.0.0.2", "geo_b": "127.0.0.2"}}}})",
        server_->port(), ca_.ca_file(), root_.path(), registry_.path());
    proxy_ = std::make_unique<ConnectProxy>("127.0.0.2", server_->port());
  }

  // One value of the per-user Internet Settings, as [data, type].
  void set_internet_setting(const std::string& name, const std::string& value) {
    // Writes through the tarvel-platform tool with the same endpoints file the sessions get, so
    // both work on the same fake registry folder. A failed assertion leaves this helper only; the
    // test body goes on.
    RunResult set = run_command({"env", "TARVEL_TEST_ENDPOINTS=" + endpoints_, std::string(TARVEL_TOOLS_DIR) + "/tarvel-platform",
                                 "registry", "set", "HKCU", "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                 name, value});
    ASSERT_EQ(set.exit_code, 0) << set.output;
  }

  // Starts a fresh process per call and feeds it all commands at once, one per line. Nothing held
  // in memory passes from one call to the next, but the endpoints file, the registry and the home
  // folder do.
  std::vector<json::Value> session(const std::vector<std::string>& commands) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    RunResult run = run_command({"env", "TARVEL_TEST_ENDPOINTS=" + endpoints_, "TARVEL_HOME=" + home_.path(),
                                 std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks", "session"},
                                input, std::chrono::seconds(90));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::vector<json::Value> answers;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      // Other text may be mixed into the output, such as the "exception" line one test looks for,
      // so lines are kept only if they start like an answer.
      if (!line.starts_with("{\"ok\"")) continue;
      if (auto p = json::parse_json_text(line)) answers.push_back(*p);
    }
    EXPECT_EQ(answers.size(), commands.size()) << run.output;
    // Pads with null values after a shortfall, so that the tests can index by command position and
    // report a failure rather than read past the end.
    answers.resize(commands.size());
    output_ = run.output;
    return answers;
  }

  TestCa ca_;
  TempDir home_;
  TempDir dir_;
  TempDir root_;
  TempDir registry_;
  // Uses dir_ in its initialiser, so dir_ has to stay declared above it.
  std::string endpoints_ = dir_.path() + "/endpoints.json";
  std::unique_ptr<ScriptedHttpsServer> server_;
  std::unique_ptr<ConnectProxy> proxy_;
  std::string output_;
};

TEST_F(TraceSession, TypedDomainsAreAcceptedAndEachIsJudgedByItsExit) {
  auto answers = session({
      fmt::format(R"({{"op":"probe_route_for_domain","domains":["HTTPS://Alpha.TEST:443/x?y","alpha.test","a..b","localhost"],"proxy":{}}})",
                  proxy_->port()),
      fmt::format(R"({{"op":"probe_route_for_domain","domains":["direct.test","proxy.test","split.test","missing.test"],)"
                  R"("direct_ip":"198.51.100.1","proxy_ip":"198.51.100.2","proxy":{}}})",
                  proxy_->port()),
      R"({"op":"probe_route_for_domain","domains":["a..b","localhost"],"proxy":1})",
  });
  ASSERT_EQ(at(answers[0], "ok"), json::Value(true)) << output_;
  const json::Value& first = at(answers[0], "value");
  EXPECT_EQ(at(first, "via"), json::Value(fmt::format("127.0.0.1:{}", proxy_->port())));
  EXPECT_EQ(at(first, "clash"), json::Value(false));
  // Four inputs give one result: the first two both reduce to "alpha.test" after scheme, case,
  // port and path are dropped, and "a..b" and "localhost" are left out without failing the
  // command.
  ASSERT_EQ(at(first, "results").as_array().size(), 1u);
  const json::Value& alpha = at(first, "results").as_array()[0];
  EXPECT_EQ(at(alpha, "host"), json::Value("alpha.test"));
  EXPECT_EQ(at(alpha, "ip"), json::Value("198.51.100.2"));
  EXPECT_EQ(at(alpha, "route"), json::Value("proxy"));

  ASSERT_EQ(at(answers[1], "ok"), json::Value(true)) << output_;
  std::vector<std::string> routes;
  for (const auto& item : at(at(answers[1], "value"), "results").as_array()) routes.push_back(at(item, "route").as_string());
  // With direct_ip ending in .1 and proxy_ip in .2, the exits .1, .2 and .3 read as direct, proxy
  // and split. The 404 host has no exit to compare, so it is unknown.
  EXPECT_EQ(routes, (std::vector<std::string>{"direct", "proxy", "split", "unknown"}));
  EXPECT_NE(output_.find("exception check.route_probe inconclusive"), std::string::npos) << output_;

  // With no acceptable domain left the whole command is refused, and the text is about the domain
  // rather than the proxy port.
  ASSERT_EQ(at(answers[2], "ok"), json::Value(false));
  EXPECT_EQ(at(answers[2], "code"), json::Value("action_refused"));
  EXPECT_TRUE(at(answers[2], "error").as_string().starts_with("请输入有效的域名，例如 ")) << output_;
}

TEST_F(TraceSession, TheControllerListingDecidesTheRoute) {
  ListingController controller(*proxy_);
  auto answers = session({
      fmt::format(R"({{"op":"probe_route_for_domain","domains":["proxy.test"],"direct_ip":"198.51.100.1",)"
                  R"("proxy_ip":"198.51.100.2","proxy":{},"controller":{{"port":{},"secret":"s3cret"}}}})",
                  proxy_->port(), controller.port()),
      fmt::format(R"({{"op":"probe_route_for_domain","domains":["proxy.test"],"proxy":{},)"
                  R"("controller":{{"port":{},"secret":"wrong"}}}})",
                  proxy_->port(), controller.port()),
  });
  ASSERT_EQ(at(answers[0], "ok"), json::Value(true)) << output_;
  const json::Value& answer = at(answers[0], "value");
  EXPECT_EQ(at(answer, "clash"), json::Value(true));
  const json::Value& item = at(answer, "results").as_array().at(0);
  // The exit address alone would say "proxy", since proxy.test leaves at the given proxy_ip. The
  // listing shows chain DIRECT for the same connection, and that takes precedence.
  EXPECT_EQ(at(item, "route"), json::Value("direct"));
  EXPECT_EQ(at(at(item, "clash"), "node"), json::Value("DIRECT"));
  EXPECT_EQ(at(at(item, "clash"), "host"), json::Value("proxy.test"));
  EXPECT_EQ(at(at(item, "clash"), "path"), json::Value(json::Array{}));

  ASSERT_EQ(at(answers[1], "ok"), json::Value(true)) << output_;
  const json::Value& refused = at(at(answers[1], "value"), "results").as_array().at(0);
  // A wrong secret earns a 401, so there is no listing to go by. The command still succeeds and
  // the route falls back to the exit address.
  EXPECT_TRUE(at(refused, "clash").is_null());
  EXPECT_EQ(at(refused, "route"), json::Value("proxy"));
}

TEST_F(TraceSession, TheExitCheckFollowsTheSystemProxySetting) {
  set_internet_setting("ProxyEnable", "[1,4]");
  set_internet_setting("ProxyServer", fmt::format(R"(["127.0.0.1:{}",1])", proxy_->port()));
  auto http = session({R"({"op":"run_exit_check","labels":{"1":"不相干"},"core_running":true})",
                       R"({"op":"probe_route_for_domain","domains":["alpha.test"]})"});
  ASSERT_EQ(at(http[0], "ok"), json::Value(true)) << output_;
  const json::Value& report = at(http[0], "value");
  const json::Value& proxy = at(report, "proxy");
  EXPECT_EQ(at(proxy, "scheme"), json::Value("http"));
  EXPECT_EQ(at(proxy, "local"), json::Value(true));
  EXPECT_EQ(at(at(proxy, "owner"), "tarvel"), json::Value(false));
  // The proxy listens inside this test process, so the owner found for the port must be the test's
  // own pid.
  EXPECT_EQ(at(at(proxy, "owner"), "pid"), json::Value::u64(static_cast<std::uint64_t>(getpid())));
  const json::Value& via = at(report, "via_proxy");
  EXPECT_EQ(at(via, "ok"), json::Value(true)) << output_;
  EXPECT_EQ(at(via, "ip"), json::Value("198.51.100.2"));
  EXPECT_TRUE(at(via, "latency").is_number());
  EXPECT_EQ(at(via, "service"), json::Value("127.0.0.2"));
  EXPECT_EQ(at(via, "loc"), json::Value("NL"));
  EXPECT_EQ(json::Value(at(report, "direct")),
            parsed(R"({"ok":false,"skipped":true,"reason":"隐私保护已开启，未探测直连出口"})"));
  EXPECT_EQ(output_.find("exception check.proxy_exit"), std::string::npos) << output_;
  ASSERT_EQ(at(http[1], "ok"), json::Value(true)) << output_;
  // The command named no proxy, so this address must have come from the system setting written
  // above.
  EXPECT_EQ(at(at(http[1], "value"), "via"), json::Value(fmt::format("127.0.0.1:{}", proxy_->port())));

  // ProxyEnable stays on from before; only the server text changes. A SOCKS entry is reported but
  // not used for the exit check, and the route probe counts it as no proxy.
  set_internet_setting("ProxyServer", R"(["socks=127.0.0.1:1080",1])");
  auto socks = session({R"({"op":"run_exit_check","labels":{}})", R"({"op":"probe_route_for_domain","domains":["alpha.test"]})"});
  EXPECT_EQ(at(at(at(socks[0], "value"), "proxy"), "scheme"), json::Value("socks"));
  EXPECT_EQ(at(at(socks[0], "value"), "via_proxy"), parsed(R"({"ok":false,"error":"SOCKS 代理暂不检测出口"})"));
  EXPECT_EQ(at(socks[1], "error"), json::Value("没有可用代理，已跳过外部探测。"));

  // ProxyServer still holds the SOCKS text, so the switch alone must make the tool treat the proxy
  // as absent.
  set_internet_setting("ProxyEnable", "[0,4]");
  auto off = session({R"({"op":"run_exit_check","labels":{}})", R"({"op":"probe_route_for_domain","domains":["alpha.test"]})"});
  const json::Value& quiet = at(off[0], "value");
  // Asks with get rather than at, because the member has to be absent and at would also accept a
  // null.
  EXPECT_EQ(quiet.get("via_proxy"), nullptr);
  EXPECT_EQ(at(quiet, "proxy").get("scheme"), nullptr);
  EXPECT_NE(quiet.get("direct"), nullptr);
  EXPECT_EQ(at(off[1], "error"), json::Value("没有可用代理，已跳过外部探测。"));
}

TEST_F(TraceSession, SystemReportOfAFakeRootAndOfThisMachine) {
  auto write = [&](const std::string& relative, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_.path() + "/" + relative).parent_path());
    std::ofstream(root_.path() + "/" + relative) << text;
  };
  write("sys/class/dmi/id/sys_vendor", "QEMU\n");
  write("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  // A blank vendor and an empty name together must give an empty board, not stray white space.
  write("sys/class/dmi/id/board_vendor", "\n");
  write("sys/class/dmi/id/board_name", "");
  write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The file is there to make the folder exist. The symbolic link made below points to it, and the
  // last part of its target, "qxl", is the expected display name.
  write("drivers/qxl/.keep", "");
  std::filesystem::create_directories(root_.path() + "/sys/class/drm/card0/device");
  std::filesystem::create_symlink(root_.path() + "/drivers/qxl", root_.path() + "/sys/class/drm/card0/device/driver");
  auto answers = session({R"({"op":"collect_system_report"})"});
  ASSERT_EQ(at(answers[0], "ok"), json::Value(true)) << output_;
  const json::Value& report = at(answers[0], "value");
  std::vector<std::string> names;
  for (const auto& member : report.as_object()) names.push_back(member.key);
  // Compared as a list, so the order of the members counts as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"os", "os_version", "os_build", "edition", "arch", "cpu", "threads",
                                             "memory_bytes", "maker", "model", "board", "displays", "device_id",
                                             "remote_session", "virtual", "virtual_display"}));
  EXPECT_EQ(at(report, "board"), json::Value(""));
  EXPECT_EQ(at(report, "displays"), parsed(R"(["qxl"])"));
  EXPECT_EQ(at(report, "virtual"), json::Value("设备信息含「qemu」，像虚拟机或云主机"));
  EXPECT_EQ(at(report, "virtual_display"), json::Value(true));
  EXPECT_EQ(at(report, "device_id"), json::Value("0123…cdef"));
  EXPECT_EQ(at(report, "device_id").as_string().size(), 4u + 3u + 4u);  // nine characters, "…" is three bytes

  // Without a system_root the next session reads the machine it runs on instead of the fake
  // folder.
  std::ofstream(endpoints_) << "{}";
  auto real = session({R"({"op":"collect_system_report"})"});
  // The machine's online processors, not this process's share of them (nproc follows affinity).
  RunResult online = run_command({"getconf", "_NPROCESSORS_ONLN"});
  ASSERT_EQ(at(real[0], "ok"), json::Value(true)) << output_;
  // stoull stops at the first character that is not a digit, so the line break after the number
  // does no harm.
  EXPECT_EQ(at(at(real[0], "value"), "threads"), json::Value::u64(std::stoull(online.output)));
}

}  // namespace
}  // namespace tarvel::testing
