#include "common/sys/service_manager.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <system_error>
#include <type_traits>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/sys/process.h"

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

// The JSON object in the file; none when there is no file.
std::expected<std::optional<json::Value>, IoError> read_object(const std::string& path, std::string_view what) {
  auto text = read_file_limited(path, kStatusLimit);
  if (!text) {
    if (text.error().kind() == IoErrorKind::NotFound) return std::optional<json::Value>{};
    return std::unexpected(text.error());
  }
  auto value = json::parse_json_text(*text);
  if (!value || !value->is_object()) {
    return std::unexpected(IoError::with_message(IoErrorKind::Other, fmt::format("service {} {} is malformed", what, path)));
  }
  return std::optional<json::Value>(std::move(*value));
}

}  // namespace

std::string FileServiceManager::status_path(std::string_view service) const {
  return fmt::format("{}/{}.status.json", folder_, service);
}

std::expected<void, IoError> FileServiceManager::report_status(std::string_view service, const ServiceStatus& status) {
  if (auto made = make_folders(folder_, 0755); !made) return made;
  std::string text = fmt::format(R"({{"state":{},"pid":{},"exit_code":{},"controls":{},"wait_hint":{}}})", status.state,
                                 status.pid, status.exit_code, status.controls, status.wait_hint_ms);
  return replace_file(status_path(service), text, ReplaceOptions{.mode = 0644, .temp_prefix = ".status-"});
}

std::expected<std::optional<ServiceStatus>, IoError> FileServiceManager::query_status(std::string_view service) {
  const std::string path = status_path(service);
  auto read = read_object(path, "status");
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<ServiceStatus>{};
  const auto& value = *read;
  auto state = integer_member(*value, "state", kServiceStopped, kServicePaused);
  auto pid = integer_member(*value, "pid", 0, std::numeric_limits<std::uint32_t>::max());
  auto code = integer_member(*value, "exit_code", std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max());
  if (!state || !pid) return std::unexpected(malformed(path));
  auto controls = integer_member(*value, "controls", 0, std::numeric_limits<std::int32_t>::max());
  auto hint = integer_member(*value, "wait_hint", 0, std::numeric_limits<std::int32_t>::max());
  ServiceStatus status{static_cast<int>(*state), static_cast<std::uint32_t>(*pid), code ? static_cast<int>(*code) : 0,
                       controls ? static_cast<int>(*controls) : 0, hint ? static_cast<int>(*hint) : 0};
  // A status left by a process that has gone (killed, machine restarted).
  if (status.state != kServiceStopped && !process_alive(status.pid)) status.state = kServiceStopped;
  return status;
}

std::string FileServiceManager::registration_path(std::string_view service) const {
  return fmt::format("{}/{}.json", folder_, service);
}

std::expected<std::optional<std::string>, IoError> FileServiceManager::query_image_path(std::string_view service) {
  auto value = read_object(registration_path(service), "registration");
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>{};
  const json::Value* image = (*value)->as_object().find("image_path");
  return std::optional<std::string>(image != nullptr && image->is_string() ? image->as_string() : std::string());
}

std::expected<void, IoError> FileServiceManager::register_service(std::string_view service,
                                                                  std::string_view image_path) {
  ServiceConfig config;
  config.name = std::string(service);
  config.image_path = std::string(image_path);
  return write_config(config);
}

std::string image_program(std::string_view image_path) {
  if (image_path.size() >= 2 && image_path.front() == '"' && image_path.back() == '"') {
    return std::string(image_path.substr(1, image_path.size() - 2));
  }
  return std::string(image_path);
}

std::string FileServiceManager::unit_path(std::string_view service) const {
  return fmt::format("{}/{}.service", folder_, service);
}

std::expected<std::optional<ServiceConfig>, IoError> FileServiceManager::query_config(std::string_view service) {
  auto value = read_object(registration_path(service), "registration");
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<ServiceConfig>{};
  const json::Value& v = **value;
  ServiceConfig c;
  auto text_of = [&](std::string_view key, std::string& out) {
    if (const json::Value* m = v.as_object().find(key); m != nullptr && m->is_string()) out = m->as_string();
  };
  auto int_of = [&](const json::Value& object, std::string_view key, auto& out) {
    if (auto n = integer_member(object, key, 0, std::numeric_limits<std::uint32_t>::max())) {
      out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
    }
  };
  auto bool_of = [&](const json::Value& object, std::string_view key, bool& out) {
    if (const json::Value* m = object.as_object().find(key); m != nullptr && m->is_bool()) out = m->as_bool();
  };
  c.name = std::string(service);
  text_of("name", c.name);
  text_of("display_name", c.display_name);
  text_of("description", c.description);
  text_of("image_path", c.image_path);
  text_of("account", c.account);
  int_of(v, "service_type", c.service_type);
  int_of(v, "start_type", c.start_type);
  int_of(v, "error_control", c.error_control);
  int_of(v, "sid_type", c.sid_type);
  bool_of(v, "delayed_auto_start", c.delayed_auto_start);
  if (const json::Value* r = v.as_object().find("recovery"); r != nullptr && r->is_object()) {
    if (const json::Value* actions = r->as_object().find("actions"); actions != nullptr && actions->is_array()) {
      for (const json::Value& a : actions->as_array()) {
        std::uint32_t delay = 0;
        if (a.is_object()) int_of(a, "delay_ms", delay);
        c.recovery.restart_delays_ms.push_back(delay);
      }
    }
    int_of(*r, "reset_seconds", c.recovery.reset_seconds);
    bool_of(*r, "non_crash_failures", c.recovery.non_crash_failures);
  }
  return std::optional<ServiceConfig>(std::move(c));
}

namespace {

std::string unit_text(const ServiceConfig& c) {
  std::string delays;
  for (std::uint32_t d : c.recovery.restart_delays_ms) delays += fmt::format("{}{}", delays.empty() ? "" : " ", d);
  std::string out = "[Unit]\n";
  out += fmt::format("Description={}\n", c.display_name.empty() ? c.name : c.display_name);
  out += "After=network-online.target\n\n[Service]\nType=simple\n";
  out += fmt::format("ExecStart={}\n", c.image_path);
  if (!c.recovery.restart_delays_ms.empty()) {
    // systemd restarts after one delay: the first; the later ones and the reset period are
    // the registration's.
    out += c.recovery.non_crash_failures ? "Restart=on-failure\n" : "Restart=on-abnormal\n";
    out += fmt::format("RestartSec={}ms\n", c.recovery.restart_delays_ms.front());
    out += fmt::format("# restart delays {} ms, failure count reset after {} s\n", delays, c.recovery.reset_seconds);
  } else {
    out += "Restart=no\n";
  }
  out += "\n[Install]\n";
  out += c.start_type == kServiceAutoStart ? "WantedBy=multi-user.target\n" : "";
  return out;
}

}  // namespace

std::expected<void, IoError> FileServiceManager::write_config(const ServiceConfig& c) {
  if (auto made = make_folders(folder_, 0755); !made) return made;
  json::Array actions;
  for (std::uint32_t d : c.recovery.restart_delays_ms) {
    json::Object a;
    a.push_back("type", json::Value("restart"));
    a.push_back("delay_ms", json::Value(static_cast<std::uint64_t>(d)));
    actions.push_back(json::Value(std::move(a)));
  }
  json::Object recovery;
  recovery.push_back("actions", json::Value(std::move(actions)));
  recovery.push_back("reset_seconds", json::Value(static_cast<std::uint64_t>(c.recovery.reset_seconds)));
  recovery.push_back("non_crash_failures", json::Value(c.recovery.non_crash_failures));
  json::Object record;
  record.push_back("name", json::Value(c.name));
  record.push_back("display_name", json::Value(c.display_name));
  record.push_back("description", json::Value(c.description));
  record.push_back("image_path", json::Value(c.image_path));
  record.push_back("service_type", json::Value(static_cast<std::int64_t>(c.service_type)));
  record.push_back("start_type", json::Value(static_cast<std::int64_t>(c.start_type)));
  record.push_back("error_control", json::Value(static_cast<std::int64_t>(c.error_control)));
  record.push_back("account", json::Value(c.account));
  record.push_back("recovery", json::Value(std::move(recovery)));
  record.push_back("delayed_auto_start", json::Value(c.delayed_auto_start));
  record.push_back("sid_type", json::Value(static_cast<std::int64_t>(c.sid_type)));
  if (auto unit = replace_file(unit_path(c.name), unit_text(c), ReplaceOptions{.mode = 0644, .temp_prefix = ".unit-"}); !unit) {
    return unit;
  }
  return replace_file(registration_path(c.name), json::compact_json(json::Value(std::move(record)), {}),
                      ReplaceOptions{.mode = 0644, .temp_prefix = ".registration-"});
}

std::expected<void, IoError> FileServiceManager::remove_service(std::string_view service) {
  for (const std::string& path : {registration_path(service), unit_path(service), status_path(service)}) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(IoError::os(ec.value()));
  }
  return {};
}

}  // namespace tarvel::sys
