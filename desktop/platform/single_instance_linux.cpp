#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "desktop/platform/single_instance.h"
#include "common/sys/files.h"

namespace tarvel::platform {

namespace {

std::string socket_address(std::string_view name) { return std::string(name) + "." + std::to_string(::getuid()); }

// The inode of the abstract socket bound to this address, from the kernel's socket table
// (its path column shows an abstract address with a leading "@").
std::optional<std::string> bound_socket_inode(const std::string& address) {
  std::istringstream table(sys::read_whole_file("/proc/net/unix").value_or(std::string()));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (path == "@" + address) return inode;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> instance_lock_holder(std::string_view name) {
  auto inode = bound_socket_inode(socket_address(name));
  if (!inode) return std::nullopt;
  const std::string wanted = "socket:[" + *inode + "]";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() == wanted && !link_ec) {
        return static_cast<std::uint32_t>(std::stoul(pid));
      }
    }
  }
  return std::nullopt;
}

// The name is an abstract Unix socket address, one per user: binding it succeeds for one
// process only, and the kernel frees it when that process ends, however it ends.
bool try_take_instance_name(std::string_view name) {
  std::string address = socket_address(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.size() + 1 > sizeof addr.sun_path) return false;
  addr.sun_path[0] = '\0';
  address.copy(addr.sun_path + 1, address.size());
  // Close-on-exec: a child must not keep the name after this process has gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return false;
  }
  // Never closed: the name belongs to this process for its whole life.
  return true;
}

}  // namespace tarvel::platform
