/*
 * Imports pasted text or a chosen file, either as a network template or as a list of nodes. The
 * content is tried as a template first and goes to the node parser only if it is not one. Both
 * ways edit a copy of the current settings and hand it to verify_and_commit, so an error before
 * that leaves the settings as they were. The operation slot is held from before the settings are
 * copied until after the commit. The node dialog passes a target group and accepts nodes only.
 */
#include "desktop/api/import/node_import.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "common/yaml/reader.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/import/clash_import.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/editing/node_editing.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/import/clash_file.h"
#include "desktop/import/network_template.h"
#include "desktop/import/py_text.h"
#include "desktop/import/subscription_content.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::api {

using settings::AppError;
using Result = std::expected<json::Value, AppError>;

namespace {

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

// The slot for the edit and the commit, given back on every way out.
class ImportSlot {
 public:
  // Takes nothing yet, because a constructor could not return the refusal that take can give.
  explicit ImportSlot(DesktopApi& api) : api_(api) {}
  // A copy would end the same operation a second time.
  ImportSlot(const ImportSlot&) = delete;
  ImportSlot& operator=(const ImportSlot&) = delete;
  ~ImportSlot() {
    // The guard exists only after a successful take, so a refused one ends nothing.
    if (guard_) end_operation(api_, std::move(*guard_));
  }
  std::expected<void, AppError> take() {
    auto guard = begin_operation(api_, "import_yaml");
    if (!guard) return std::unexpected(guard.error());
    guard_ = std::move(*guard);
    return {};
  }

 private:
  DesktopApi& api_;
  std::optional<settings::OperationGuard> guard_;
};

// The loaded document when the content is a network template; YAML that does not read
// as one is left to the node parser, except where the reader's own limits stopped it.
std::expected<std::optional<json::Value>, AppError> as_template(std::string_view content) {
  // Not an error: the bytes may still be something the node parser reads.
  if (!text::is_valid_utf8(content)) return std::nullopt;
  // Repeated marks are removed too. Only this local view is shortened; the node parser later
  // receives the content with its marks.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  auto root = yaml::yaml_load(content);
  if (!root) {
    if (root.error().code == yaml::YamlErrorCode::action_refused) return std::unexpected(imports::yaml_app_error(root.error()));
    return std::nullopt;
  }
  // This key alone tells a template from other YAML. A null value counts as absent, so such a
  // document goes on to the node parser.
  const json::Value* version = root->get("tarvel-template");
  if (version == nullptr || version->is_null()) return std::nullopt;
  return std::move(*root);
}

Result import_template(DesktopApi& api, const json::Value& document) {
  // Taken before the settings are copied, so the copy, the merge and the commit fall within one
  // operation.
  ImportSlot slot(api);
  if (auto taken = slot.take(); !taken) return std::unexpected(taken.error());
  json::Value copy = *api.current_settings();
  auto merged = imports::import_network_template(copy, document);
  if (!merged) return std::unexpected(merged.error());
  // Has to come before the check and the commit, so that both see the profile in step with the
  // merged settings.
  settings::sync_active_profile(merged->settings);
  // Run only as a check: the generated configuration is dropped, and a failure stops the import
  // before the commit.
  if (auto checked = api.generate_core_config(merged->settings, false); !checked) return std::unexpected(checked.error());
  // The message is left empty because the final text is set below, once the commit has succeeded.
  if (auto committed = verify_and_commit(api, std::move(merged->settings), ""); !committed) {
    return std::unexpected(committed.error());
  }
  std::string detail = std::move(merged->summary);
  if (const json::Value* bindings = document.get("bindings"); bindings != nullptr && bindings->truthy()) {
    detail += kBindingsNeedTun;
  }
  set_status_message(api, detail);
  return json::Object{{"detail", std::move(detail)}};
}

// Where the node dialog puts the nodes: the group's id as text, trimmed, and the role when
// the dialog gave one as text.
struct ImportTarget {
  std::string group_id;
  std::optional<std::string> role;
};

// A missing group id becomes the empty string. A role that is not text is left unset, which
// import_nodes passes on as an empty role.
ImportTarget read_import_target(const json::Value& target) {
  ImportTarget out;
  const json::Value* given_group = target.get("group_id");
  out.group_id = imports::py_strip(given_group != nullptr ? text::py_str_or_json(*given_group) : std::string());
  const json::Value* given_role = target.get("role");
  if (given_role != nullptr && given_role->is_string()) out.role = given_role->as_string();
  return out;
}

// The group's name for the message: its `name` as text, none when no group has the id.
std::optional<std::string> group_name(const json::Value& settings, const std::string& group_id) {
  const json::Value* groups = settings.get("resource_groups");
  if (groups == nullptr || !groups->is_array()) return std::nullopt;
  for (const json::Value& group : groups->as_array()) {
    const json::Value* id = group.get("id");
    if (id == nullptr || !id->is_string() || id->as_string() != group_id) continue;
    const json::Value* name = group.get("name");
    // A group without a name is shown as "None"; returning nothing is kept for an id that no group
    // has, and then the message leaves the group out.
    return name != nullptr ? text::py_str_or_json(*name) : std::string("None");
  }
  return std::nullopt;
}

}  // namespace

// Takes no slot itself, so the caller must hold one, as import_yaml does. One refused node
// abandons the whole import, since the nodes are added to a copy that is then dropped.
Result import_nodes(DesktopApi& api, const imports::ParsedNodes& parsed, const json::Value& target) {
  if (parsed.nodes.empty()) return refused(kNoNodesRecognised);
  json::Value copy = *api.current_settings();
  ImportTarget wanted = read_import_target(target);
  const std::string& group_id = wanted.group_id;
  auto group_role = find_resource_group(copy, group_id, wanted.role.value_or(std::string()));
  if (!group_role) return std::unexpected(group_role.error());
  std::optional<std::string> group = group_name(copy, group_id);

  // Points into the copy, so the copy must not be replaced or moved before the loop is done.
  json::Value* nodes = copy.get("nodes");
  if (nodes == nullptr || !nodes->is_object()) return std::unexpected(settings::missing_key_error("nodes"));
  std::optional<std::string> first;
  for (const auto& [own_name, options] : parsed.nodes) {
    std::string name = own_name;
    // Names taken by stored nodes and by earlier nodes of this import both count. If "A" and "A
    // (2)" exist, a new "A" becomes "A (3)"; the suffix is built from the original name each time,
    // so suffixes do not pile up.
    for (int k = 2; nodes->as_object().contains(name); ++k) name = fmt::format("{} ({})", own_name, k);
    json::Value node = options;
    json::Array roles;
    // Nodes placed in a group with another role get an empty list.
    if (*group_role == "exit" || *group_role == "front") roles.emplace_back(*group_role);
    json::Object meta{{"roles", std::move(roles)}, {"expected", ""}, {"group_id", group_id}};
    // Options that are not an object are replaced by one holding only the metadata.
    if (json::Object* members = node.if_object()) {
      members->set("_tarvel", std::move(meta));
    } else {
      node = json::Object{{"_tarvel", std::move(meta)}};
    }
    // Added before the exit check, which is given the copy and so sees the new node in it.
    nodes->as_object().push_back(name, std::move(node));
    if (*group_role == "exit") {
      if (auto allowed = check_exit_not_excluded(api, name, copy); !allowed) return std::unexpected(allowed.error());
    }
    // Keeps the name after renaming, so the reply points to the node as stored. The empty-list
    // refusal at the top guarantees that it is set when dereferenced at the end.
    if (!first) first = name;
  }
  std::string message = group ? fmt::format("已导入 {} 个节点到「{}」", parsed.nodes.size(), *group)
                              : fmt::format("已导入 {} 个节点", parsed.nodes.size());
  if (parsed.unsupported > 0) message += fmt::format("，{} 条无法识别", parsed.unsupported);
  message += "。";
  if (auto committed = verify_and_commit(api, std::move(copy), message); !committed) {
    return std::unexpected(committed.error());
  }
  return json::Object{{"first_node", std::move(*first)}};
}

Result import_yaml(DesktopApi& api, const json::Value& payload) {
  const json::Value* given_text = payload.get("text");
  const json::Value* target = payload.get("target");
  // A target of another type is treated as absent, which makes this a general import, not one from
  // the node dialog.
  if (target != nullptr && !target->is_object()) target = nullptr;
  // Text of blanks alone counts as none and leads to the file picker. Stripping serves only this
  // test; the content keeps its blanks.
  bool has_text = given_text != nullptr && given_text->is_string() && !imports::py_strip(given_text->as_string()).empty();

  std::string content;
  if (has_text) {
    // The limit counts bytes, not characters, and content of exactly the limit is accepted.
    if (given_text->as_string().size() > kImportTextLimit) return refused(kImportTooLarge);
    content = given_text->as_string();
  } else {
    // The node dialog works from pasted text, so it gets a refusal here and no file picker.
    if (target != nullptr) return refused(kPasteSomething);
    auto host = api.event_emitter();
    if (!host) return refused(settings::window_not_ready);
    settings::FileDialogRequest options;
    options.filters = {settings::FileDialogFilter{"配置文件", {"yaml", "yml", "txt"}, {}}};
    auto path = host->open_file_dialog(options);
    if (!path) return json::Object{{"cancelled", true}};
    auto bytes = imports::read_file_capped(*path);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > kImportTextLimit) return refused(kImportTooLarge);
    content = std::move(*bytes);
  }

  // Three outcomes: an error ends the import, an empty optional means the content is not a
  // template, and a value is the loaded template.
  auto document = as_template(content);
  if (!document) return std::unexpected(document.error());
  if (*document) {
    if (target != nullptr) return refused(kTemplateInNodeDialog);
    return import_template(api, **document);
  }

  auto parsed = imports::parse_subscription_content(content);
  if (!parsed) return refused(parsed.error());
  // Taken only after parsing, so unreadable content is refused without occupying the slot, and
  // only past the template branch, which takes its own. It lives until the function returns and so
  // covers either commit below.
  ImportSlot slot(api);
  if (auto taken = slot.take(); !taken) return std::unexpected(taken.error());
  if (target != nullptr) return import_nodes(api, *parsed, *target);
  return commit_imported_nodes(api, *parsed);
}

ActionHandlers::Result ActionHandlers::import_yaml(DesktopApi& api, const json::Value& payload) {
  // Without the qualification the name would find this member, and the call would recurse without
  // end.
  return api::import_yaml(api, payload);
}

}  // namespace tarvel::api
