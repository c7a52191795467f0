#include "desktop/import/cloud_device.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "common/text/ip_address.h"
#include "common/text/py_str.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::imports {

using settings::AppError;

namespace {

constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxNameLength = 80;

// Each pattern is anchored with \z so that a trailing line break never passes.
const text::Regex& host_pattern() {
  static const text::Regex pattern = text::Regex::must(R"(\A[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?\z)");
  return pattern;
}

const text::Regex& user_pattern() {
  static const text::Regex pattern = text::Regex::must(R"(\A[a-zA-Z_][a-zA-Z0-9_-]{0,63}\z)");
  return pattern;
}

const text::Regex& id_pattern() {
  static const text::Regex pattern = text::Regex::must(R"(\A[a-f0-9]{32}\z)");
  return pattern;
}

std::string member_text(const json::Value& payload, std::string_view key) {
  const json::Value* value = payload.get(key);
  return value == nullptr ? std::string() : text::py_str_utf8(*value);
}

std::string trimmed(std::string_view text) { return std::string(text::trim_space(text)); }

bool is_address_literal(const std::string& host) {
  auto address = text::parse_ip_address(host);
  return address.has_value() && address->zone.empty();
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += text::decode_utf8(text, at).length;
  return std::string(text.substr(0, at));
}

std::optional<std::int64_t> saturate(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  double t = std::trunc(d);
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches the one value more than the maximum.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

std::expected<std::string, AppError> key_file_value(const std::string& text) {
  if (text.empty()) return std::string();
  std::filesystem::path path = settings::expand_user(std::filesystem::path(text));
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || error) {
    return std::unexpected(AppError::refused("找不到 SSH 私钥文件，请重新选择。"));
  }
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  return text::utf8_lossy(absolute.string());
}

}  // namespace

bool is_cloud_device_id(std::string_view id) { return id_pattern().full_match(id); }

std::optional<std::int64_t> cloud_port_value(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Bool:
      return value.as_bool() ? 1 : 0;
    case json::Kind::U64:
      if (value.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
      }
      return static_cast<std::int64_t>(value.as_u64());
    case json::Kind::I64:
      return value.as_i64();
    case json::Kind::Double:
      return saturate(value.as_double());
    case json::Kind::String:
      return parse_decimal(text::trim_space(value.as_string()));
    default:
      return std::nullopt;
  }
}

std::expected<json::Value, AppError> validate_cloud_device(const json::Value& payload) {
  std::string host = trimmed(member_text(payload, "host"));
  bool host_ok = is_address_literal(host) || (host.size() <= kMaxHostLength && host_pattern().full_match(host));
  if (!host_ok) return std::unexpected(AppError::refused("请输入服务器 IP 或域名，不要带 http://、用户名或路径。"));

  std::string user = trimmed(member_text(payload, "user"));
  if (!user_pattern().full_match(user)) return std::unexpected(AppError::refused("请输入 SSH 登录用户名。"));

  const json::Value* port_member = payload.get("port");
  const json::Value* proxy_member = payload.get("proxy_port");
  std::optional<std::int64_t> port = port_member == nullptr ? 22 : cloud_port_value(*port_member);
  std::optional<std::int64_t> proxy_port = proxy_member == nullptr ? 7900 : cloud_port_value(*proxy_member);
  if (!port || !proxy_port) return std::unexpected(AppError::refused("端口必须是数字。"));
  if (*port < 1 || *port > 65535 || *proxy_port < 1024 || *proxy_port > 7999) {
    return std::unexpected(AppError::refused("SSH 端口须为 1–65535，云端代理端口须为 1024–7999。"));
  }

  auto key_file = key_file_value(trimmed(member_text(payload, "key_file")));
  if (!key_file) return std::unexpected(key_file.error());

  std::string name = first_characters(trimmed(member_text(payload, "name")), kMaxNameLength);
  if (name.empty()) name = host;

  std::string node = member_text(payload, "node");

  json::Object record;
  record.push_back("name", std::move(name));
  record.push_back("host", std::move(host));
  record.push_back("user", std::move(user));
  record.push_back("port", json::Value(static_cast<long long>(*port)));
  record.push_back("proxy_port", json::Value(static_cast<long long>(*proxy_port)));
  record.push_back("key_file", std::move(*key_file));
  record.push_back("node", std::move(node));
  return json::Value(std::move(record));
}

}  // namespace tarvel::imports

namespace tarvel::imports {

std::expected<json::Value, settings::AppError> load_saved_cloud_device(const json::Value& device,
                                                                      bool require_saved_id) {
  auto validated = validate_cloud_device(device);
  if (!validated) return std::unexpected(validated.error());
  const json::Value* id = device.get("id");
  std::string text = id != nullptr && id->is_string() ? id->as_string() : std::string();
  if (require_saved_id && !is_cloud_device_id(text)) {
    return std::unexpected(settings::AppError::refused("请先保存云端设备。"));
  }
  validated->as_object().set("id", std::move(text));
  return validated;
}

}  // namespace tarvel::imports
