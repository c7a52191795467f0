#include "testcore/controller.h"

namespace tarvel::testcore {

HttpResponse handle_connections(Core& core, const HttpRequest& request) {
  const auto& seg = request.segments;
  if (seg.size() == 1 && request.method == "GET") return json_response(200, core.tracker.snapshot());
  if (seg.size() == 1 && request.method == "DELETE") {
    core.tracker.cut_all();
    return HttpResponse{204, {}};
  }
  if (seg.size() == 2 && request.method == "DELETE") {
    if (!core.tracker.cut(seg[1])) return message_response(404, "Resource not found");
    return HttpResponse{204, {}};
  }
  if (seg.size() <= 2) return message_response(405, "Method Not Allowed");
  return message_response(404, "Resource not found");
}

}  // namespace tarvel::testcore
