/*
 * Answers GET on a one-segment path with a fixed version object; another method gives 405, another
 * path length 404.
 */
#include "testcore/controller.h"

namespace tarvel::testcore {

HttpResponse handle_version(Core&, const HttpRequest& request) {
  if (request.method != "GET") return message_response(405, "Method Not Allowed");
  if (request.segments.size() != 1) return message_response(404, "Resource not found");
  return json_response(200, json::Object{{"meta", true}, {"version", "tarvel-testcore"}});
}

}  // namespace tarvel::testcore
