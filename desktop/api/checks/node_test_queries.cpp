/*
 * Checks a latency test request against the current settings before passing it to the action
 * handlers, and raises the cancel flag on request.
 */
#include "desktop/api/checks/node_test_queries.h"

#include <string>
#include <string_view>

#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kPickNodes = "请选择需要测速的节点。";
constexpr std::string_view kNodesInvalid = "节点配置无效。";

TaskResult refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

}  // namespace

TaskResult start_node_tests(DesktopApi& api, const json::Value& payload) {
  // Holding the snapshot keeps `nodes` valid through the call, even if a commit replaces the
  // current settings.
  auto settings = api.current_settings();
  const json::Value* names = payload.get("names");
  if (names == nullptr || !names->is_array()) return refused(kPickNodes);
  const json::Value* nodes = settings->get("nodes");
  if (nodes == nullptr || !nodes->is_object()) return refused(kNodesInvalid);
  auto value = api.action_handlers().start_node_tests(api, *nodes, *names);
  if (!value) return value;
  return ok_reply(std::move(*value));
}

TaskResult cancel_node_tests(DesktopApi& api) {
  // Does not wait for the test to end, and the answer is ok whether or not one is running.
  api.node_tests->cancel.store(true);
  return json::Object{{"ok", true}};
}

}  // namespace tarvel::api
