#include <fmt/format.h>

#include "common/json/reader.h"
#include "testcore/controller.h"
#include "testcore/log.h"

namespace tarvel::testcore {
namespace {

std::optional<json::Value> body_object(const HttpRequest& request) {
  json::ReadOptions options;
  options.max_depth = 64;
  auto body = json::parse_json_text(request.body, options);
  if (!body || !body->is_object()) return std::nullopt;
  return std::move(*body);
}

// A whole new configuration in force: listeners rebound, the controller kept.
HttpResponse reload(Core& core, const HttpRequest& request) {
  auto body = body_object(request);
  const json::Value* payload = body ? body->get("payload") : nullptr;
  if (payload == nullptr || !payload->is_string() || payload->as_string().empty()) {
    return message_response(400, "Body invalid");
  }
  core.knobs.dump(payload->as_string());
  auto config = parse_config_text(payload->as_string(), core.runtime()->config.home);
  if (!config) {
    log_message(LogLevel::Error, "reload refused: " + config.error().message);
    return message_response(400, config.error().message);
  }
  bool tun = config->tun_enabled;
  std::string device = config->tun_device;
  core.apply(std::move(*config));
  core.tun.set(tun, device, core.knobs);
  log_message(LogLevel::Info, "configuration reloaded");
  return HttpResponse{204, {}};
}

// Members the core changes in place; the rest of the body is left alone.
HttpResponse patch(Core& core, const HttpRequest& request) {
  auto body = body_object(request);
  if (!body) return message_response(400, "Body invalid");
  auto rt = core.runtime();
  if (const auto* mode = body->get("mode"); mode != nullptr && mode->is_string()) {
    std::string m = mode->as_string();
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m != "rule" && m != "global" && m != "direct") return message_response(400, "Body invalid");
    rt->mode = mode_of(m);
  }
  if (const auto* level = body->get("log-level"); level != nullptr && level->is_string()) {
    auto parsed = parse_log_level(level->as_string());
    if (!parsed) return message_response(400, "Body invalid");
    set_log_level(*parsed);
  }
  if (const auto* tun = body->get("tun"); tun != nullptr && tun->is_object()) {
    if (const auto* enable = tun->get("enable"); enable != nullptr && enable->is_bool()) {
      std::string device = rt->config.tun_device;
      if (const auto* d = tun->get("device"); d != nullptr && d->is_string() && !d->as_string().empty()) device = d->as_string();
      core.tun.set(enable->as_bool(), device, core.knobs);
    }
  }
  return HttpResponse{204, {}};
}

}  // namespace

HttpResponse handle_configs(Core& core, const HttpRequest& request) {
  if (request.segments.size() != 1) return message_response(404, "Resource not found");
  if (request.method == "PUT") return reload(core, request);
  if (request.method == "PATCH") return patch(core, request);
  if (request.method != "GET") return message_response(405, "Method Not Allowed");
  auto rt = core.runtime();
  return json_response(200, json::Object{{"port", 0},
                                         {"socks-port", 0},
                                         {"mixed-port", 0},
                                         {"allow-lan", false},
                                         {"mode", std::string(mode_word(rt->mode.load()))},
                                         {"log-level", std::string(log_level_word(current_log_level()))},
                                         {"ipv6", false},
                                         {"tun", json::Object{{"enable", rt->config.tun_enabled}}}});
}

}  // namespace tarvel::testcore
