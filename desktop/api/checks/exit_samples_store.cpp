/*
 * Merges a run's verdicts into a copy of the current settings, node by node, and hands the copy to
 * commit_settings if a bookkeeping member was written. The loop follows the source's entries as
 * they stand now, takes the verdict from `results` and compares the current definition with the
 * sampled one in `nodes`. The operation slot is held from the copy to the commit, so another
 * holder of the slot cannot change the settings in between. An error on one node returns before
 * the commit, so none of the verdicts are saved.
 */
#include "desktop/api/checks/exit_samples_store.h"

#include <mutex>

#include <fmt/format.h>
#include <utility>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/snapshot/free_nodes.h"
#include "desktop/api/checks/latency_write_back.h"
#include "desktop/api/state/operation_slot.h"

namespace tarvel::api {

namespace {

// Removing a bookkeeping member moves its last member into the freed place.
bool swap_remove(json::Object& members, std::string_view key) {
  auto& list = members.members();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].key != key) continue;
    // Removing a from a, b, c leaves c, b. The last member is just popped, which avoids moving it
    // onto itself.
    if (i + 1 != list.size()) list[i] = std::move(list.back());
    list.pop_back();
    return true;
  }
  return false;
}

// Writing a member into a null bookkeeping makes it an object; anything else is not ours.
std::expected<json::Object*, settings::AppError> bookkeeping_of(json::Value& bookkeeping, const std::string& name) {
  if (bookkeeping.is_null()) bookkeeping = json::Object{};
  if (!bookkeeping.is_object()) {
    return std::unexpected(settings::AppError::internal(fmt::format("节点 {} 的 _tarvel 不是对象", name)));
  }
  return &bookkeeping.as_object();
}

}  // namespace

std::expected<void, settings::AppError> store_exit_samples(DesktopApi& api, const json::Value& source,
                                                           const json::Object& nodes, const json::Object& results) {
  WaitedOperationSlot held(api.operation_slot);

  json::Value copy = *api.current_settings();
  auto entries = resolve_source_nodes(copy, source);
  // A source that no longer resolves is a success with nothing to save.
  if (!entries) return {};
  json::Value* current = copy.get("nodes");
  bool changed = false;
  for (const json::Member& entry : *entries) {
    if (!entry.value.is_string()) continue;
    const std::string& name = entry.value.as_string();
    const json::Value* record = results.find(name);
    const json::Value* status = record == nullptr ? nullptr : record->get("status");
    if (status == nullptr || !status->is_string()) continue;
    const std::string& verdict = status->as_string();
    // Other statuses, such as pending, leave the earlier bookkeeping untouched.
    if (verdict != "stable" && verdict != "changed" && verdict != "incomplete") continue;
    json::Value* node = current != nullptr && current->is_object() ? current->as_object().find(name) : nullptr;
    const json::Value* sampled = nodes.find(name);
    // A node deleted or edited since the sampling is skipped, because the verdict belongs to its
    // old definition.
    if (node == nullptr || sampled == nullptr || !same_node_definition(*node, *sampled)) continue;

    json::Object& members = node->as_object();
    json::Value* bookkeeping = members.find("_tarvel");
    if (bookkeeping == nullptr) bookkeeping = &members.push_back("_tarvel", json::Value());

    json::Value address;
    bool needs_update = false;
    if (verdict == "stable") {
      const json::Value* ips = record->get("ips");
      // An empty list leaves the address null, which equals a missing stored exit, so no exit is
      // written unless the changed flag is set.
      if (ips != nullptr && ips->is_array() && !ips->as_array().empty()) address = ips->as_array()[0];
      const json::Value* changed_flag = bookkeeping->get("exit_ip_changed");
      const json::Value* stored = bookkeeping->get("sampled_exit_ip");
      // A true `exit_ip_changed` forces the update even for the address already stored, because
      // the flag has to go.
      needs_update = json::truthy(changed_flag) || !((stored == nullptr ? json::Value() : *stored) == address);
    }

    bool wanted = verdict == "incomplete";
    const json::Value* incomplete = bookkeeping->get("exit_sample_incomplete");
    bool present = incomplete != nullptr && !incomplete->is_null();
    // Absent and null both count as unset. A stable or changed verdict therefore turns true into
    // false, but adds no false to a node that has no flag.
    if ((present && incomplete->truthy() != wanted) || (!present && wanted)) {
      auto members_of = bookkeeping_of(*bookkeeping, name);
      if (!members_of) return std::unexpected(members_of.error());
      (*members_of)->set("exit_sample_incomplete", wanted);
      changed = true;
    }
    // A changed verdict replaces the stored exit with the flag, a stable one does the reverse, and
    // an incomplete one touches neither.
    if (verdict == "changed") {
      auto members_of = bookkeeping_of(*bookkeeping, name);
      if (!members_of) return std::unexpected(members_of.error());
      (*members_of)->set("exit_ip_changed", true);
      // Follows the set, so that a newly appended flag is last and moves into the freed place.
      swap_remove(**members_of, "sampled_exit_ip");
      changed = true;
    } else if (verdict == "stable" && needs_update) {
      auto members_of = bookkeeping_of(*bookkeeping, name);
      if (!members_of) return std::unexpected(members_of.error());
      (*members_of)->set("sampled_exit_ip", address);
      swap_remove(**members_of, "exit_ip_changed");
      changed = true;
    }
  }
  // Without this return an unchanged result would still raise the config revision.
  if (!changed) return {};
  return api.commit_settings(std::move(copy), false, false);
}

}  // namespace tarvel::api
