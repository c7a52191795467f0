/*
 * Answers a POST to a three-segment path ending in dns/flush by emptying the resolver; other paths
 * give 404, other methods 405.
 */
#include "testcore/controller.h"

namespace tarvel::testcore {

HttpResponse handle_cache(Core& core, const HttpRequest& request) {
  const auto& seg = request.segments;
  if (seg.size() != 3 || seg[1] != "dns" || seg[2] != "flush") return message_response(404, "Resource not found");
  if (request.method != "POST") return message_response(405, "Method Not Allowed");
  core.runtime()->outbounds.resolver().flush();
  return HttpResponse{204, {}};
}

}  // namespace tarvel::testcore
