#include "testcore/controller.h"

namespace tarvel::testcore {

HttpResponse handle_configs(Core& core, const HttpRequest& request) {
  if (request.segments.size() != 1) return message_response(404, "Resource not found");
  if (request.method != "GET") return message_response(405, "Method Not Allowed");
  const Config& cfg = core.config;
  return json_response(200, json::Object{{"port", 0},
                                         {"socks-port", 0},
                                         {"mixed-port", 0},
                                         {"allow-lan", false},
                                         {"mode", cfg.mode},
                                         {"log-level", std::string(log_level_word(cfg.log_level))},
                                         {"ipv6", false}});
}

}  // namespace tarvel::testcore
