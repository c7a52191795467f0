#include <fmt/format.h>

#include "testcore/controller.h"
#include "testcore/log.h"

namespace tarvel::testcore {

HttpResponse handle_providers(Core& core, const HttpRequest& request) {
  const auto& seg = request.segments;
  if (seg.size() != 3 || seg[1] != "proxies") return message_response(404, "Resource not found");
  auto rt = core.runtime();
  if (!rt->outbounds.has_provider(seg[2])) return message_response(404, "Resource not found");
  if (request.method == "GET") {
    json::Array proxies;
    for (const auto& name : rt->outbounds.provider_proxies(seg[2])) proxies.push_back(rt->outbounds.info(name));
    return json_response(200, json::Object{{"name", seg[2]}, {"type", "Proxy"}, {"vehicleType", "File"},
                                           {"proxies", std::move(proxies)}});
  }
  if (request.method != "PUT") return message_response(405, "Method Not Allowed");
  if (auto r = rt->outbounds.reload_provider(seg[2]); !r) {
    log_message(LogLevel::Error, fmt::format("proxy provider {} update failed: {}", seg[2], r.error()));
    return message_response(503, r.error());
  }
  return HttpResponse{204, {}};
}

}  // namespace tarvel::testcore
