#include "desktop/import/proxy_software.h"

#include <algorithm>

#include "common/json/reader.h"
#include "common/sys/io_error.h"
#include "common/text/py_str.h"

namespace tarvel::imports {

namespace {

AppError io_error(sys::IoErrorKind kind, std::string_view text) {
  return AppError::io(sys::IoError::with_message(kind, std::string(text)));
}

}  // namespace

namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}

json::Value text_or_empty(const json::Value* value) { return value != nullptr ? *value : json::Value(""); }

}  // namespace

std::expected<core::ControllerReply, AppError> controller_request(const ProxySoftware& software,
                                                                  std::string_view method, std::string_view path,
                                                                  std::optional<std::string_view> body,
                                                                  double timeout_seconds) {
  if (!software.port) return std::unexpected(io_error(sys::IoErrorKind::Other, kControllerPipeUnsupported));
  core::ControllerEndpoint endpoint{software.secret, *software.port};
  auto reply = core::core_controller_request(endpoint, method, path, timeout_seconds, body);
  if (!reply) {
    if (reply.error().code == settings::ErrorCode::timeout) {
      return std::unexpected(io_error(sys::IoErrorKind::TimedOut, kControllerTimedOut));
    }
    if (reply.error().message == core::kReplyTooLarge) {
      return std::unexpected(io_error(sys::IoErrorKind::Other, kControllerTooLarge));
    }
    return std::unexpected(reply.error());
  }
  if (reply->status == 401) return std::unexpected(io_error(sys::IoErrorKind::PermissionDenied, kControllerDenied));
  return reply;
}

std::expected<json::Value, AppError> controller_get(const ProxySoftware& software, std::string_view path) {
  auto reply = controller_request(software, "GET", path, std::nullopt, 5.0);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return std::unexpected(AppError::refused("Clash 控制接口返回 HTTP " + std::to_string(reply->status) + "。"));
  }
  auto value = json::parse_json_text(reply->body);
  if (!value) return std::unexpected(AppError::invalid_json(value.error()));
  return std::move(*value);
}

const std::string* ProxyChainContext::selection(std::string_view group) const {
  for (const auto& [name, now] : selections) {
    if (name == group) return &now;
  }
  return nullptr;
}

json::Value summarize_connection(const json::Value& connection) {
  json::Array chain;
  std::string node;
  if (const json::Value* chains = member(connection, "chains"); chains != nullptr && chains->is_array()) {
    chain.assign(chains->as_array().rbegin(), chains->as_array().rend());
    if (!chains->as_array().empty()) node = text::py_str(chains->as_array().front());
  }
  const json::Value* metadata = member(connection, "metadata");
  const json::Value* process = metadata != nullptr ? member(*metadata, "process") : nullptr;
  json::Value host("");
  if (metadata != nullptr) {
    if (const json::Value* name = member(*metadata, "host"); json::truthy(name)) {
      host = *name;
    } else if (const json::Value* ip = member(*metadata, "destinationIP")) {
      host = *ip;
    }
  }
  return json::Object{{"rule", text_or_empty(member(connection, "rule"))},
                      {"payload", text_or_empty(member(connection, "rulePayload"))},
                      {"chain", std::move(chain)},
                      {"node", std::move(node)},
                      {"process", text_or_empty(process)},
                      {"host", std::move(host)}};
}

std::vector<std::string> expand_dialer_chain(const ProxyChainContext& context, std::string_view name) {
  auto resolve = [&](std::string current) {
    std::vector<std::string> seen;
    while (const std::string* now = context.selection(current)) {
      if (std::find(seen.begin(), seen.end(), current) != seen.end()) break;
      seen.push_back(current);
      current = *now;
    }
    return current;
  };
  std::vector<std::string> path;
  std::string current = resolve(std::string(name));
  while (!current.empty() && current != "DIRECT" && current != "REJECT" && path.size() < 8 &&
         std::find(path.begin(), path.end(), current) == path.end()) {
    path.insert(path.begin(), current);
    const json::Value* proxy = context.proxies.find(current);
    const json::Value* dialer = proxy != nullptr ? member(*proxy, "dialer-proxy") : nullptr;
    if (!json::truthy(dialer)) break;
    current = resolve(text::py_str(*dialer));
  }
  return path;
}

}  // namespace tarvel::imports
