// Which processes listen on given local TCP ports, and where a process's executable is.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::platform {

using settings::AppError;

inline constexpr std::string_view kUnreadableProcess = "无法读取（权限限制或进程已退出）";

// One listening socket.
struct PortOwner {
  std::string address;  // dotted IPv4, or IPv6 in RFC 5952 form ("::ffff:" + dotted when mapped)
  std::string process;  // file name of the owner's executable, or kUnreadableProcess
  std::uint32_t pid = 0;
  std::uint16_t port = 0;

  friend bool operator==(const PortOwner&, const PortOwner&) = default;
};

// Listening sockets on the given ports, IPv4 and IPv6, one entry per socket, sorted by
// port, pid and address. Only a failing table query is an error: "[Errno N] 无法查询 TCP 端口".
// On Linux a socket shared by several processes is reported once, with the lowest pid,
// and a socket whose owner cannot be seen (another user's process) has pid 0.
std::expected<std::vector<PortOwner>, AppError> tcp_port_owners(const std::vector<std::uint16_t>& ports);

// One {"port", "process", "pid", "address"} per owner, in the owners' order: the port
// list of the troubleshooting task and of the diagnostics bundle.
json::Array listening_ports(const std::vector<PortOwner>& owners);

// The full path of the process's executable; none when it cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid);

// Shared by the platform implementations.
std::string ipv4_text(const std::array<std::uint8_t, 4>& address);
std::string ipv6_text(const std::array<std::uint8_t, 16>& address);
// The last path component, or kUnreadableProcess when there is no path or no file name.
std::string process_name_of(const std::optional<std::string>& path);
void sort_port_owners(std::vector<PortOwner>& owners);
AppError port_table_error(int code);

}  // namespace tarvel::platform
