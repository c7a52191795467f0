// The operating system's view of the Claude clients: which processes are Claude clients and
// which established TCP connections they hold; and the small readers both the monitor and
// the usage job apply to the core's connection metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json/value.h"
#include "common/text/ip_address.h"

namespace tarvel::checks {

struct ProcessEntry {
  std::string name;  // the image file name
  std::string path;  // the full image path, empty when unreadable
  std::uint32_t pid = 0;
};

enum class ProcessMatch { no, yes, undetermined };

struct TcpTableRow {
  std::string local_address;
  std::uint16_t local_port = 0;
  std::optional<std::string> remote_address;  // none for an unspecified remote end
  std::uint16_t remote_port = 0;
  std::uint32_t pid = 0;
  bool established = false;
};

struct ProcessTcpConnection {
  std::uint32_t pid = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::optional<text::IpAddress> local_address;
  std::optional<text::IpAddress> remote_address;

  friend bool operator==(const ProcessTcpConnection& a, const ProcessTcpConnection& b);
};

struct ProcessTcpConnectionHash {
  std::size_t operator()(const ProcessTcpConnection& c) const;
};
using ProcessTcpSet = std::unordered_set<ProcessTcpConnection, ProcessTcpConnectionHash>;

struct ProcessTcpSample {
  enum class Status { complete, incomplete, failed };
  Status status = Status::complete;
  std::string error;  // the system error of a failed sample
  ProcessTcpSet connections;
};

// A runtime's arguments as the process was started; none when they cannot be read.
using ArgumentsReader = std::function<std::optional<std::vector<std::string>>(std::uint32_t pid)>;
// Whether the process still runs.
using ProcessAlive = std::function<bool(std::uint32_t pid)>;
// A path as the process sees it (from its working folder, through links); none when it
// cannot be resolved.
using ProcessPathResolver = std::function<std::optional<std::string>(std::uint32_t pid, const std::string& path)>;

bool is_claude_process_name(std::string_view name, std::string_view path);
// A runtime's script is tested as given and, when that does not match, as `resolve` finds it:
// npm starts Claude Code through a link in its bin folder.
ProcessMatch classify_claude_process(const ProcessEntry& entry, const ArgumentsReader& arguments,
                                     const ProcessAlive& alive, const ProcessPathResolver& resolve = {});
// Over this system's own process readers.
ProcessMatch classify_claude_process(const ProcessEntry& entry);

// Every process of the system: the name is the file name of its image, else its command
// name; the path its image.
std::expected<std::vector<ProcessEntry>, std::string> list_system_processes();
std::optional<std::vector<std::string>> read_process_arguments(std::uint32_t pid);
std::optional<std::string> resolve_process_path(std::uint32_t pid, const std::string& path);
bool process_exists(std::uint32_t pid);
// Both TCP tables, IPv4 first, each row with its owning process (0 when unknown).
std::expected<std::vector<TcpTableRow>, std::string> read_tcp_tables();

ProcessTcpSample sample_process_tcp();
std::string_view sample_status_name(ProcessTcpSample::Status status);

std::optional<text::IpAddress> parse_ip_text(std::string_view text);
// A missing member is null.
std::int64_t json_int_or_zero(const json::Value* value);
bool is_public_ip(const text::IpAddress& address);
bool is_multicast_ip(const text::IpAddress& address);
bool is_loopback_ip(const text::IpAddress& address);
bool same_ip(const text::IpAddress& a, const text::IpAddress& b);

}  // namespace tarvel::checks
