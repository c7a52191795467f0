/*
 * Runs both ends of a short authenticated exchange over loopback TCP. The server listens on a port
 * picked by the kernel and publishes that port with a fresh random key in a file; the client reads
 * the file, sends a nonce with its HMAC tag, and gets back a tag followed by a JSON body. Both
 * directions are bounded in time and size, and a query that fails a check is answered by closing
 * the connection without a byte. The serving thread works on its own copies and a shared stop
 * flag, so it can outlive the ChromeIconServer that started it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/crypto/digest.h"
#include "common/crypto/random.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sync/named_thread.h"
#include "common/sync/thread_fault.h"
#include "common/sys/files.h"
#include "common/sys/io_error.h"
#include "desktop/browser/chrome_icon_endpoint.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::browser {

namespace {

using settings::AppError;
using Clock = std::chrono::steady_clock;

// On the server this runs from accept to the complete query. The client applies it afresh to the
// connect and to reading the reply, each time cut short by the caller's deadline.
constexpr auto kQueryWindow = std::chrono::milliseconds(400);
// The longest an idle server thread sleeps before it looks at the stop flag again. stop() waits
// four times this, 200 ms.
constexpr auto kIdlePause = std::chrono::milliseconds(50);
constexpr std::size_t kKeyBytes = 32;
// Nonce and tag together must equal kChromeIconQueryBytes: 16 + 32 = 48.
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kTagBytes = 32;

AppError os_error(int code) { return AppError::io(sys::IoError::os(code)); }
AppError timed_out() { return AppError::io(sys::IoError::with_message(sys::IoErrorKind::TimedOut, "timed out")); }

// Closes its descriptor at the end of the scope. Setting `fd` to -1 hands the descriptor over to
// someone else.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

void set_time_limit(int fd, int option, Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A zero timeval means no timeout at all to the socket, so the limit is rounded up and kept at 1
  // ms or more. 0.2 ms becomes 1 ms; 1500 ms becomes 1 s and 500000 µs.
  if (ms < 1) ms = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Until `count` bytes, the peer's close, or the deadline.
std::expected<std::string, AppError> read_with_deadline(int fd, std::size_t count, Clock::time_point deadline) {
  std::string out;
  while (out.size() < count) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(timed_out());
    // Set again in each round from the time still left, so a peer that sends byte by byte cannot
    // stretch the read past the deadline.
    set_time_limit(fd, SO_RCVTIMEO, left);
    std::string chunk(count - out.size(), '\0');
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    // A close before `count` bytes is a success with a short text; callers have to check the
    // length.
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
      // A reset is treated like a close, so what has arrived so far is returned and the caller's
      // length and tag checks decide.
      if (errno == ECONNRESET || errno == ESHUTDOWN) return out;
      return std::unexpected(os_error(errno));
    }
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Takes exactly 64 hex digits of either case, two to a byte: "1f" gives 1 * 16 + 15 = 31. On a bad
// digit `out` is left partly filled, so it may be used only after true.
bool parse_hex_key(const std::string& text, crypto::Bytes& out) {
  if (text.size() != kKeyBytes * 2) return false;
  out.clear();
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

// The reply tag is computed over exactly these bytes and the body limit counts them. Non-ASCII
// text stays as it is instead of being escaped.
std::string body_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  options.separators = std::make_pair(std::string(", "), std::string(": "));
  return json::py_json_dumps(value, options);
}

// Constant time, so the duration of a comparison does not tell how much of a tag was right.
bool tags_equal(crypto::ByteView a, crypto::ByteView b) { return crypto::equal_constant_time(a, b); }

}  // namespace

std::filesystem::path chrome_icon_endpoint_path() { return settings::data_dir() / "run" / "chrome-icon.json"; }

std::optional<ChromeIconEndpoint> read_chrome_icon_endpoint() {
  auto text = sys::read_whole_file(chrome_icon_endpoint_path().string());
  if (!text) return std::nullopt;
  auto parsed = json::parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* port = parsed->get("port");
  const json::Value* key = parsed->get("key");
  // The range is checked before the narrowing below; 65536 would otherwise turn into port 0.
  if (port == nullptr || !port->is_u64() || port->as_u64() < 1 || port->as_u64() > 65535) return std::nullopt;
  if (key == nullptr || !key->is_string()) return std::nullopt;
  ChromeIconEndpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(port->as_u64());
  if (!parse_hex_key(key->as_string(), endpoint.key)) return std::nullopt;
  return endpoint;
}

// Builds a new object from the checked members, so unknown ones fall away. A bad route, port or
// generation rejects the whole reply, while a bad country costs just itself. The generation may be
// negative but must be an integer.
std::optional<json::Value> normalize_chrome_exit_reply(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* route = value.get("route");
  const json::Value* port = value.get("port");
  const json::Value* generation = value.get("generation");
  if (route == nullptr || !route->is_string() || route->as_string().empty()) return std::nullopt;
  if (port == nullptr || !port->is_u64() || port->as_u64() < 1 || port->as_u64() > 65535) return std::nullopt;
  if (generation == nullptr || !generation->is_integer()) return std::nullopt;
  json::Object out{{"route", *route}, {"port", *port}, {"generation", *generation}};
  const json::Value* country = value.get("country");
  if (country != nullptr && country->is_string() && settings::chrome_probe_countries().contains(country->as_string())) {
    out.push_back("country", *country);
  }
  return json::Value(std::move(out));
}

crypto::Bytes chrome_icon_query_tag(crypto::ByteView key, crypto::ByteView nonce) {
  // The leading word differs from the one in the reply tag, so a tag made for one direction does
  // not pass in the other.
  crypto::Bytes message{'q', 'u', 'e', 'r', 'y'};
  message.insert(message.end(), nonce.begin(), nonce.end());
  auto tag = crypto::hmac_sha256(key, message);
  return crypto::Bytes(tag.begin(), tag.end());
}

crypto::Bytes chrome_icon_reply_tag(crypto::ByteView key, crypto::ByteView nonce, std::string_view body) {
  crypto::Bytes message{'r', 'e', 'p', 'l', 'y'};
  // Mixing in the nonce ties the reply to one query: a reply kept from an earlier exchange fails
  // against a new nonce.
  message.insert(message.end(), nonce.begin(), nonce.end());
  message.insert(message.end(), body.begin(), body.end());
  auto tag = crypto::hmac_sha256(key, message);
  return crypto::Bytes(tag.begin(), tag.end());
}

// The socket listens before the file is written, so a client that finds the file can connect at
// once and waits in the backlog until the thread accepts. Until the thread has started, `guard`
// closes the listener on each failing return.
std::expected<std::unique_ptr<ChromeIconServer>, AppError> ChromeIconServer::start(Handler handler) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(os_error(errno));
  Fd guard(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `sin_port` is left at 0, which lets the kernel choose a free port; getsockname then fills in
  // the real one.
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(os_error(errno));
  }
  std::unique_ptr<ChromeIconServer> server(new ChromeIconServer);
  server->key_ = crypto::random_bytes(kKeyBytes);
  server->port_ = ntohs(address.sin_port);
  // With a non-blocking listener accept4 returns at once when nobody is waiting, so the serving
  // loop gets back to its stop flag.
  if (::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  server->file_ = chrome_icon_endpoint_path();
  if (auto made = settings::create_private_folders(server->file_.parent_path()); !made) return std::unexpected(made.error());
  json::Object record{{"port", json::Value::u64(server->port_)}, {"key", json::Value(crypto::hex_lower(server->key_))}};
  if (auto wrote = settings::write_json_file_atomically(server->file_, json::Value(std::move(record))); !wrote) {
    return std::unexpected(wrote.error());
  }
  server->handler_ = std::move(handler);
  // Shared with the thread, because a detached thread still reads the flag after this object is
  // gone.
  server->stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> ended;
  server->ended_ = ended.get_future();
  auto thread = sync::spawn_named("tarvel-chrome-icon", [listener, key = server->key_, handler = server->handler_,
                                                         stop_flag = server->stop_flag_, ended = std::move(ended)]() mutable {
    serve_chrome_icon_queries(listener, std::move(key), std::move(handler), std::move(stop_flag), std::move(ended));
  });
  if (!thread) {
    // No thread answers for the file just written, so it goes again.
    std::error_code ignored;
    std::filesystem::remove(server->file_, ignored);
    return std::unexpected(os_error(EAGAIN));
  }
  server->thread_ = std::make_unique<std::jthread>(std::move(*thread));
  // The thread owns the listener from here on and closes it when it ends; closing it here as well
  // could hit a reused descriptor.
  guard.fd = -1;
  return server;
}

ChromeIconServer::~ChromeIconServer() { stop(); }

void ChromeIconServer::stop() {
  // Makes a second stop harmless, as when the destructor follows an explicit one, and covers a
  // server whose start failed before it had a thread.
  if (!stop_flag_ || !thread_) return;
  stop_flag_->store(true);
  if (thread_->joinable()) {
    // An idle thread ends within its pause; one still answering is not waited for.
    if (ended_.valid() && ended_.wait_for(kIdlePause * 4) == std::future_status::ready) {
      thread_->join();
    } else {
      // Without this, the jthread destructor run by the reset below would join and wait for the
      // answer after all.
      thread_->detach();
    }
  }
  thread_.reset();
  // A newer server writes the same path with its own port and key. Comparing both keeps a late
  // stop from deleting the newer server's file.
  if (auto current = read_chrome_icon_endpoint(); current && current->port == port_ && current->key == key_) {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }
}

void ChromeIconServer::serve_chrome_icon_queries(int listener, crypto::Bytes key, Handler handler,
                             std::shared_ptr<std::atomic<bool>> stop_flag, std::promise<void> ended) {
  sync::set_current_thread_name("tarvel-chrome-icon");
  // Told last, after the listener is closed and every copy is gone.
  struct Ended {
    std::promise<void> promise;
    ~Ended() { promise.set_value(); }
  } told{std::move(ended)};
  // Declared after `told` and so destroyed before it: the listener is closed by the time stop()
  // sees the promise fulfilled.
  Fd owned(listener);
  while (!stop_flag->load()) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Any accept failure leads here, not just an empty queue. The poll wakes early for a new
    // connection and otherwise gives the loop condition its turn after 50 ms.
    if (connection < 0) {
      pollfd waiting{listener, POLLIN, 0};
      (void)::poll(&waiting, 1, static_cast<int>(kIdlePause.count()));
      continue;
    }
    Fd client(connection);
    const auto accepted = Clock::now();
    // The receive timeout needs a blocking socket; on a non-blocking one recv would fail with
    // EAGAIN at once and be taken for a timeout.
    if (::fcntl(connection, F_SETFL, ::fcntl(connection, F_GETFL) & ~O_NONBLOCK) != 0) continue;
    // Connections are served one after another, so a client that stays silent delays the next by
    // at most this window.
    auto query = read_with_deadline(connection, kChromeIconQueryBytes, accepted + kQueryWindow);
    if (!query || query->size() != kChromeIconQueryBytes) continue;
    crypto::ByteView nonce(std::string_view(*query).substr(0, kNonceBytes));
    crypto::ByteView tag(std::string_view(*query).substr(kNonceBytes));
    if (!tags_equal(chrome_icon_query_tag(key, nonce), tag)) continue;
    // Stays null when there is no handler or its answer fails the check. That is still sent with a
    // valid tag, as the four bytes of "null".
    json::Value reply;
    // Once a stop is requested the handler is not entered, since it may wait for a lock that the
    // stopping caller holds.
    if (!stop_flag->load()) {
      if (auto normal = normalize_chrome_exit_reply(handler ? handler() : json::Value())) reply = std::move(*normal);
    }
    const std::string body = body_text(reply);
    // The flag is read again because the handler may have taken long enough for a stop to arrive
    // meanwhile.
    if (body.size() > kChromeIconBodyLimit || stop_flag->load()) continue;
    crypto::Bytes out = chrome_icon_reply_tag(key, nonce, body);
    out.insert(out.end(), body.begin(), body.end());
    (void)::send(connection, out.data(), out.size(), MSG_NOSIGNAL);
  }
}

std::expected<std::optional<json::Value>, AppError> query_chrome_icon_endpoint(Clock::time_point deadline) {
  auto endpoint = read_chrome_icon_endpoint();
  if (!endpoint) return std::nullopt;
  crypto::Bytes nonce = crypto::random_bytes(kNonceBytes);
  auto left = deadline - Clock::now();
  // A deadline already past gives nothing rather than a timeout error, and no connection is tried.
  if (left <= Clock::duration::zero()) return std::nullopt;
  auto limit = std::min<Clock::duration>(left, kQueryWindow);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  Fd guard(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(endpoint->port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
    pollfd waiting{fd, POLLOUT, 0};
    // Rounded up, so that a remainder below a millisecond does not become a poll that returns
    // immediately.
    int ready = ::poll(&waiting, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit).count()));
    if (ready == 0) return std::unexpected(timed_out());
    // Being writable says just that the connect has finished; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(os_error(errno));
    if (error != 0) return std::unexpected(os_error(error));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Takes effect because the socket was put back to blocking mode above; the reads below rely on
  // that as well.
  set_time_limit(fd, SO_SNDTIMEO, limit);
  crypto::Bytes query = nonce;
  crypto::Bytes tag = chrome_icon_query_tag(endpoint->key, nonce);
  query.insert(query.end(), tag.begin(), tag.end());
  if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
    return std::unexpected(os_error(errno));
  }
  auto read_until = std::min(deadline, Clock::now() + kQueryWindow);
  // Asks for one byte more than the largest valid reply, 32 + 4096 + 1 = 4129, so that an overlong
  // body shows up as too long instead of being cut to fit. A normal reply ends with the server's
  // close.
  auto got = read_with_deadline(fd, kTagBytes + kChromeIconBodyLimit + 1, read_until);
  if (!got) return std::unexpected(got.error());
  // Too short for a tag, which is what a server that closed in silence leaves behind.
  if (got->size() < kTagBytes) return std::nullopt;
  std::string_view body = std::string_view(*got).substr(kTagBytes);
  if (body.size() > kChromeIconBodyLimit) return std::nullopt;
  // Checked before parsing, so the JSON reader sees just bodies made with the key from the file.
  if (!tags_equal(chrome_icon_reply_tag(endpoint->key, nonce, body), crypto::ByteView(std::string_view(*got).substr(0, kTagBytes)))) {
    return std::nullopt;
  }
  auto parsed = json::parse_json_text(body);
  if (!parsed) return std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, "invalid reply")));
  // A "null" body ends up as nothing here, so a server without a usable answer looks to the caller
  // like no server.
  return normalize_chrome_exit_reply(*parsed);
}

}  // namespace tarvel::browser
