// The network trace's reading of another proxy program (its live routing through its
// controller, the summary of its configuration file) and the route probe's inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/import/proxy_software.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

using settings::AppError;

inline constexpr std::string_view kControllerReadFailed = "读取控制接口失败。";
inline constexpr std::size_t kConfigReadLimit = 16'777'216;
inline constexpr std::size_t kSummaryReadLimit = 10'485'760;

// The operations over one located program; each request opens its own connection.
class ProxySoftwareController {
 public:
  explicit ProxySoftwareController(imports::ProxySoftware software) : software_(std::move(software)) {}
  // 30 seconds with a body, 5 without.
  std::expected<core::ControllerReply, AppError> send_controller_request(std::string_view method, std::string_view path,
                                                                         const std::optional<json::Value>& body) const;
  std::string config_path() const { return software_.config_path; }
  std::expected<json::Value, AppError> get_json(std::string_view path) const;
  // The reply's `connections` when it is a non-empty list, else an empty list.
  std::expected<json::Array, AppError> fetch_connections() const;
  const imports::ProxySoftware& software() const { return software_; }

 private:
  imports::ProxySoftware software_;
};

struct ProxyTrace {
  std::shared_ptr<ProxySoftwareController> controller;
  imports::ProxyChainContext context;
  json::Value analysis;
};

std::expected<ProxyTrace, AppError> analyse_proxy_software_rules(imports::ProxySoftwareFinder& finder, std::uint32_t pid,
                                                                 std::optional<std::uint16_t> system_proxy_port);

// The client text when given, else the owner's `process` text.
std::optional<std::string> proxy_owner_label(const std::optional<std::string>& client, const json::Value& owner);
// The rule's member, or an empty text.
json::Value rule_field(const json::Value& rule, std::string_view key);

// {mode, rules, groups, providers}; nothing for a file over 10 MiB or a document that is
// not a mapping; an error when it cannot be read or parsed.
std::expected<std::optional<json::Value>, AppError> summarize_proxy_config_file(const std::filesystem::path& path);

// The member's address written anew, "" when there is none.
std::expected<std::string, AppError> read_payload_ip(const json::Value& payload, std::string_view name);
// The system-proxy route's name: the stored one, else the first route's.
std::optional<std::string> system_route_name(const json::Value& settings);

}  // namespace tarvel::api
