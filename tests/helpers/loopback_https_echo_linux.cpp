/*
 * Serves one HTTPS answer per connection, using a certificate generated at construction. An
 * acceptor thread starts one thread per client, which does the TLS handshake, reads the request
 * head, and picks the answer from the settings at that moment. The mutex guards those settings,
 * the last request and the thread list, so a test can change the answer while the server runs.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "tests/helpers/loopback_https_echo.h"

namespace tarvel::testing {

// Nothing is thrown: every early return leaves port_ at 0, which ok() reports as failure, and the
// destructor handles the partly built object.
LoopbackHttpsEcho::LoopbackHttpsEcho() {
  cert_ = dir_.path() + "/cert.pem";
  key_ = dir_.path() + "/key.pem";
  RunResult made = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-keyout", key_, "-out", cert_, "-days", "2", "-subj", "/CN=127.0.0.1",
                                "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  if (made.exit_code != 0) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
    // SSL_CTX_free accepts null, so one branch covers both a missing context and a rejected
    // certificate or key.
    SSL_CTX_free(ctx);
    return;
  }
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, so the kernel picks one and getsockname reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because connection threads use ctx_ and the acceptor uses the listening
  // descriptor without a lock.
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor waits for an idle acceptor.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The acceptor is joinable only if construction got to the end. It is joined first so that no new
// threads appear, and the context is freed last because running connections still use it.
LoopbackHttpsEcho::~LoopbackHttpsEcho() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void LoopbackHttpsEcho::set_answer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

void LoopbackHttpsEcho::set_answers_by_source(std::map<std::string, std::string> answers) {
  std::lock_guard lock(mutex_);
  by_source_ = std::move(answers);
}

std::string LoopbackHttpsEcho::last_request() const {
  std::lock_guard lock(mutex_);
  return last_request_;
}

void LoopbackHttpsEcho::serve(int fd) {
  // A client that hangs up mid-reply costs only this connection: with SIGPIPE blocked in
  // this thread the write fails with EPIPE instead of ending the test process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // A silent client makes a blocked read or write fail after five seconds, so it cannot hold up
  // the destructor's join forever.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A failed handshake is not counted as a hit and leaves the last request unchanged.
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    int status;
    std::string body;
    {
      std::lock_guard lock(mutex_);
      // The blank line is left out; if none arrived, whatever was read is kept.
      last_request_ = request.substr(0, request.find("\r\n\r\n"));
      // Status and body are copied under one lock, so they come from the same set_answer call.
      status = status_;
      body = body_;
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      char text[INET_ADDRSTRLEN] = {};
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
          ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr) {
        if (auto found = by_source_.find(text); found != by_source_.end()) {
          status = 200;
          body = found->second + "\n";
        }
      }
    }
    // Counted before the reply is written, so a client that has its answer sees the hit included.
    hits_.fetch_add(1);
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace tarvel::testing
