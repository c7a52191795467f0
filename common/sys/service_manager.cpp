#include "common/sys/service_manager.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/files.h"

namespace tarvel::sys {

namespace {

constexpr std::size_t kStatusLimit = 65536;

IoError malformed(const std::string& path) {
  return IoError::with_message(IoErrorKind::Other, fmt::format("service status {} is malformed", path));
}

// An integer member within [low, high], or none.
std::optional<std::int64_t> integer_member(const json::Value& object, std::string_view key, std::int64_t low,
                                           std::int64_t high) {
  const json::Value* v = object.as_object().find(key);
  if (v == nullptr) return std::nullopt;
  std::int64_t n = 0;
  if (v->is_i64()) {
    n = v->as_i64();
  } else if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    n = static_cast<std::int64_t>(v->as_u64());
  } else {
    return std::nullopt;
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

}  // namespace

std::string FileServiceManager::status_path(std::string_view service) const {
  return fmt::format("{}/{}.status.json", folder_, service);
}

std::expected<void, IoError> FileServiceManager::report_status(std::string_view service, const ServiceStatus& status) {
  if (auto made = make_folders(folder_, 0755); !made) return made;
  std::string text = fmt::format(R"({{"state":{},"pid":{},"exit_code":{}}})", status.state, status.pid, status.exit_code);
  return replace_file(status_path(service), text, ReplaceOptions{.mode = 0644, .temp_prefix = ".status-"});
}

std::expected<std::optional<ServiceStatus>, IoError> FileServiceManager::query_status(std::string_view service) {
  const std::string path = status_path(service);
  auto text = read_file_limited(path, kStatusLimit);
  if (!text) {
    if (text.error().kind() == IoErrorKind::NotFound) return std::optional<ServiceStatus>{};
    return std::unexpected(text.error());
  }
  auto value = json::parse_json_text(*text);
  if (!value || !value->is_object()) return std::unexpected(malformed(path));
  auto state = integer_member(*value, "state", kServiceStopped, kServicePaused);
  auto pid = integer_member(*value, "pid", 0, std::numeric_limits<std::uint32_t>::max());
  auto code = integer_member(*value, "exit_code", std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max());
  if (!state || !pid) return std::unexpected(malformed(path));
  return ServiceStatus{static_cast<int>(*state), static_cast<std::uint32_t>(*pid), code ? static_cast<int>(*code) : 0};
}

std::string FileServiceManager::registration_path(std::string_view service) const {
  return fmt::format("{}/{}.json", folder_, service);
}

std::expected<std::optional<std::string>, IoError> FileServiceManager::query_image_path(std::string_view service) {
  const std::string path = registration_path(service);
  auto text = read_file_limited(path, kStatusLimit);
  if (!text) {
    if (text.error().kind() == IoErrorKind::NotFound) return std::optional<std::string>{};
    return std::unexpected(text.error());
  }
  auto value = json::parse_json_text(*text);
  if (!value || !value->is_object()) {
    return std::unexpected(IoError::with_message(IoErrorKind::Other, fmt::format("service registration {} is malformed", path)));
  }
  const json::Value* image = value->as_object().find("image_path");
  return std::optional<std::string>(image != nullptr && image->is_string() ? image->as_string() : std::string());
}

std::expected<void, IoError> FileServiceManager::register_service(std::string_view service,
                                                                  std::string_view image_path) {
  if (auto made = make_folders(folder_, 0755); !made) return made;
  json::Object record;
  record.push_back("image_path", json::Value(image_path));
  return replace_file(registration_path(service), json::compact_json(json::Value(std::move(record)), {}),
                      ReplaceOptions{.mode = 0644, .temp_prefix = ".registration-"});
}

std::expected<void, IoError> FileServiceManager::remove_service(std::string_view service) {
  for (const std::string& path : {registration_path(service), status_path(service)}) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(IoError::os(ec.value()));
  }
  return {};
}

}  // namespace tarvel::sys
