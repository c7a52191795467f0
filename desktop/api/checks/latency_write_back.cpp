/*
 * Compares node definitions and stores latency results in the settings as they stand after the
 * test. Results are matched by node name, and same_node_definition drops those whose node was
 * edited in the meantime. The operation slot is held across copy, edit and commit, so another
 * holder of the slot cannot slip a change in between.
 */
#include "desktop/api/checks/latency_write_back.h"

#include <mutex>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"

namespace tarvel::api {

namespace {

std::size_t members_without_bookkeeping(const json::Object& node) {
  return node.size() - (node.contains("_tarvel") ? 1 : 0);
}

}  // namespace

bool same_node_definition(const json::Value& a, const json::Value& b) {
  if (!a.is_object() || !b.is_object()) return false;
  const json::Object& left = a.as_object();
  const json::Object& right = b.as_object();
  // Equal counts make the one-way search below enough, since the other side cannot then hold an
  // extra member. Order plays no part: type, port equals port, `_tarvel`, type.
  if (members_without_bookkeeping(left) != members_without_bookkeeping(right)) return false;
  for (const json::Member& member : left) {
    if (member.key == "_tarvel") continue;
    const json::Value* other = right.find(member.key);
    if (other == nullptr || !(*other == member.value)) return false;
  }
  return true;
}

std::expected<void, settings::AppError> write_measured_latency(DesktopApi& api, const json::Object& nodes,
                                                               const json::Object& results) {
  WaitedOperationSlot held(api.operation_slot);

  json::Value copy = *api.current_settings();
  json::Value* current = copy.get("nodes");
  if (current == nullptr || !current->is_object()) return {};
  bool changed = false;
  for (const json::Member& entry : results) {
    json::Value* node = current->as_object().find(entry.key);
    const json::Value* tested = nodes.find(entry.key);
    if (node == nullptr || tested == nullptr || !same_node_definition(*node, *tested)) continue;
    const json::Value* connection = entry.value.get("connection");
    const json::Value* latency = entry.value.get("latency");
    json::Value measured;
    // Stays null unless the connection is ok and a latency is present.
    if (connection != nullptr && *connection == json::Value("ok") && latency != nullptr) measured = *latency;
    json::Object& members = node->as_object();
    json::Value* bookkeeping = members.find("_tarvel");
    if (bookkeeping != nullptr && !bookkeeping->is_object()) {
      // Not ours to replace: the node keeps it as it is.
      log::warning("tarvel.desktop", "节点 " + entry.key + " 的 _tarvel 不是对象，未写入测速结果。");
      continue;
    }
    const json::Value* old = bookkeeping == nullptr ? nullptr : bookkeeping->get("measured_latency");
    // A missing value equals null: a failed test writes nothing to a node without a measurement,
    // but replaces a stored 9 with null.
    if ((old == nullptr ? json::Value() : *old) == measured) continue;
    // Created only once there is a value to write, so an unchanged node gains no empty `_tarvel`.
    if (bookkeeping == nullptr) bookkeeping = &members.set("_tarvel", json::Object{});
    bookkeeping->as_object().set("measured_latency", std::move(measured));
    changed = true;
  }
  if (!changed) return {};
  return api.commit_settings(std::move(copy), false, false);
}

}  // namespace tarvel::api
