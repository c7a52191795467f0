#include "desktop/api/door/query_actions.h"

#include "desktop/api/browser/client_install_handler.h"
#include "desktop/api/browser/local_client_helpers.h"
#include "desktop/api/checks/exit_checks.h"
#include "desktop/api/checks/exit_stability_start.h"
#include "desktop/api/checks/node_test_queries.h"
#include "desktop/api/checks/trace_queries.h"
#include "desktop/api/import/cloud_status.h"
#include "desktop/api/routes/connection_queries.h"
#include "desktop/api/snapshot/ui_preferences.h"
#include "desktop/api/system/log_queries.h"

namespace tarvel::api {

using Result = std::expected<json::Value, settings::AppError>;

std::optional<Result> run_answer_query(DesktopApi& api, std::string_view name, const json::Value& payload) {
  if (name == "logs") return logs(api, payload);
  if (name == "route_probe") return route_probe(api, payload);
  if (name == "network_trace") return network_trace(api, payload);
  if (name == "local_claude_open") return local_claude_open(api, payload);
  if (name == "cloud_status") return cloud_status_query(api, payload);
  if (name == "connections") return connections(api, payload);
  if (name == "close_connections") return close_connections(api, payload);
  if (name == "start_node_tests") return start_node_tests(api, payload);
  if (name == "cancel_node_tests") return cancel_node_tests(api);
  if (name == "cancel_exit_stability") return cancel_exit_stability(api);
  if (name == "cancel_client_download") return cancel_client_download(api);
  if (name == "route_exit_details") return route_exit_details(api, payload);
  if (name == "save_ui_preferences") return save_ui_preferences(api, payload);
  return std::nullopt;
}

}  // namespace tarvel::api
