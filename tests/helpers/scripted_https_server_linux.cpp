/*
 * Issues a short-lived certificate chain and runs TLS servers that use its leaf. Each connection
 * gets its own thread, which notes the peer's address, reads the head and any body named by
 * Content-Length, stores the request, then sends back what the handler returns. A TestCa must have
 * succeeded before a server is built from it, since the server loads the leaf certificate and key
 * from its files. The mutex guards the stored requests and the thread list.
 */
#include "tests/helpers/scripted_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <openssl/ssl.h>

namespace tarvel::testing {

TestCa::TestCa() {
  const std::string& d = dir_.path();
  ca_ = d + "/ca.pem";
  cert_ = d + "/leaf.pem";
  key_ = d + "/leaf.key";
  std::string ca_key = d + "/ca.key";
  std::string csr = d + "/leaf.csr";
  std::string ext = d + "/leaf.ext";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,"
                        "IP:127.0.0.5,IP:127.0.0.6,IP:127.0.0.7,IP:127.0.0.8,IP:127.0.0.9,IP:::1,"
                        "DNS:alpha.test,DNS:direct.test,DNS:proxy.test,DNS:split.test,DNS:missing.test,DNS:*.tarvel.test\n"
                        "basicConstraints=CA:FALSE\n";
  auto ec = [](std::vector<std::string> argv) { return run_command(argv).exit_code == 0; };
  // Three steps that depend on each other: a self-signed root, a key and signing request for the
  // leaf, then the leaf signed by the root. The first failure skips the rest and leaves ok_ false.
  // The host names are added at signing, through the extension file.
  ok_ = ec({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca_, "-days", "2", "-subj", "/CN=Tarvel Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
        ec({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_,
            "-out", csr, "-subj", "/CN=localhost"}) &&
        ec({"openssl", "x509", "-req", "-in", csr, "-CA", ca_, "-CAkey", ca_key, "-CAcreateserial", "-out", cert_,
            "-days", "2", "-extfile", ext});
}

// Extra headers go in unchanged, so each must end with its own "\r\n". A status of 200 with body
// "ok" gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok".
std::string http_reply(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A certificate that does not load or an address that cannot be bound returns early with port_
// still 0, so callers check ok() instead of catching an exception.
ScriptedHttpsServer::ScriptedHttpsServer(const TestCa& ca, std::string ip, std::uint16_t port, Handler handler)
    : handler_(std::move(handler)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, ca.cert_file().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return;
  }
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Address reuse lets a test bind a fixed port again while connections from an earlier server
  // linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 asks for a free one; either way getsockname below supplies the value that port()
  // reports.
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Waking every 50 ms lets the acceptor see the stop flag without a connection arriving.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // Threads are joined outside the lock because serve takes it to store its request; holding it
  // here could deadlock. The context outlives them all.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::string> ScriptedHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {
// Each connection runs on its own thread, so parallel handlers see their own peer without locking.
// Outside such a thread the value is empty.
thread_local std::string current_peer;
}  // namespace

std::string ScriptedHttpsServer::peer_address() { return current_peer; }

void ScriptedHttpsServer::serve(int fd) {
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  char peer_text[INET_ADDRSTRLEN] = {};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) {
    ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
  }
  // Set before the handler can run; if the address cannot be read, it is an empty string.
  current_peer = peer_text;
  // A client that hangs up mid-reply costs only this connection.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // These limits apply to each blocking socket call, so a stalled client ends in a failed read or
  // write.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 1 << 20) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // A request with a body: read as much as its Content-Length names.
    if (auto head_end = request.find("\r\n\r\n"); head_end != std::string::npos) {
      std::size_t length = 0;
      // Only these two spellings are recognised; with any other the length stays 0 and no more is
      // read. Both are 16 characters long, so one offset serves for either.
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (auto at = request.find(name); at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
      }
      // With the blank line at 100 and a length of 20, reading goes on until 124 bytes are in.
      // Body bytes that came with the head already count.
      while (request.size() < head_end + 4 + length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // Called without the lock, so a handler may call requests() and will find the current request
    // there. Connections can overlap, so any state a handler shares needs its own protection.
    std::string reply = handler_(request);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // Each write takes at most 16 KiB, which also keeps the size within an int: 40000 bytes go
      // as 16384, 16384 and 7232.
      int n = SSL_write(ssl, reply.data() + sent, static_cast<int>(std::min<std::size_t>(reply.size() - sent, 1 << 14)));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Sends the TLS closing alert, which lets the client tell a finished reply from a cut
    // connection.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace tarvel::testing
