#include "probe/https_get.h"

#include <cctype>
#include <memory>
#include <optional>
#include <mutex>
#include <stop_token>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/sys/socket.h"
#include "common/sys/outside_endpoints.h"

namespace probe {

namespace sys = tarvel::sys;

namespace {

struct sslFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};

// One context for the process: the roots are loaded once.
SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    std::string trust = tarvel::sys::outside_endpoints().tls_ca_file;
    if (trust.empty()) {
      SSL_CTX_set_default_verify_paths(c);
    } else {
      SSL_CTX_load_verify_locations(c, trust.c_str(), nullptr);
    }
    return c;
  }();
  return ctx;
}

// Moves TLS records between OpenSSL's memory buffers and the socket.
class tlsStream {
 public:
  tlsStream(sys::Socket& s, SSL* ssl, sys::Deadline deadline) : s_(s), ssl_(ssl), deadline_(deadline) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
  }

  // Runs an OpenSSL call until it no longer wants to read.
  template <typename F>
  std::expected<int, std::string> drive(F call) {
    while (true) {
      ERR_clear_error();
      int r = call();
      if (!flush()) return std::unexpected("write failed");
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        char buf[16 * 1024];
        auto n = s_.read_some(buf, sizeof buf, deadline_);
        if (!n) return std::unexpected(n.error().text);
        if (*n == 0) return 0;
        BIO_write(in_, buf, static_cast<int>(*n));
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      unsigned long code = ERR_get_error();
      char text[256] = "tls failure";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      return std::unexpected(std::string(text));
    }
  }

 private:
  bool flush() {
    char buf[16 * 1024];
    while (BIO_ctrl_pending(out_) > 0) {
      int n = BIO_read(out_, buf, sizeof buf);
      if (n <= 0) break;
      if (!s_.write_all(std::string_view(buf, static_cast<std::size_t>(n)), deadline_)) return false;
    }
    return true;
  }

  sys::Socket& s_;
  SSL* ssl_;
  sys::Deadline deadline_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

}  // namespace

std::expected<httpResponse, std::string> httpsGet(const context& ctx, const httpsRequest& request,
                                                  sys::Deadline deadline) {
  auto server = splitHostPort(request.host, 443);
  if (!server) return std::unexpected(server.error());
  std::string name = request.host.rfind(':') != std::string::npos && request.host.front() != '['
                         ? request.host.substr(0, request.host.rfind(':'))
                         : server->host;
  if (request.host.front() == '[') name = server->host;
  auto connected = sys::tcp_connect(request.proxyHost, request.proxyPort, deadline);
  if (!connected) return std::unexpected(connected.error().text);
  sys::Socket& s = *connected;
  std::stop_callback cut(ctx.token(), [&s] { s.shutdown_both(); });
  std::string authority = sys::join_host_port(name, server->port);
  if (auto w = s.write_all("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", deadline); !w) {
    return std::unexpected(w.error().text);
  }
  std::string rest;
  auto head = readResponseHead(s, rest, deadline, 4096);
  if (!head) return std::unexpected(head.error().text);
  if (head->status != 200) return std::unexpected("proxy refused CONNECT");

  SSL_CTX* tls = clientContext();
  if (tls == nullptr) return std::unexpected("no TLS context");
  std::unique_ptr<SSL, sslFree> ssl(SSL_new(tls));
  if (!ssl) return std::unexpected("no TLS session");
  if (!sys::is_ip_literal(name)) {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  }
  SSL_set_connect_state(ssl.get());
  tlsStream stream(s, ssl.get(), deadline);
  if (!rest.empty()) return std::unexpected("proxy sent bytes before the tunnel");
  auto shook = stream.drive([&] { return SSL_do_handshake(ssl.get()); });
  if (!shook) return std::unexpected(shook.error());
  if (*shook <= 0) return std::unexpected("connection closed during handshake");

  std::string hostHeader = server->port == 443 ? name : authority;
  if (sys::is_ip_literal(name) && name.find(':') != std::string::npos && server->port == 443) hostHeader = "[" + name + "]";
  std::string req = "GET " + request.path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
  for (const auto& [k, v] : request.headers) req += k + ": " + v + "\r\n";
  req += "Connection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < req.size()) {
    auto n = stream.drive([&] {
      return SSL_write(ssl.get(), req.data() + sent, static_cast<int>(req.size() - sent));
    });
    if (!n) return std::unexpected(n.error());
    if (*n <= 0) return std::unexpected("connection closed");
    sent += static_cast<std::size_t>(*n);
  }
  // The answer in plain text, up to the end of its head and the body's first bytes.
  std::string plain;
  std::size_t headEnd;
  auto readPlain = [&]() -> std::expected<bool, std::string> {
    char buf[4096];
    auto n = stream.drive([&] { return SSL_read(ssl.get(), buf, sizeof buf); });
    if (!n) return std::unexpected(n.error());
    if (*n <= 0) return false;
    plain.append(buf, static_cast<std::size_t>(*n));
    return true;
  };
  while ((headEnd = plain.find("\r\n\r\n")) == std::string::npos) {
    if (plain.size() > 64 * 1024) return std::unexpected("header too long");
    auto more = readPlain();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected("connection closed before the answer");
  }
  auto answerHead = parseResponseHead(std::string_view(plain).substr(0, headEnd));
  if (!answerHead) return std::unexpected(answerHead.error());
  httpResponse out;
  out.status = answerHead->status;
  bool chunked = answerHead->chunked;
  std::int64_t length = answerHead->contentLength;
  std::size_t limit = request.bodyLimit;
  std::string body;
  while (true) {
    std::string_view raw = std::string_view(plain).substr(headEnd + 4);
    bool complete = false;
    if (chunked) {
      auto decoded = chunkedPrefix(raw, limit);
      if (!decoded) return std::unexpected("bad chunk");
      body = decoded->first;
      complete = decoded->second;
    } else if (length >= 0) {
      auto want = std::min<std::size_t>(static_cast<std::size_t>(length), limit);
      body = std::string(raw.substr(0, want));
      complete = raw.size() >= want;
    } else {
      body = std::string(raw.substr(0, limit));
      complete = raw.size() >= limit;
    }
    if (complete) break;
    auto more = readPlain();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (chunked || length >= 0) return std::unexpected("unexpected EOF");
      break;
    }
  }
  out.body = body.substr(0, std::min(body.size(), request.bodyLimit));
  return out;
}

}  // namespace probe
