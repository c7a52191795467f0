#include "tests/helpers/core_process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/json/compact.h"
#include "common/sys/socket.h"

namespace tarvel::testing {

using namespace std::chrono_literals;

std::expected<HttpReply, std::string> http_exchange(std::uint16_t port, const std::string& request,
                                                    std::chrono::milliseconds timeout) {
  auto deadline = sys::deadline_in(timeout);
  auto s = sys::tcp_connect("127.0.0.1", port, deadline);
  if (!s) return std::unexpected(s.error().text);
  if (auto w = s->write_all(request, deadline); !w) return std::unexpected(w.error().text);
  std::string all;
  char buf[8192];
  while (true) {
    auto n = s->read_some(buf, sizeof buf, deadline);
    if (!n) return std::unexpected(n.error().text);
    if (*n == 0) break;
    all.append(buf, *n);
  }
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.rfind("HTTP/1.", 0) != 0) return std::unexpected("no HTTP reply: " + all);
  HttpReply r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  r.status = std::atoi(all.substr(9, 3).c_str());
  return r;
}

namespace {

// Test processes that run side by side choose from the same range, and a port chosen is
// bound only later (often by another program): each port given out is held by a lock file
// while the process runs, so no other test process chooses it meanwhile.
bool hold_across_processes(std::uint16_t port) {
  static const std::filesystem::path folder = [] {
    std::filesystem::path f = TARVEL_TEST_PORTS_DIR;
    std::error_code ec;
    std::filesystem::create_directories(f, ec);
    return f;
  }();
  // Only the newest are held, so a long run does not use up its descriptors; a port given out
  // that long ago is bound or done with.
  static std::deque<int> held;
  int fd = ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no shared folder: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  held.push_back(fd);
  if (held.size() > 200) {
    ::close(held.front());
    held.pop_front();
  }
  return true;
}

}  // namespace

std::uint16_t free_port() {
  // Below the kernel's ephemeral range, so no outgoing connection and no port-0 listener of
  // a test running beside this one takes the port between choosing it and binding it; a
  // port is never handed out twice by one test process, nor by two at once.
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<std::uint16_t>(20000 + rng() % 12000);
    if (given.contains(port)) continue;
    if (!hold_across_processes(port)) continue;
    given.insert(port);  // held now, whether or not it binds
    if (sys::Listener::bind("127.0.0.1", port, 1)) {
      return port;
    }
  }
  auto p = sys::free_loopback_port();
  return p ? *p : 0;
}

bool wait_port_open(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (sys::tcp_connect("127.0.0.1", port, sys::deadline_in(200ms))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string core_program() { return std::string(TARVEL_HELPERS_STAGE_DIR) + "/core/mihomo"; }

std::expected<CoreProcess, std::string> CoreProcess::start(json::Object config, const std::string& secret,
                                                          bool require_listeners,
                                                          const std::map<std::string, std::string>& files) {
  std::string last_error;
  // A port taken by another test between choosing and binding makes the core exit; choose again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    CoreProcess c;
    c.dir_ = std::make_unique<TempDir>();
    for (const auto& [name, content] : files) std::ofstream(c.dir_->path() + "/" + name, std::ios::binary) << content;
    c.controller_port_ = free_port();
    c.secret_ = secret;
    json::Object cfg = config;
    cfg.set("external-controller", fmt::format("127.0.0.1:{}", c.controller_port_));
    cfg.set("secret", secret);
    auto p = ChildProcess::start({core_program(), "-d", c.dir_->path(), "-f", "-"}, json::compact_json(cfg, {}));
    if (!p) return std::unexpected(p.error());
    c.process_ = std::move(*p);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (!c.process_.running()) break;
      auto r = c.request("GET", "/version", {}, true, 500ms);
      if (r && r->status == 200) {
        if (require_listeners && c.process_.output().find(" server error: ") != std::string::npos) {
          return std::unexpected("a listener did not bind: " + c.process_.output());
        }
        return c;
      }
      std::this_thread::sleep_for(20ms);
    }
    last_error = "core did not start: " + c.process_.output();
    if (c.process_.running()) return std::unexpected(last_error);
  }
  return std::unexpected(last_error);
}

std::expected<HttpReply, std::string> CoreProcess::request(const std::string& method, const std::string& path,
                                                           const std::string& body, bool with_secret,
                                                           std::chrono::milliseconds timeout) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, path, controller_port_);
  if (with_secret) req += "Authorization: Bearer " + secret_ + "\r\n";
  req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  req += body;
  return http_exchange(controller_port_, req, timeout);
}

namespace {

std::expected<ProxyServer, std::string> start_server(const std::function<std::vector<std::string>(std::uint16_t, TempDir&)>& argv) {
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ProxyServer s;
    s.dir = std::make_unique<TempDir>();
    s.port = free_port();
    auto p = ChildProcess::start(argv(s.port, *s.dir));
    if (!p) return std::unexpected(p.error());
    s.process = std::move(*p);
    if (wait_port_open(s.port, 3s)) {
      std::this_thread::sleep_for(30ms);
      // Still alive: the port is its own, not another test's.
      if (s.process.running()) return s;
    }
    last = s.process.finish();
  }
  return std::unexpected("proxy server did not start: " + last);
}

}  // namespace

std::expected<ProxyServer, std::string> start_microsocks(const std::string& user, const std::string& password,
                                                         const std::string& outgoing) {
  return start_server([&](std::uint16_t port, TempDir&) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!outgoing.empty()) argv.insert(argv.end(), {"-b", outgoing});
    if (!user.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    return argv;
  });
}

std::expected<ProxyServer, std::string> start_microsocks_bound(const std::string& bind_address) {
  return start_microsocks({}, {}, bind_address);
}

std::expected<ProxyServer, std::string> start_tinyproxy(const std::string& user, const std::string& password) {
  return start_server([&](std::uint16_t port, TempDir& dir) {
    std::string conf = dir.path() + "/tinyproxy.conf";
    std::ofstream f(conf);
    f << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Connect\n";
    if (!user.empty()) f << "BasicAuth " << user << " " << password << "\n";
    f.close();
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf};
  });
}

std::expected<ProxyServer, std::string> start_ss_server(const std::string& cipher, const std::string& password) {
  return start_server([&](std::uint16_t port, TempDir&) {
    return std::vector<std::string>{"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                                    "-m", cipher, "-v"};
  });
}

}  // namespace tarvel::testing
