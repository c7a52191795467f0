// The process list, command lines and socket owners from /proc.
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "common/sys/files.h"
#include "common/sys/process.h"
#include "common/sys/tcp_table.h"
#include "desktop/checks/process_tcp.h"

namespace tarvel::checks {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint32_t> pid_of(const std::string& name) {
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return pid;
}

std::optional<std::string> read_whole(const fs::path& path) {
  // A process that ended since it was listed fails here (ESRCH) and is skipped.
  auto text = sys::read_whole_file(path.string());
  if (!text) return std::nullopt;
  return std::move(*text);
}

fs::path proc_dir(std::uint32_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The socket inodes the process holds open; none when its descriptors cannot be listed.
std::optional<std::set<std::uint64_t>> socket_inodes(std::uint32_t pid) {
  std::error_code ec;
  fs::directory_iterator it(proc_dir(pid) / "fd", ec);
  if (ec) return std::nullopt;
  std::set<std::uint64_t> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code link_error;
    std::string link = fs::read_symlink(it->path(), link_error).string();
    if (link_error || !link.starts_with("socket:[") || !link.ends_with("]")) continue;
    std::uint64_t inode = 0;
    auto [end, error] = std::from_chars(link.data() + 8, link.data() + link.size() - 1, inode);
    if (error == std::errc() && end == link.data() + link.size() - 1) out.insert(inode);
  }
  if (ec) return std::nullopt;
  return out;
}

bool unspecified_remote(const sys::TcpSocket& row) {
  return row.remote_port == 0 &&
         (row.remote_address == "0.0.0.0" || row.remote_address == "::" || row.remote_address == "::ffff:0.0.0.0");
}

std::expected<std::vector<sys::TcpSocket>, std::string> both_tables() {
  std::vector<sys::TcpSocket> rows;
  for (bool v6 : {false, true}) {
    auto table = sys::read_tcp_table(v6);
    if (!table) return std::unexpected(table.error().text());
    rows.insert(rows.end(), table->begin(), table->end());
  }
  return rows;
}

}  // namespace

std::expected<std::vector<ProcessEntry>, std::string> list_system_processes() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<ProcessEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    auto pid = pid_of(it->path().filename().string());
    if (!pid) continue;
    ProcessEntry entry;
    entry.pid = *pid;
    if (auto exe = sys::process_program_path(*pid)) {
      entry.name = fs::path(*exe).filename().string();
      entry.path = std::move(*exe);
    } else if (auto comm = read_whole(it->path() / "comm")) {
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      entry.name = std::move(*comm);
    } else {
      continue;  // ended while listed
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::vector<std::string>> read_process_arguments(std::uint32_t pid) {
  auto text = read_whole(proc_dir(pid) / "cmdline");
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<std::string> resolve_process_path(std::uint32_t pid, const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // Through the process's own root and working folder, so that its relative paths and the
  // links on the way read as they did for it.
  const fs::path seen = path.front() == '/' ? proc_dir(pid) / "root" / fs::path(path).relative_path()
                                            : proc_dir(pid) / "cwd" / path;
  std::error_code error;
  fs::path resolved = fs::canonical(seen, error);
  if (error) return std::nullopt;
  return resolved.string();
}

bool process_exists(std::uint32_t pid) {
  std::error_code ec;
  return fs::exists(proc_dir(pid), ec);
}

std::expected<std::vector<TcpTableRow>, std::string> read_tcp_tables() {
  auto rows = both_tables();
  if (!rows) return std::unexpected(rows.error());
  std::set<std::uint64_t> inodes;
  for (const sys::TcpSocket& row : *rows) inodes.insert(row.inode);
  std::map<std::uint64_t, std::uint32_t> owners = sys::socket_owners(inodes);
  std::vector<TcpTableRow> out;
  out.reserve(rows->size());
  for (const sys::TcpSocket& row : *rows) {
    auto owner = owners.find(row.inode);
    out.push_back(TcpTableRow{row.local_address, row.local_port,
                              unspecified_remote(row) ? std::nullopt : std::optional<std::string>(row.remote_address),
                              row.remote_port, owner == owners.end() ? 0 : owner->second,
                              row.state == sys::kTcpEstablished});
  }
  return out;
}

ProcessTcpSample sample_process_tcp() {
  ProcessTcpSample sample;
  auto processes = list_system_processes();
  if (!processes) {
    sample.status = ProcessTcpSample::Status::failed;
    sample.error = processes.error();
    return sample;
  }
  bool incomplete = false;
  std::set<std::uint32_t> claude;
  for (const ProcessEntry& entry : *processes) {
    switch (classify_claude_process(entry)) {
      case ProcessMatch::yes:
        claude.insert(entry.pid);
        break;
      case ProcessMatch::undetermined:
        incomplete = true;
        break;
      case ProcessMatch::no:
        break;
    }
  }
  if (!claude.empty()) {
    std::map<std::uint64_t, std::uint32_t> owners;
    for (std::uint32_t pid : claude) {
      auto inodes = socket_inodes(pid);
      if (!inodes) {
        incomplete = true;
        continue;
      }
      for (std::uint64_t inode : *inodes) owners.emplace(inode, pid);
    }
    auto rows = both_tables();
    if (!rows) {
      sample.status = ProcessTcpSample::Status::failed;
      sample.error = rows.error();
      return sample;
    }
    for (const sys::TcpSocket& row : *rows) {
      auto owner = owners.find(row.inode);
      if (owner == owners.end() || row.state != sys::kTcpEstablished || unspecified_remote(row)) continue;
      sample.connections.insert(ProcessTcpConnection{owner->second, row.local_port, row.remote_port,
                                                     parse_ip_text(row.local_address),
                                                     parse_ip_text(row.remote_address)});
    }
  }
  sample.status = incomplete ? ProcessTcpSample::Status::incomplete : ProcessTcpSample::Status::complete;
  return sample;
}

}  // namespace tarvel::checks
