/*
 * Plays a fixed list of replies from one thread, one connection per reply and in order, so the
 * list's length limits how many connections are served. Each request is stored under the mutex
 * before its reply goes out, so a client that has its answer can find its request.
 */
#include "tests/helpers/scripted_http_server.h"

#include <chrono>

namespace tarvel::testing {

using namespace std::chrono_literals;

namespace {

// The head, then as many body bytes as its Content-Length names.
std::string read_request(sys::Socket& client) {
  std::string request;
  char buffer[4096];
  for (;;) {
    std::size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      // A match after the head is body text and is ignored. The number starts 16 characters on,
      // the length of "Content-Length: ".
      if (auto at = request.find("Content-Length: "); at != std::string::npos && at < head_end) {
        length = std::stoul(request.substr(at + 16));
      }
      // With the blank line at 50 and a length of 10, the request is complete at 50 + 4 + 10 = 64
      // bytes.
      if (request.size() >= head_end + 4 + length) return request;
    }
    auto got = client.read_some(buffer, sizeof buffer, sys::deadline_in(5s));
    // On an end of stream or a timeout the partial request is returned, and it is still recorded
    // and answered.
    if (!got || *got == 0) return request;
    request.append(buffer, *got);
  }
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  if (auto bound = sys::Listener::bind("127.0.0.1", 0)) listener_ = std::move(*bound);
  thread_ = std::thread([this] {
    for (const std::string& reply : replies_) {
      auto client = listener_.accept(sys::deadline_in(30s));
      if (!client) return;
      std::string request = read_request(*client);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      (void)client->write_all(reply, sys::deadline_in(5s));
      client->close();
    }
  });
}

ScriptedServer::~ScriptedServer() {
  // Shut down before the join, so the thread is not left waiting for connections that the test
  // never made.
  listener_.shutdown();
  thread_.join();
}

std::vector<std::string> ScriptedServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace tarvel::testing
