// Finding the controller of the local proxy program that serves the system proxy: its
// command line and folders, the pipes of Clash-family programs, the usual configuration
// folders of proxy clients, and as a last resort its other loopback ports. Read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/import/proxy_software.h"

namespace tarvel::imports {

inline constexpr std::string_view kControllerNotAnswering = "找到了代理软件，但控制接口未开启或密钥不匹配。";
inline constexpr std::string_view kNothingFound = "没有找到代理软件的配置文件或控制接口。";
inline constexpr std::size_t kLocatorReadLimit = 16'777'216;

// The process's ports on exactly 127.0.0.1 or ::1, ascending, without `except`; empty when
// a listener table cannot be read.
std::vector<std::uint16_t> listening_ports_of_process(std::uint32_t pid, std::optional<std::uint16_t> except);

// `owner` holds `pid` and `port` (the system proxy owner); the controller, or the failure text.
std::expected<ProxySoftware, std::string> inspect_proxy_software(const json::Value& owner);
std::expected<ProxySoftware, std::string> locate_proxy_software(bool process_known, std::uint32_t pid,
                                                                const std::vector<std::uint16_t>& ports);

// The "-d" folder, the "-f" file's folder and the executable's folder, each when found.
std::vector<std::string> proxy_process_folders(std::uint32_t pid);
// Configuration files in the process folders and the proxy clients' usual folders, each once.
std::vector<std::string> find_proxy_software_config_files(const std::vector<std::string>& process_folders);

// The folder whose Unix sockets stand for the system's named pipes, and the Clash-family
// names among them ("mihomo" ones first).
std::string controller_pipe_dir();
std::vector<std::string> controller_pipe_names();

struct ControllerValues {
  std::string secret;
  std::string controller;
  std::string pipe;
};
// The controller keys of one configuration file; none for a file that cannot be used.
std::optional<ControllerValues> read_controller_values(const std::string& path);
// The same over the file's first bytes, read as JSON (config.json) or scanned as lines.
std::optional<ControllerValues> parse_controller_values(std::string_view bytes, bool json_file);

// The finder the network analysis uses: these functions on this machine.
class SystemProxySoftwareFinder final : public ProxySoftwareFinder {
 public:
  std::vector<std::uint16_t> listening_ports_of_process(std::uint32_t pid, std::optional<std::uint16_t> skip) override;
  std::expected<ProxySoftware, std::string> locate_proxy_software(std::optional<std::uint32_t> pid,
                                                                  const std::vector<std::uint16_t>& ports) override;
};

}  // namespace tarvel::imports
