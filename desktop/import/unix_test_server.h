// Test helper: a Unix stream socket that answers each connection with the next scripted
// reply and keeps each request, as the loopback scripted server does over TCP.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/socket.h"

namespace tarvel::imports::test_servers {

class UnixScriptedServer {
 public:
  UnixScriptedServer(std::string path, std::vector<std::string> replies)
      : path_(std::move(path)), replies_(std::move(replies)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      for (const std::string& reply : replies_) {
        int client_fd = ::accept(fd_, nullptr, nullptr);
        if (client_fd < 0) return;
        sys::Socket client(client_fd);
        std::string request = read_request(client);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(std::move(request));
        }
        (void)client.write_all(reply, sys::deadline_in(std::chrono::seconds(5)));
        client.close();
      }
    });
  }
  ~UnixScriptedServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  UnixScriptedServer(const UnixScriptedServer&) = delete;
  UnixScriptedServer& operator=(const UnixScriptedServer&) = delete;

  bool listening() const { return fd_ >= 0; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static std::string read_request(sys::Socket& client) {
    std::string request;
    char buffer[4096];
    for (;;) {
      std::size_t head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        if (auto at = request.find("Content-Length: "); at != std::string::npos && at < head_end) {
          length = std::stoul(request.substr(at + 16));
        }
        if (request.size() >= head_end + 4 + length) return request;
      }
      auto got = client.read_some(buffer, sizeof buffer, sys::deadline_in(std::chrono::seconds(5)));
      if (!got || *got == 0) return request;
      request.append(buffer, *got);
    }
  }

  std::string path_;
  std::vector<std::string> replies_;
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarvel::imports::test_servers
