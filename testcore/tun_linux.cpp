/*
 * Makes a TUN interface and holds it through an open descriptor. set keeps a device of the same
 * name, and otherwise releases the old one, attaches a new one and brings it up, at once or after
 * a delay on a helper thread. fail never returns, so the code after a failed check can rely on
 * success.
 */
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/sync/named_thread.h"
#include "testcore/log.h"
#include "testcore/tun.h"

namespace tarvel::testcore {

namespace {

[[noreturn]] void fail(const std::string& text) {
  log_always(LogLevel::Error, "Start TUN listening error: " + text);
  // _Exit runs no destructors and need not flush streams, so stdout is flushed by hand.
  std::fflush(stdout);
  std::_Exit(1);
}

bool bringUp(const std::string& name) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The flags are read first, so that only IFF_UP is added and the others stay as they are.
  bool ok = ::ioctl(sock, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(sock, SIOCSIFFLAGS, &req) == 0;
  ::close(sock);
  return ok;
}

}  // namespace

TunDevice::~TunDevice() { release(); }

void TunDevice::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  name_.clear();
}

void TunDevice::set(bool enable, const std::string& device, const Knobs& knobs) {
  std::lock_guard l(mutex_);
  if (!enable) {
    release();
    return;
  }
  if (fd_ >= 0 && name_ == device) return;
  release();
  TunKnobs t = knobs.tun();
  if (!t.error.empty()) fail(t.error);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) fail(std::strerror(errno));
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, device.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    fail(std::strerror(err));
  }
  fd_ = fd;
  name_ = req.ifr_name;
  if (t.delay_ms > 0) {
    // The thread gets copies, as the device may be released or replaced while it sleeps.
    std::string name = name_;
    int delay = t.delay_ms;
    bool started = sync::spawn_detached_named("tun-up", [name, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (!bringUp(name)) log_message(LogLevel::Error, "cannot bring up " + name + ": " + std::strerror(errno));
    });
    if (!started && !bringUp(name_)) fail(std::strerror(errno));  // no thread to wait on: up at once
  } else if (!bringUp(name_)) {
    fail(std::strerror(errno));
  }
  log_message(LogLevel::Info, "TUN device " + name_ + " is up");
}

}  // namespace tarvel::testcore
