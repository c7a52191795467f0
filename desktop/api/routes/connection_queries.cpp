#include "desktop/api/routes/connection_queries.h"

#include <string>
#include <string_view>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/core/connections.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kCoreStopped = "链路未运行。";

}  // namespace

TaskResult connections(DesktopApi& api, const json::Value& payload) {
  auto settings = locked_settings(api);
  auto endpoint = api.backend().core_running() ? api.backend().controller_endpoint() : std::nullopt;
  if (!endpoint) {
    return ok_reply(json::Object{{"running", false},
                                 {"total", 0},
                                 {"matched", 0},
                                 {"connections", json::Array{}},
                                 {"upload_total", 0},
                                 {"download_total", 0}});
  }
  auto request = api.backend().last_start_request();
  const json::Value& labels = request && request->truthy() ? *request : *settings;
  auto reading = core::fetch_core_connections(*endpoint, 1.0);
  if (!reading) return framed_reply(std::unexpected(reading.error()));
  return ok_reply(core::inspect_connections(*reading->reply, labels, text_view_member(payload, "route"),
                                            text_view_member(payload, "service"), text_view_member(payload, "query")));
}

TaskResult close_connections(DesktopApi& api, const json::Value& payload) {
  locked_settings(api);
  auto endpoint = api.backend().core_running() ? api.backend().controller_endpoint() : std::nullopt;
  if (!endpoint) return failure_reply(std::string(kCoreStopped));
  auto closed = core::close_core_connection(*endpoint, text_view_member(payload, "id"));
  if (!closed) return framed_reply(std::unexpected(closed.error()));
  return ok_reply(nullptr);
}

}  // namespace tarvel::api
