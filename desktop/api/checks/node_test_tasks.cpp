// The node-test lane: a node form tested before it is saved, and a chain tested hop by
// hop. Nothing is stored; failed outcomes are only recorded.
#include "desktop/api/checks/node_test_tasks.h"

#include <fmt/format.h>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/replies.h"
#include "desktop/api/editing/node_editing.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/checks/check_classification.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kUpstreamMissing = "所选上游节点不存在。";
constexpr std::string_view kUpstreamIsSelf = "测试上游不能选择节点自身。";
constexpr std::string_view kNodesInvalid = "节点配置无效。";

TaskResult refused(std::string text) { return std::unexpected(AppError::refused(std::move(text))); }

// Null stands for a member that is absent and for one that is not a string, so the callers treat
// the two alike. The pointer leads into payload.
const std::string* text_member(const json::Value& payload, std::string_view key) {
  const json::Value* value = payload.get(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// A missing table, a table that is not an object and an unknown name all end as null, so a caller
// needs one test.
const json::Value* node_named(const json::Value* nodes, const std::string& name) {
  return nodes != nullptr && nodes->is_object() ? nodes->get(name) : nullptr;
}

}  // namespace

TaskResult test_node_task(DesktopApi& api, const json::Value& payload) {
  // nodes, base and found point into this snapshot, so it has to stay in scope until the node has
  // been tested.
  auto snapshot = api.current_settings();
  const json::Value* nodes = snapshot->get("nodes");
  const std::string* original = text_member(payload, "original");
  const json::Value* base = original != nullptr ? node_named(nodes, *original) : nullptr;
  // An original that is missing or not in the settings is not refused: copy_from is looked at
  // next. Only a copy_from that names an absent node is an error; with neither, validate_node gets
  // a null base.
  if (base == nullptr) {
    const std::string* copy_from = text_member(payload, "copy_from");
    if (copy_from != nullptr && !copy_from->empty()) {
      base = node_named(nodes, *copy_from);
      if (base == nullptr) return refused(fmt::format("要复制的节点「{}」不存在。", *copy_from));
    }
  }
  auto node = validate_node(payload, base);
  if (!node) return std::unexpected(node.error());

  json::Value upstream;
  const std::string* via = text_member(payload, "test_via");
  if (via != nullptr && !via->empty()) {
    const json::Value* found = node_named(nodes, *via);
    if (found == nullptr) return refused(std::string(kUpstreamMissing));
    // An original "A" with test_via "A" ends here although A was found; a form without an original
    // has no name to compare.
    if (original != nullptr && *original == *via) return refused(std::string(kUpstreamIsSelf));
    upstream = *found;
  }
  std::string expected = payload_text(payload, "expected");

  // Reached after the form has been validated, so a bad form is answered with its own error even
  // when node_checks is unset.
  auto& checks = api.environment().node_checks;
  if (!checks) return refused(std::string(kUnknownAction));
  auto result = checks->test_node(*node, upstream, expected);
  if (!result) return result;
  checks::classify_check_result("check.node", *result);
  return result;
}

TaskResult test_chain_task(DesktopApi& api, const json::Value& payload) {
  auto snapshot = api.current_settings();
  const json::Value* nodes = snapshot->is_object() ? snapshot->get("nodes") : nullptr;
  if (nodes == nullptr || !nodes->is_object()) return refused(std::string(kNodesInvalid));
  const json::Value* chain = payload.get("chain");
  std::string expected = payload_text(payload, "expected");
  auto& checks = api.environment().node_checks;
  if (!checks) return refused(std::string(kUnknownAction));
  // A missing chain goes on as a default value, which leaves the judgement to test_chain.
  auto result = checks->test_chain(*nodes, chain != nullptr ? *chain : json::Value(), expected);
  if (!result) return result;
  // Hops are classified one by one; a result without a hops array is returned unclassified.
  if (const json::Value* hops = result->get("hops"); hops != nullptr && hops->is_array()) {
    for (const json::Value& hop : hops->as_array()) checks::classify_check_result("check.chain", hop);
  }
  return result;
}

}  // namespace tarvel::api
