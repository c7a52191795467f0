/*
 * Answers length-prefixed JSON requests on a Unix socket from one background thread. The
 * constructor writes a running status and starts listening before that thread exists, so a client
 * may connect as soon as construction ends. Clients are served one at a time: serve_client reads a
 * frame, records it, wakes waiters, then asks reply_for what to send. The mutex guards the
 * replies, handlers and records, while atomics carry the stop flag and the current descriptor
 * between threads.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/json/reader.h"
#include "common/sys/service_manager.h"
#include "tests/helpers/fake_tun_service.h"

namespace tarvel::testing {

namespace {

// A socket file left at the path would make bind fail, so the name is removed first. The thread
// relies on this too when it listens again after each client.
int listen_at(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    throw std::runtime_error("fake TUN service cannot listen at " + path.string() + ": " + std::strerror(errno));
  }
  return fd;
}

// Waits up to 50 ms for the descriptor to become readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 50) > 0;
}

// Gives true only once all bytes are in; a stop, an end of stream or an error gives false. Since
// each wait is short, an idle read soon notices the stop flag. A 4-byte header arriving as 1 and
// then 3 bytes takes two rounds.
bool read_exact(int fd, char* data, std::size_t size, const std::atomic<bool>& stopping) {
  while (size > 0) {
    if (stopping.load()) return false;
    if (!readable(fd)) continue;
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
// into a false result instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The length goes first as four bytes, lowest first: a body of 300 bytes (0x012C) starts with 2C
// 01 00 00.
std::string frame_of(const std::string& body) {
  std::string frame;
  auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return frame + body;
}

}  // namespace

FakeTunService::FakeTunService(std::filesystem::path run_dir, std::filesystem::path services_dir)
    : run_dir_(std::move(run_dir)), services_dir_(std::move(services_dir)) {
  std::filesystem::create_directories(run_dir_);
  sys::FileServiceManager manager(services_dir_);
  std::filesystem::create_directories(services_dir_);
  if (!manager.register_service("TarvelTunService", (run_dir_ / "TarvelTunService").string()) ||
      !manager.report_status("TarvelTunService",
                             sys::ServiceStatus{sys::kServiceRunning, static_cast<std::uint32_t>(::getpid()), 0})) {
    throw std::runtime_error("fake TUN service cannot write its status");
  }
  Reply hello;
  hello.body = R"({"value":{"protocol":2,"version":"0.15.45"}})";
  replies_["hello"] = hello;
  // Listening here lets a failure throw to the constructor's caller while there is no thread to
  // join yet.
  int first = listen_at(socket_path());
  thread_ = std::thread([this, first] {
    int listener = first;
    while (!stopping_.load()) {
      if (!readable(listener)) continue;
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // While one client is served the name stays but nobody listens: others are refused.
      ::close(listener);
      ++connections_;
      client_fd_.store(client);
      serve_client(client);
      // The slot is emptied before the close, so a later drop_connection finds -1 and does
      // nothing.
      if (int fd = client_fd_.exchange(-1); fd >= 0) ::close(fd);
      if (stopping_.load()) return;
      listener = listen_at(socket_path());
    }
    ::close(listener);
  });
}

// The flag is set before the connection drops, so the woken thread leaves instead of taking
// another client. The path is removed after the join because the thread may still bind it until
// then.
FakeTunService::~FakeTunService() {
  stopping_.store(true);
  drop_connection();
  thread_.join();
  ::unlink(socket_path().c_str());
}

void FakeTunService::script(const std::string& op, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[op] = std::move(reply);
}

void FakeTunService::handle(const std::string& op, std::function<Reply(const json::Value&)> handler) {
  std::lock_guard lock(mutex_);
  handlers_[op] = std::move(handler);
}

// A handler wins over a scripted reply for the same op. It is copied out and run without the lock,
// so it may itself call script() or frames(). An op with neither gets a default Reply.
FakeTunService::Reply FakeTunService::reply_for(const std::string& op, const json::Value& request) const {
  std::function<Reply(const json::Value&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (auto h = handlers_.find(op); h != handlers_.end()) handler = h->second;
  }
  if (handler) return handler(request);
  std::lock_guard lock(mutex_);
  auto found = replies_.find(op);
  return found == replies_.end() ? Reply{} : found->second;
}

std::vector<std::string> FakeTunService::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::string> FakeTunService::ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

// The count is the total since construction, not the number of new requests. Requests are recorded
// before they are answered, so true does not mean that a reply has gone out.
bool FakeTunService::wait_for_requests(std::size_t count, std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, within, [&] { return ops_.size() >= count; });
}

// Shutting down, not closing, ends the serving thread's pending read while leaving that thread to
// close the descriptor.
void FakeTunService::drop_connection() {
  if (int fd = client_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void FakeTunService::serve_client(int fd) {
  for (;;) {
    char header[4];
    if (!read_exact(fd, header, 4, stopping_)) return;
    // The casts to unsigned char keep bytes above 0x7F from turning negative. For 2C 01 00 00 this
    // gives 44 + 256 = 300.
    std::uint32_t n = static_cast<unsigned char>(header[0]) | (static_cast<unsigned char>(header[1]) << 8) |
                      (static_cast<unsigned char>(header[2]) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 24);
    // An empty frame or one above 16 MiB ends the connection unrecorded, before any body is
    // allocated.
    if (n == 0 || n > 16'777'216) return;
    std::string body(n, '\0');
    if (!read_exact(fd, body.data(), n, stopping_)) return;
    std::string op;
    json::Value request;
    // A body that does not parse, or has no string op, is still recorded, with an empty op, so
    // frames_ and ops_ match index by index.
    if (auto parsed = json::parse_json_text(body); parsed) request = std::move(*parsed);
    if (request.is_object()) {
      if (const json::Value* v = request.get("op"); v != nullptr && v->is_string()) op = v->as_string();
    }
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::string(header, 4) + body);
      ops_.push_back(op);
    }
    arrived_.notify_all();
    Reply reply = reply_for(op, request);
    if (reply.never) {
      // Hold the request until the client goes or the fake stops.
      char sink;
      while (!stopping_.load()) {
        if (!readable(fd)) continue;
        // Peeking leaves the byte queued, so the descriptor stays readable; the sleep below keeps
        // that from becoming a busy loop.
        if (::recv(fd, &sink, 1, MSG_PEEK) <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return;
    }
    // The delay is slept in small steps so that a stop cuts it short.
    auto until = std::chrono::steady_clock::now() + reply.delay;
    while (std::chrono::steady_clock::now() < until && !stopping_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Raw bytes go out as they are, without a length prefix, which lets a test send malformed
    // frames.
    if (!write_all(fd, reply.raw ? *reply.raw : frame_of(reply.body))) return;
  }
}

}  // namespace tarvel::testing
