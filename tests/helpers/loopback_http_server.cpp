/*
 * Accepts connections on one thread and gives each its own thread, which reads a single request
 * head, counts its path and writes the reply that path selects. The mutex guards the hit counts
 * and the lists of clients and threads. Sockets are kept in a list so that the destructor can shut
 * them down and unblock their threads before joining.
 */
#include "tests/helpers/loopback_http_server.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvel::testing {

using namespace std::chrono_literals;

LoopbackHttpServer::LoopbackHttpServer(std::string ip) : ip_(std::move(ip)) {
  // Port 0 makes the system choose a free port, which is read back before the acceptor starts.
  auto l = sys::Listener::bind(ip_, 0);
  if (!l) throw std::runtime_error("loopback server: " + l.error().text);
  listener_ = std::move(*l);
  port_ = listener_.port();
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      auto c = listener_.accept(sys::no_deadline());
      if (!c) {
        if (c.error().kind == sys::NetError::Kind::Closed) return;
        continue;
      }
      auto client = std::make_shared<sys::Socket>(std::move(*c));
      std::lock_guard lock(mutex_);
      // Checked under the lock, so a client accepted during shutdown gets no thread.
      if (stopping_) return;
      clients_.push_back(client);
      threads_.emplace_back([this, client] { serve(client); });
    }
  });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  listener_.shutdown();
  acceptor_.join();
  // With the acceptor joined, nothing adds to the lists any more. The threads are moved out and
  // joined without the lock, because serve needs it to count a hit and would otherwise deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : clients_) c->shutdown_both();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://" + ip_ + ":" + std::to_string(port_) + path;
}

// A hit is counted before its reply is written, so a client holding its answer already finds it
// here.
int LoopbackHttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void LoopbackHttpServer::serve(std::shared_ptr<sys::Socket> client) {
  ++open_;
  std::string buf;
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < 65536) {
    auto n = client->read_some(tmp, sizeof tmp, sys::deadline_in(10s));
    if (!n || *n == 0) {
      --open_;
      return;
    }
    buf.append(tmp, *n);
  }
  std::string line = buf.substr(0, buf.find("\r\n"));
  // For "GET /ok?x=1 HTTP/1.1" the spaces are at 3 and 11, which gives "/ok?x=1"; cutting at the
  // question mark leaves "/ok".
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  {
    std::lock_guard lock(mutex_);
    ++hits_[path];
  }
  auto deadline = sys::deadline_in(10s);
  if (path == "/ok") {
    (void)client->write_all("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                            deadline);
  } else if (path == "/generate_204") {
    (void)client->write_all("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", deadline);
  } else if (path == "/hang") {
    // Until the client goes or the server stops.
    while (!stopping_) {
      // The short deadline is there to recheck the stop flag: a timeout goes round again, while an
      // end of stream or another error leaves.
      auto n = client->read_some(tmp, sizeof tmp, sys::deadline_in(100ms));
      if (n && *n == 0) break;
      if (!n && n.error().kind != sys::NetError::Kind::Timeout) break;
    }
  } else if (path == "/bulk") {
    std::string body(1 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    (void)client->write_all(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body,
                            sys::deadline_in(10s));
  } else if (path == "/stream") {
    // No Content-Length is sent, so the client learns the end of the body from the end of the
    // stream.
    if (client->write_all("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n", deadline)) {
      std::string chunk(1024, 's');
      while (!stopping_ && client->write_all(chunk, sys::deadline_in(2s))) std::this_thread::sleep_for(20ms);
    }
  } else {
    (void)client->write_all("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", deadline);
  }
  // The list still holds the socket after this thread ends, so this half-close is what tells the
  // client that the reply is complete.
  client->shutdown_write();
  --open_;
}

}  // namespace tarvel::testing
