#include "service/controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <thread>

#include "common/crypto/random.h"
#include "common/json/compact.h"
#include "common/sys/outside_endpoints.h"
#include "common/sys/socket.h"
#include "common/sys/tcp_table.h"
#include "common/text/base64.h"
#include "common/text/regex.h"
#include "service/json.h"

namespace service {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBodyLimit = 12582912;
constexpr std::size_t kHeadLimit = 65536;

Error ownership() { return Error{std::string(kOwnershipError), {}}; }

const tarvel::text::Regex& pattern(std::string_view which) {
  static const auto* group = new tarvel::text::Regex(tarvel::text::Regex::must("^/proxies/tarvel-([a-z-]+|[0-9]+-(guard|pick))$"));
  static const auto* selected = new tarvel::text::Regex(tarvel::text::Regex::must("^(PASS|REJECT|tarvel-[a-z0-9-]+)$"));
  static const auto* delay =
      new tarvel::text::Regex(tarvel::text::Regex::must("^/proxies/tarvel-[0-9]+-(exit|entry|pick|c[0-9]+-exit)/delay$"));
  static const auto* connection = new tarvel::text::Regex(tarvel::text::Regex::must("^[0-9a-fA-F-]{8,64}$"));
  if (which == "group") return *group;
  if (which == "selected") return *selected;
  if (which == "delay") return *delay;
  return *connection;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as a URL parser does; "+" is a space only in a query.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query's keys with every value; none when it does not parse.
std::optional<std::map<std::string, std::vector<std::string>>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    if (part.find(';') != std::string_view::npos) return std::nullopt;
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = unescape(part.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out[*key].push_back(*value);
  }
  return out;
}

bool delayTest(std::string_view path) {
  auto mark = path.find('?');
  auto decoded = unescape(path.substr(0, mark), false);
  if (!decoded || !pattern("delay").full_match(*decoded)) return false;
  auto query = parseQuery(mark == std::string_view::npos ? std::string_view() : path.substr(mark + 1));
  if (!query) return false;
  for (const auto& [key, values] : *query) {
    if (values.size() != 1 || (key != "url" && key != "timeout" && key != "expected")) return false;
  }
  auto one = [&](const char* key) -> std::string {
    auto it = query->find(key);
    return it == query->end() ? std::string() : it->second.front();
  };
  std::string timeout = one("timeout");
  int ms = 0;
  auto [end, ec] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), ms);
  if (timeout.empty() || ec != std::errc() || end != timeout.data() + timeout.size() || ms < 1 || ms > 10000 ||
      timeout.front() == '-' || timeout.front() == '+') {
    return false;
  }
  std::string expected = one("expected");
  if (!expected.empty() && expected != "204") return false;
  const auto& urls = probeURLs();
  return std::find(urls.begin(), urls.end(), one("url")) != urls.end();
}

bool groupSelection(std::string_view path, const std::optional<std::string>& body) {
  if (!body || !pattern("group").full_match(path)) return false;
  auto v = tarvel::json::parse_json_text(*body);
  if (!v || !v->is_object() || v->as_object().size() != 1) return false;
  for (const auto& m : v->as_object()) {
    if (!m.value.is_string()) return false;
  }
  const Value* name = v->as_object().find("name");
  return name != nullptr && pattern("selected").full_match(name->as_string());
}

// Reads the answer: status line, headers, then the body by its length, its chunks or the
// end of the connection.
Result<answer> readAnswer(tarvel::sys::Socket& s, tarvel::sys::Deadline deadline) {
  std::string data;
  char buffer[16384];
  std::size_t headEnd = std::string::npos;
  auto more = [&]() -> Result<bool> {
    auto n = s.read_some(buffer, sizeof buffer, deadline);
    if (!n) return fail(n.error().text);
    data.append(buffer, *n);
    return *n > 0;
  };
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kHeadLimit) return fail("malformed HTTP response");
    auto got = more();
    if (!got) return std::unexpected(got.error());
    if (!*got) return fail("unexpected EOF");
  }
  answer a;
  std::string_view head(data.data(), headEnd);
  auto lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  if (!status.starts_with("HTTP/1.") || status.size() < 12) return fail("malformed HTTP response");
  auto [end, ec] = std::from_chars(status.data() + 9, status.data() + 12, a.status);
  if (ec != std::errc() || end != status.data() + 12 || a.status < 100) return fail("malformed HTTP response");
  std::optional<std::size_t> length;
  bool chunked = false;
  std::string_view headers = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!headers.empty()) {
    auto e = headers.find("\r\n");
    std::string_view line = headers.substr(0, e);
    headers.remove_prefix(e == std::string_view::npos ? headers.size() : e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "content-length") {
      std::size_t n = 0;
      auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (err == std::errc() && p == value.data() + value.size()) length = n;
    } else if (name == "transfer-encoding" && value.find("chunked") != std::string_view::npos) {
      chunked = true;
    }
  }
  std::string rest = data.substr(headEnd + 4);
  data = std::move(rest);
  if (a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200)) return a;
  if (chunked) {
    std::size_t pos = 0;
    while (true) {
      std::size_t crlf;
      while ((crlf = data.find("\r\n", pos)) == std::string::npos) {
        auto got = more();
        if (!got) return std::unexpected(got.error());
        if (!*got) return fail("unexpected EOF");
      }
      std::size_t size = 0;
      auto [p, err] = std::from_chars(data.data() + pos, data.data() + crlf, size, 16);
      if (err != std::errc()) return fail("malformed chunked encoding");
      if (size == 0) return a;
      if (a.body.size() + size > kBodyLimit) return fail("http: response body too large");
      while (data.size() < crlf + 2 + size + 2) {
        auto got = more();
        if (!got) return std::unexpected(got.error());
        if (!*got) return fail("unexpected EOF");
      }
      a.body.append(data, crlf + 2, size);
      pos = crlf + 2 + size + 2;
    }
  }
  while (!length || data.size() < *length) {
    if (data.size() > kBodyLimit) return fail("http: response body too large");
    auto got = more();
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      if (length) return fail("unexpected EOF");
      break;
    }
  }
  if (data.size() > kBodyLimit) return fail("http: response body too large");
  a.body = length ? data.substr(0, *length) : data;
  return a;
}

}  // namespace

std::string newSecret() {
  std::string b64 = tarvel::text::base64_encode(tarvel::crypto::random_bytes(32));
  std::string out;
  for (char c : b64) {
    if (c == '+') out.push_back('-');
    else if (c == '/') out.push_back('_');
    else if (c != '=') out.push_back(c);
  }
  return out;
}

// A picker of its own lets the port go as it returns.
Result<endpoint> newEndpoint() { return portPicker().next(); }

Result<endpoint> portPicker::next() {
  auto port = draw_.next();
  if (!port) return fail(port.error().text);
  endpoint e;
  e.port = *port;
  e.secret = newSecret();
  return e;
}

Result<void> checkPortOwners(const portSet& ports, int peerPort, std::uint32_t pid) {
  auto table = tarvel::sys::read_tcp_table(false);
  if (!table) return std::unexpected(wrap(fmt::format("{}：{}", kOwnershipError, table.error().text()), ownership()));
  std::vector<const tarvel::sys::TcpSocket*> rows;
  // A connection still waiting in the listen queue has no file of its own yet: like the
  // system's own tables, it counts as the listener's, so all listeners on its port must be
  // the process's.
  std::vector<const tarvel::sys::TcpSocket*> queued;
  std::map<int, std::vector<const tarvel::sys::TcpSocket*>> listeners;
  std::set<std::uint64_t> inodes;
  for (const auto& row : *table) {
    if (!ports.contains(row.local_port)) continue;
    if (row.local_address != "127.0.0.1" && row.local_address != "0.0.0.0") continue;
    if (peerPort != 0 && row.state == tarvel::sys::kTcpListen && row.inode != 0) {
      listeners[row.local_port].push_back(&row);
      inodes.insert(row.inode);
    }
    if (peerPort == 0) {
      if (row.state != tarvel::sys::kTcpListen || row.inode == 0) continue;
    } else if (row.state != tarvel::sys::kTcpEstablished || row.local_address != "127.0.0.1" ||
               row.remote_address != "127.0.0.1" || row.remote_port != peerPort) {
      continue;
    }
    if (row.inode == 0) {
      queued.push_back(&row);
      continue;
    }
    rows.push_back(&row);
    inodes.insert(row.inode);
  }
  auto owners = tarvel::sys::socket_owners(inodes);
  auto ownedBy = [&](const tarvel::sys::TcpSocket* row) {
    auto it = owners.find(row->inode);
    // A socket nobody can be seen holding is no proof either.
    return it != owners.end() && it->second == pid;
  };
  std::set<int> found;
  for (const auto* row : rows) {
    if (!ownedBy(row)) return std::unexpected(ownership());
    found.insert(row->local_port);
  }
  for (const auto* row : queued) {
    auto it = listeners.find(row->local_port);
    if (it == listeners.end()) continue;  // its listener is gone: nobody will take it
    if (!std::all_of(it->second.begin(), it->second.end(), ownedBy)) return std::unexpected(ownership());
    found.insert(row->local_port);
  }
  if (found.size() != ports.size()) return fail(std::string(kNotReadyError));
  return {};
}

Result<void> verifyPorts(const processRef& p, const portSet& ports, int peerPort) {
  if (!running(p)) return std::unexpected(ownership());
  return checkPortOwners(ports, peerPort, p->pid());
}

Result<answer> endpoint::request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = tarvel::sys::deadline_in(timeout);
  if (auto owned = verifyPorts(owner, {port}); !owned) return std::unexpected(owned.error());
  auto s = tarvel::sys::tcp_connect("127.0.0.1", static_cast<std::uint16_t>(port), deadline);
  if (!s) return fail(s.error().text);
  // The other end of exactly this connection must be the core. Until the handshake is
  // through it is in no table, so that case is looked at again briefly.
  auto accepting = std::min(deadline, tarvel::sys::deadline_in(2s));
  while (true) {
    auto peer = verifyPorts(owner, {port}, s->local_port());
    if (peer && running(owner)) break;
    if ((peer || !peer.error().Is(kNotReadyError)) || std::chrono::steady_clock::now() >= accepting) {
      s->close();
      return std::unexpected(ownership());
    }
    std::this_thread::sleep_for(5ms);
  }
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                 "Content-Type: application/json\r\nConnection: close\r\n",
                                 method, path, port, secret);
  if (body) text += fmt::format("Content-Length: {}\r\n", body->size());
  text += "\r\n";
  if (body) text += *body;
  if (auto w = s->write_all(text, deadline); !w) return fail(w.error().text);
  return readAnswer(*s, deadline);
}

Result<void> endpoint::checked(std::string_view method, std::string_view path,
                               const std::optional<std::string>& body) const {
  auto a = request(method, path, body, 15s);
  if (!a) return std::unexpected(a.error());
  if (a->status < 200 || a->status > 299) return fail(fmt::format("内核请求失败（HTTP {}）", a->status));
  return {};
}

Result<void> endpoint::reload(const std::string& configuration) const {
  tarvel::json::Object o;
  o.push_back("payload", configuration);
  return checked("PUT", "/configs?force=false", Encode(Value(std::move(o))));
}

const std::vector<std::string>& probeURLs() { return tarvel::sys::outside_endpoints().probe_urls; }

bool permit(std::string_view method, std::string_view path, const std::optional<std::string>& body) {
  if (path.size() > 512 || path.find_first_of("\r\n") != std::string_view::npos) return false;
  if (method == "GET") return path == "/connections" || delayTest(path);
  if (method == "PUT") return groupSelection(path, body);
  if (method == "POST") return path == "/cache/dns/flush" && !body;
  if (method == "DELETE") {
    if (path == "/connections") return true;
    constexpr std::string_view prefix = "/connections/";
    return path.starts_with(prefix) && pattern("connection").full_match(path.substr(prefix.size()));
  }
  return false;
}

}  // namespace service
