// tarvel-pipe [--socket PATH] [--hold SECONDS] [--length N] [--connect-after PATH] [--fd N] REQUEST...
// One connection to the service's pipe: each REQUEST (JSON text, sent as given; "@FILE"
// sends the file's bytes) goes as one frame, and each reply is printed as received, one a
// line; an argument "wait=PATH" is no request: the tool waits until PATH exists (at most
// 120 s) before it sends the next one. --hold keeps the connection open that long after the last reply. --length
// announces N bytes for the first frame whatever its size; when they differ the tool stops
// sending after that frame. --connect-after waits until PATH exists (at most 120 s) before
// connecting, so a test can act on the running program first. --fd connects the inherited
// socket N rather than a new one, so a test can leave the client's end open elsewhere. Exit 0 when every reply came, 1 when the connection failed or
// ended first, 2 on bad usage.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tarvel-pipe [--socket PATH] [--hold SECONDS] [--length N] [--connect-after PATH] [--fd N] "
               "REQUEST...\n");
  return 2;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Waits until the path exists, at most 120 s.
void awaitPath(const std::string& path) {
  for (int tries = 0; tries < 6000 && ::access(path.c_str(), F_OK) != 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <typename T>
bool number(const char* text, T& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = "/run/tarvel/Tarvel.Tun.v1";
  double hold = 0;
  std::optional<std::uint32_t> length;
  std::vector<std::string> requests;
  std::string connectAfter;
  int inherited = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (a == "--hold" && i + 1 < argc) {
      if (!number(argv[++i], hold) || hold < 0) return usage();
    } else if (a == "--length" && i + 1 < argc) {
      std::uint32_t n = 0;
      if (!number(argv[++i], n)) return usage();
      length = n;
    } else if (a == "--connect-after" && i + 1 < argc) {
      connectAfter = argv[++i];
    } else if (a == "--fd" && i + 1 < argc) {
      if (!number(argv[++i], inherited) || inherited < 0) return usage();
    } else if (a.starts_with("--")) {
      return usage();
    } else if (a.starts_with("@")) {
      std::ifstream in(a.substr(1), std::ios::binary);
      if (!in) return usage();
      std::stringstream s;
      s << in.rdbuf();
      requests.push_back(s.str());
    } else {
      requests.push_back(a);
    }
  }
  if (requests.empty()) return usage();
  if (!connectAfter.empty()) awaitPath(connectAfter);

  int fd = inherited >= 0 ? inherited : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || socketPath.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // The service opens a fresh listening socket for each client, so between two clients the
  // name is briefly missing or not yet listening: wait a little, as a pipe client waits for
  // a free instance.
  int rc = -1;
  for (int tries = 0; tries < 40; ++tries) {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0 || (errno != ENOENT && errno != ECONNREFUSED)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (rc != 0) {
    std::fprintf(stderr, "connect %s: %s\n", socketPath.c_str(), std::strerror(errno));
    return 1;
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string& body = requests[i];
    if (body.starts_with("wait=")) {
      awaitPath(body.substr(5));
      continue;
    }
    std::uint32_t n = (i == 0 && length) ? *length : static_cast<std::uint32_t>(body.size());
    char head[4] = {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff), static_cast<char>(n >> 16 & 0xff),
                    static_cast<char>(n >> 24 & 0xff)};
    if (!writeAll(fd, head, 4) || !writeAll(fd, body.data(), body.size())) return 1;
    if (n != body.size()) ::shutdown(fd, SHUT_WR);
    char replyHead[4];
    if (!readAll(fd, replyHead, 4)) return 1;
    std::uint32_t size = static_cast<std::uint8_t>(replyHead[0]) | static_cast<std::uint8_t>(replyHead[1]) << 8 |
                         static_cast<std::uint8_t>(replyHead[2]) << 16 |
                         static_cast<std::uint32_t>(static_cast<std::uint8_t>(replyHead[3])) << 24;
    std::string reply(size, '\0');
    if (!readAll(fd, reply.data(), size)) return 1;
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (hold > 0) std::this_thread::sleep_for(std::chrono::duration<double>(hold));
  ::close(fd);
  return 0;
}
