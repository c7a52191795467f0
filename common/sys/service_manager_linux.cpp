#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/service_manager.h"

namespace tarvel::sys {

namespace {

// Records are small; anything larger is not one of ours.
constexpr std::size_t kMaxRecord = 1 << 20;

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The file's text; no value when it does not exist; an error when it cannot be read.
std::expected<std::optional<std::string>, IoError> read_record(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(IoError::last_os_error());
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      IoError error = IoError::last_os_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxRecord) {
      ::close(fd);
      return std::unexpected(IoError::with_message(IoErrorKind::Other, "record too large"));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

std::expected<void, IoError> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Readable by everyone (the desktop reads the records as an ordinary user), written by
// the owner only; the reader sees the old or the new record, never a part.
std::expected<void, IoError> replace_record(const std::filesystem::path& folder, const std::string& name,
                                            std::string_view bytes) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
  std::random_device random;
  std::filesystem::path temp = folder / ("." + name + "." + std::to_string(random()) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  auto written = write_all_fd(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(IoError::last_os_error());
  ::close(fd);
  if (written && ::rename(temp.c_str(), (folder / name).c_str()) != 0) {
    written = std::unexpected(IoError::last_os_error());
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  if (v == nullptr || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

}  // namespace

std::expected<std::string, ServiceLookupFailure> FileServiceManager::image_path(std::string_view service) const {
  if (!valid_name(service)) return std::unexpected(ServiceLookupFailure::missing);
  auto text = read_record(folder_ / (std::string(service) + ".json"));
  if (!text) return std::unexpected(ServiceLookupFailure::unavailable);
  if (!*text) return std::unexpected(ServiceLookupFailure::missing);
  auto parsed = json::parse_json_text(**text);
  if (!parsed || !parsed->is_object()) return std::unexpected(ServiceLookupFailure::unavailable);
  const json::Value* path = parsed->get("image_path");
  if (path == nullptr || !path->is_string()) return std::string();
  return path->as_string();
}

std::expected<ServiceStatus, ServiceLookupFailure> FileServiceManager::status(std::string_view service) const {
  // Only a registered service has a status.
  if (auto registered = image_path(service); !registered) return std::unexpected(registered.error());
  auto text = read_record(folder_ / (std::string(service) + ".status.json"));
  if (!text) return std::unexpected(ServiceLookupFailure::unavailable);
  if (!*text) return ServiceStatus{};
  auto parsed = json::parse_json_text(**text);
  if (!parsed || !parsed->is_object()) return std::unexpected(ServiceLookupFailure::unavailable);
  std::optional<std::uint64_t> state = unsigned_member(*parsed, "state");
  std::optional<std::uint64_t> pid = unsigned_member(*parsed, "pid");
  if (!state || *state > std::numeric_limits<std::uint32_t>::max() || !pid ||
      *pid > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ServiceLookupFailure::unavailable);
  }
  ServiceStatus status;
  status.state = static_cast<std::uint32_t>(*state);
  status.pid = static_cast<std::uint32_t>(*pid);
  if (const json::Value* code = parsed->get("exit_code"); code != nullptr && code->is_integer()) {
    status.exit_code = code->is_i64() ? code->as_i64() : static_cast<std::int64_t>(code->as_u64());
  }
  // A status left behind by a process that has gone (killed, machine restarted).
  if (!process_alive(status.pid)) return ServiceStatus{kServiceStopped, 0, status.exit_code};
  return status;
}

std::expected<void, IoError> FileServiceManager::register_service(std::string_view service,
                                                                  std::string_view image_path) {
  if (!valid_name(service)) return std::unexpected(IoError::with_message(IoErrorKind::Other, "invalid service name"));
  json::Object record;
  record.push_back("image_path", json::Value(std::string(image_path)));
  return replace_record(folder_, std::string(service) + ".json", json::compact_json(json::Value(record), {}));
}

std::expected<void, IoError> FileServiceManager::remove_service(std::string_view service) {
  if (!valid_name(service)) return std::unexpected(IoError::with_message(IoErrorKind::Other, "invalid service name"));
  for (const std::string& name : {std::string(service) + ".json", std::string(service) + ".status.json"}) {
    if (::unlink((folder_ / name).c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> FileServiceManager::set_status(std::string_view service, const ServiceStatus& status) {
  if (!valid_name(service)) return std::unexpected(IoError::with_message(IoErrorKind::Other, "invalid service name"));
  json::Object record;
  record.push_back("state", json::Value::u64(status.state));
  record.push_back("pid", json::Value::u64(status.pid));
  record.push_back("exit_code", json::Value::i64(status.exit_code));
  return replace_record(folder_, std::string(service) + ".status.json", json::compact_json(json::Value(record), {}));
}

}  // namespace tarvel::sys
