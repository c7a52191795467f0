/*
 * Implements an HTTP/1.1 client over TLS, either directly or through a proxy's CONNECT tunnel.
 * Connecting opens the socket, builds the tunnel if needed and then shakes hands with the target
 * host; sending connects on demand, after which the head must be read before the body. OpenSSL
 * reaches the socket through a custom BIO that saves socket errors, so callers see the real cause
 * of a failed TLS call. Line and body readers share the connection's read buffer, where bytes
 * received beyond the current step wait for the next one.
 */
#include "desktop/checks/transport/http_probe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/crypto/web_roots.h"
#include "common/sys/outside_endpoints.h"
#include "common/sys/socket.h"
#include "common/text/unicode.h"
#include "desktop/checks/transport/probe_socket.h"

namespace tarvel::checks {

namespace {

constexpr std::size_t kReadChunk = 8192;

// The socket under a TLS session, with the last socket failure kept so that a failed
// TLS call can be reported as the I/O failure that caused it.
struct SocketBioState {
  ProbeSocket* socket = nullptr;
  std::optional<ProbeError> io_error;
};

// write_all either sends everything or fails, so success reports the full size. With the retry
// flags cleared, -1 counts as a hard failure and not as a request to try again.
int bio_write(BIO* bio, const char* data, int size) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (auto w = state->socket->write_all(std::string_view(data, static_cast<std::size_t>(size))); !w) {
    state->io_error = w.error();
    return -1;
  }
  return size;
}

// A socket read of 0 bytes passes through as 0, which OpenSSL takes as the end of the stream.
int bio_read(BIO* bio, char* data, int size) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = state->socket->read(data, static_cast<std::size_t>(size));
  if (!n) {
    state->io_error = n.error();
    return -1;
  }
  return static_cast<int>(*n);
}

// OpenSSL flushes during the handshake and gives up if that fails, so the flush must report
// success; nothing is buffered here, so there is nothing to do for it.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialized.
  BIO_set_init(bio, 1);
  return 1;
}

// The method table is built once and kept for the life of the process, since BIOs made from it
// keep using it.
BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvel-check-socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

std::string openssl_error_text(std::string_view fallback) {
  // Peeking leaves the error queue as it was, so the other error tests can still look at it. This
  // relies on the queue being cleared before each TLS call, or an old error would be reported.
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool unexpected_eof_reported() {
  unsigned long code = ERR_peek_last_error();
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

void load_roots(X509_STORE* store, std::string_view pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Reading stops at the first failure, and running out of certificates also leaves an error in
  // the queue, hence the clearing at the end. The store takes its own reference, so each
  // certificate is released here.
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(in);
  ERR_clear_error();
}

bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The loop also runs when start equals the size, which catches an empty last label: "a.." loses
  // one dot, "a" passes, then start is 2 in a text of size 2 and the empty label is refused.
  while (start <= name.size()) {
    std::size_t dot = std::min(name.find('.', start), name.size());
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line);
}

// Decimal or hexadecimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  // from_chars does not accept a plus sign, so it is removed first; a lone "+" then counts as
  // empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits: "12ab" in base 10 stops at "a" and gives nothing, as does a
  // value beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// bio_state points at the socket in the same object, so a Stream must stay at one address once
// connected. The destructor frees the session, and the BIO with it, before the members go, so the
// BIO does not outlive the socket it uses.
struct HttpConnection::Stream {
  ProbeSocket socket;
  SocketBioState bio_state;
  SSL* ssl = nullptr;
  ~Stream() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

// These are defaulted after Stream's definition because destroying or replacing a connection may
// delete a Stream, which needs the complete type.
HttpConnection::HttpConnection() = default;
HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

// All sessions share this one context, built on first use; a failed creation is remembered as
// null, which connect_with_timeout checks for. A configured CA file takes the place of the
// built-in roots and does not add to them. The context verifies the chain, while the host is set
// per session.
ssl_ctx_st* tls_client_config() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    const std::string& test_roots = sys::outside_endpoints().tls_ca_file;
    if (!test_roots.empty()) {
      SSL_CTX_load_verify_locations(c, test_roots.c_str(), nullptr);
      ERR_clear_error();
    } else {
      load_roots(SSL_CTX_get_cert_store(c), crypto::builtin_web_roots());
    }
    return c;
  }();
  return ctx;
}

HttpConnection open_http_connection(std::string host, std::optional<ProxyEndpoint> proxy, double timeout_seconds) {
  HttpConnection c;
  c.host = std::move(host);
  c.proxy = std::move(proxy);
  // Zero, negative, NaN and infinite timeouts all become 1 ms. The cap of 1e9 seconds gives 1e18
  // ns, which still fits in 64 bits.
  double seconds = std::isfinite(timeout_seconds) ? std::max(timeout_seconds, 0.001) : 0.001;
  seconds = std::min(seconds, 1e9);
  c.timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  c.https_port = sys::outside_endpoints().https_port;
  return c;
}

namespace {

std::expected<void, ProbeError> open_tunnel(HttpConnection& c, ProbeSocket& socket) {
  std::string authority = fmt::format("{}:{}", c.host, c.https_port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
  if (auto w = socket.write_all(request); !w) return std::unexpected(w.error());
  std::string answer;
  // Reading byte by byte stops exactly at the blank line. A larger read could swallow bytes that
  // belong to the TLS session, which reads straight from the socket.
  while (!answer.ends_with("\r\n\r\n") && !answer.ends_with("\n\n")) {
    if (answer.size() > kMaxHeaderLine) {
      return std::unexpected(ProbeError::other(fmt::format("got more than {} bytes when reading header line", kMaxHeaderLine)));
    }
    char byte;
    auto n = socket.read(&byte, 1);
    if (!n) return std::unexpected(n.error());
    // An early close leaves the judgement to the status line: an empty answer becomes a reset
    // error, while a complete first line is still used.
    if (*n == 0) break;
    answer.push_back(byte);
  }
  std::size_t newline = answer.find('\n');
  std::string first = newline == std::string::npos ? answer : answer.substr(0, newline + 1);
  auto status = read_status_line(first);
  if (!status) return std::unexpected(status.error());
  if (status->first != 200) {
    return std::unexpected(ProbeError::other(fmt::format("Tunnel connection failed: {} {}", status->first, status->second)));
  }
  return {};
}

}  // namespace

std::expected<std::pair<std::uint16_t, std::string>, ProbeError> read_status_line(std::string_view raw) {
  std::string line = text::utf8_lossy(raw);
  // Only a wholly empty input means the peer closed; a bare line end falls through to the bad
  // status line error.
  if (line.empty()) return std::unexpected(ProbeError::reset("Remote end closed connection without response"));
  line = strip_line_end(line);
  auto bad = [&] {
    std::string shown = line;
    while (!shown.empty() && std::string_view(" \t\r\n\v\f").find(shown.back()) != std::string_view::npos) shown.pop_back();
    return std::unexpected(ProbeError::other("BadStatusLine: " + shown));
  };
  std::size_t first = line.find(' ');
  if (first == std::string::npos) return bad();
  std::string version = line.substr(0, first);
  std::size_t second = line.find(' ', first + 1);
  // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the status is the 3 characters from 9,
  // "200", and the reason is "OK". Without a second space the reason is empty.
  std::string status = second == std::string::npos ? line.substr(first + 1) : line.substr(first + 1, second - first - 1);
  std::string reason = second == std::string::npos ? std::string() : std::string(text::trim_space(line.substr(second + 1)));
  // Requiring exactly three ASCII digits means stoi cannot throw and the value fits in 16 bits;
  // "099" is then refused for being below 100.
  if (version.size() < 5 || !version.starts_with("HTTP/") || status.size() != 3 ||
      !std::all_of(status.begin(), status.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return bad();
  }
  int value = std::stoi(status);
  if (value < 100) return bad();
  return std::make_pair(static_cast<std::uint16_t>(value), reason);
}

namespace {

// A failed handshake: a rejected certificate first, then the socket's own failure (already
// mapped), then an end of stream, else the TLS layer's message.
ProbeError probe_error_from_handshake(const HttpConnection::Stream& stream, int result) {
  int error = SSL_get_error(stream.ssl, result);
  long verified = SSL_get_verify_result(stream.ssl);
  if (verified != X509_V_OK) return ProbeError{ProbeError::Kind::CertificateVerify, X509_verify_cert_error_string(verified)};
  if (stream.bio_state.io_error) return *stream.bio_state.io_error;
  // A peer that closes without a TLS close notice shows up either as a specific SSL error or as a
  // system call error with an empty queue, so both are tested.
  if (unexpected_eof_reported() || (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)) {
    return ProbeError{ProbeError::Kind::TlsEof, {}};
  }
  return ProbeError{ProbeError::Kind::Tls, openssl_error_text("handshake failed")};
}

}  // namespace

// Does nothing once a stream exists, so callers may connect early and still call send_request. The
// stream is stored only after a successful handshake, so a failed attempt can be repeated from the
// start.
std::expected<void, ProbeError> connect_with_timeout(HttpConnection& c) {
  if (c.stream) return {};
  // Rounding up keeps a timeout below one millisecond from becoming zero.
  auto timeout = std::chrono::ceil<std::chrono::milliseconds>(c.timeout);
  std::string target = c.proxy ? c.proxy->host : c.host;
  std::uint16_t port = c.proxy ? c.proxy->port : c.https_port;
  auto socket = ProbeSocket::connect(target, port, timeout);
  if (!socket) return std::unexpected(socket.error());
  if (c.proxy) {
    if (auto tunnel = open_tunnel(c, *socket); !tunnel) return std::unexpected(tunnel.error());
  }
  // Through a proxy, this is the port of the link to the proxy. It is recorded before the
  // handshake, so it may be set even when connecting fails later.
  c.local_port = socket->local_port();

  bool ip = sys::is_ip_literal(c.host);
  if (!ip && !valid_dns_name(c.host)) return std::unexpected(ProbeError::other("invalid dns name"));
  SSL_CTX* ctx = tls_client_config();
  auto stream = std::make_unique<HttpConnection::Stream>();
  stream->socket = std::move(*socket);
  // The pointer is taken after the socket has moved into the stream; the address of the local
  // socket would dangle once this function returns.
  stream->bio_state.socket = &stream->socket;
  ERR_clear_error();
  stream->ssl = ctx == nullptr ? nullptr : SSL_new(ctx);
  if (stream->ssl == nullptr) return std::unexpected(ProbeError{ProbeError::Kind::Tls, openssl_error_text("no TLS session")});
  // An IP address is matched against the certificate's address entries and sent without a server
  // name, which may only hold DNS names.
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream->ssl), c.host.c_str());
  } else {
    SSL_set_tlsext_host_name(stream->ssl, c.host.c_str());
    // The server name above only helps the server choose a certificate; this call makes
    // verification compare the name. Without it, a valid certificate for some other host would
    // pass.
    SSL_set1_host(stream->ssl, c.host.c_str());
  }
  BIO* bio = BIO_new(socket_bio_method());
  BIO_set_data(bio, &stream->bio_state);
  // The session takes ownership of the BIO, and passing the same one for both directions uses up a
  // single reference, so SSL_free is the only release needed.
  SSL_set_bio(stream->ssl, bio, bio);
  SSL_set_connect_state(stream->ssl);
  ERR_clear_error();
  int shook = SSL_do_handshake(stream->ssl);
  if (shook != 1) return std::unexpected(probe_error_from_handshake(*stream, shook));
  c.stream = std::move(stream);
  c.read_buffer.clear();
  return {};
}

std::expected<void, ProbeError> send_request(HttpConnection& c, std::string_view method, std::string_view path,
                                             const Headers& headers) {
  if (auto connected = connect_with_timeout(c); !connected) return connected;
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, path);
  bool has_host = false;
  // A caller's Host header suppresses the default one only if it is among the first three headers.
  for (std::size_t i = 0; i < headers.size() && i < 3; ++i) has_host = has_host || ascii_iequal(headers[i].first, "Host");
  bool has_encoding = std::any_of(headers.begin(), headers.end(),
                                  [](const auto& h) { return ascii_iequal(h.first, "Accept-Encoding"); });
  if (!has_host) out.append("Host: ").append(c.host).append("\r\n");
  // The body reader does not decompress, so the server is asked for plain content unless the
  // caller chooses an encoding.
  if (!has_encoding) out.append("Accept-Encoding: identity\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n");
  // Kept for read_response_head, which must know that a HEAD response has no body whatever its
  // headers say.
  c.method = ascii_upper(method);
  auto& stream = *c.stream;
  // An old socket error left here would be mistaken for the cause of a new TLS failure.
  stream.bio_state.io_error.reset();
  ERR_clear_error();
  int written = SSL_write(stream.ssl, out.data(), static_cast<int>(out.size()));
  if (written <= 0) {
    if (stream.bio_state.io_error) return std::unexpected(*stream.bio_state.io_error);
    return std::unexpected(ProbeError{ProbeError::Kind::Tls, openssl_error_text("write failed")});
  }
  return {};
}

namespace {

// One read of up to 8 KiB from the TLS stream into the read buffer; false at end of stream.
std::expected<bool, ProbeError> fill_read_buffer(HttpConnection& c) {
  if (!c.stream) return false;
  auto& stream = *c.stream;
  char data[kReadChunk];
  {
    stream.bio_state.io_error.reset();
    ERR_clear_error();
    int n = SSL_read(stream.ssl, data, sizeof data);
    if (n > 0) {
      c.read_buffer.append(data, static_cast<std::size_t>(n));
      return true;
    }
    int error = SSL_get_error(stream.ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN) return false;
    if (stream.bio_state.io_error) return std::unexpected(*stream.bio_state.io_error);
    // A close without a TLS notice is treated as a plain end of stream; readers that expect a
    // known length detect a shortfall themselves.
    if (unexpected_eof_reported() || (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)) return false;
    return std::unexpected(ProbeError{ProbeError::Kind::Tls, openssl_error_text("read failed")});
  }
}

// Returns the line with its newline. At the end of the stream it returns whatever is left, so an
// empty result means no more data.
std::expected<std::string, ProbeError> read_line(HttpConnection& c) {
  while (true) {
    std::size_t newline = c.read_buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = c.read_buffer.substr(0, newline + 1);
      c.read_buffer.erase(0, newline + 1);
      return line;
    }
    // The limit is tested only while no newline is buffered, so the buffer passes it by at most
    // one read chunk.
    if (c.read_buffer.size() > kMaxHeaderLine) {
      return std::unexpected(ProbeError::other(fmt::format("got more than {} bytes when reading header line", kMaxHeaderLine)));
    }
    auto more = fill_read_buffer(c);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::exchange(c.read_buffer, std::string());
  }
}

const std::string* first_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return &v;
  }
  return nullptr;
}

}  // namespace

std::expected<HttpResponse, ProbeError> get_response(HttpConnection& c) {
  if (!c.stream) return std::unexpected(ProbeError::other("ResponseNotReady"));
  return read_response_head(c);
}

std::expected<HttpResponse, ProbeError> read_response_head(HttpConnection& c) {
  HttpResponse response;
  // The response keeps a plain pointer to the connection, so the connection must neither move nor
  // be destroyed until the body has been read.
  response.connection = &c;
  // A status of 100 is an interim answer, so its headers are dropped and the next head is read.
  // Other 1xx answers are returned as final ones without a body.
  while (true) {
    auto line = read_line(c);
    if (!line) return std::unexpected(line.error());
    auto status = read_status_line(*line);
    if (!status) return std::unexpected(status.error());
    response.status = status->first;
    response.reason = status->second;
    response.headers.clear();
    // Every non-empty line counts, continuations included, so no header grows unbounded.
    std::size_t lines = 0;
    while (true) {
      auto raw = read_line(c);
      if (!raw) return std::unexpected(raw.error());
      std::string header = strip_line_end(text::utf8_lossy(*raw));
      if (header.empty()) break;
      if (lines >= kMaxHeaders) return std::unexpected(ProbeError::other(fmt::format("got more than {} headers", kMaxHeaders)));
      ++lines;
      // A line that starts with a space or tab continues the previous header: "X: a" followed by "
      // b" gives "a b". With no header before it, the line is dropped.
      if (header.front() == ' ' || header.front() == '\t') {
        if (!response.headers.empty()) {
          response.headers.back().second.append(" ").append(text::trim_space(header));
        }
        continue;
      }
      std::size_t colon = header.find(':');
      if (colon == std::string::npos) continue;
      response.headers.emplace_back(std::string(text::trim_space(std::string_view(header).substr(0, colon))),
                                    std::string(text::trim_space(std::string_view(header).substr(colon + 1))));
    }
    if (response.status != 100) break;
  }
  using Kind = HttpResponse::Framing::Kind;
  // These cases come before the length headers because such responses may announce a length and
  // still send no body. Chunked coding then wins over Content-Length, and a missing or unreadable
  // length means reading until the close.
  if (c.method == "HEAD" || response.status == 204 || response.status == 304 ||
      (response.status >= 100 && response.status < 200)) {
    response.framing = {Kind::Fixed, 0, false, false};
    return response;
  }
  if (const std::string* te = first_header(response.headers, "Transfer-Encoding");
      te != nullptr && text::ascii_lower(*te).find("chunked") != std::string::npos) {
    response.framing = {Kind::Chunked, 0, false, false};
    return response;
  }
  response.framing = {Kind::UntilClose, 0, false, false};
  if (const std::string* length = first_header(response.headers, "Content-Length")) {
    if (auto value = parse_unsigned(text::trim_space(*length), 10)) response.framing = {Kind::Fixed, *value, false, false};
  }
  return response;
}

// Reading stops at max_bytes without an error, and the framing remembers the position, so another
// call continues. With a length of 10 and a limit of 4, the first call returns 4 bytes and leaves
// 6 remaining.
std::expected<std::string, ProbeError> read_body(HttpResponse& response, std::uint64_t max_bytes) {
  HttpConnection& c = *response.connection;
  auto& framing = response.framing;
  using Kind = HttpResponse::Framing::Kind;
  std::string body;
  // Takes up to `want` bytes from the buffer, filling it once when empty; false at end of stream.
  auto take = [&](std::uint64_t want) -> std::expected<bool, ProbeError> {
    if (c.read_buffer.empty()) {
      auto more = fill_read_buffer(c);
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, c.read_buffer.size()));
    body.append(c.read_buffer, 0, n);
    c.read_buffer.erase(0, n);
    // Reading until the close has no count to reduce; subtracting from its 0 would wrap around.
    if (framing.kind != Kind::UntilClose) framing.remaining -= n;
    return true;
  };
  while (body.size() < max_bytes) {
    std::uint64_t wanted = max_bytes - body.size();
    if (framing.kind == Kind::Fixed) {
      if (framing.remaining == 0) break;
      auto got = take(std::min(wanted, framing.remaining));
      if (!got) return std::unexpected(got.error());
      if (!*got) {
        return std::unexpected(ProbeError::reset(
            fmt::format("IncompleteRead({} bytes read, {} more expected)", body.size(), framing.remaining)));
      }
    } else if (framing.kind == Kind::UntilClose) {
      auto got = take(wanted);
      if (!got) return std::unexpected(got.error());
      if (!*got) {
        // Turning the framing into an empty fixed body makes later calls return at once without
        // reading the stream again.
        framing = {Kind::Fixed, 0, false, false};
        break;
      }
    } else {
      if (framing.finished) break;
      auto incomplete = [&] { return std::unexpected(ProbeError::reset(fmt::format("IncompleteRead({} bytes read)", body.size()))); };
      // For "5;x", "hello", "0" and a blank line, the size line drops ";x" and sets remaining to
      // 5. After "hello" the count is 0, the line end is consumed and the next size is read; 0
      // skips any trailers and finishes the body.
      if (!framing.chunk_started) {
        auto line = read_line(c);
        if (!line) return std::unexpected(line.error());
        std::string size_line = text::utf8_lossy(*line);
        std::string_view size_text = size_line;
        size_text = text::trim_space(size_text.substr(0, size_text.find(';')));
        auto size = parse_unsigned(size_text, 16);
        if (!size) return incomplete();
        if (*size == 0) {
          while (true) {
            auto trailer = read_line(c);
            if (!trailer) return std::unexpected(trailer.error());
            if (trailer->empty() || *trailer == "\n" || *trailer == "\r\n") break;
          }
          framing.finished = true;
          break;
        }
        framing.chunk_started = true;
        framing.remaining = *size;
      }
      // One pass may deliver only part of a chunk; chunk_started then stays set, so the next pass
      // goes on with the same chunk and does not read data as a size line.
      auto got = take(std::min(wanted, framing.remaining));
      if (!got) return std::unexpected(got.error());
      if (!*got) return incomplete();
      if (framing.remaining == 0) {
        auto crlf = read_line(c);
        if (!crlf) return std::unexpected(crlf.error());
        framing.chunk_started = false;
      }
    }
  }
  return body;
}

}  // namespace tarvel::checks
