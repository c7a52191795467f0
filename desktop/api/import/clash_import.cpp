/*
 * Brings nodes from a local Clash Verge folder, or from already parsed nodes, into the settings.
 * The remote profiles are tried first, each becoming a subscription; if none qualifies, the nodes
 * of the main configuration file are added as plain nodes. All changes are made on a copy that
 * reaches verify_and_commit once, at the end, so an error in one profile discards the earlier ones
 * too. Files are read locally: a profile's URL identifies and names its subscription, while its
 * nodes come from the cached file.
 */
#include "desktop/api/import/clash_import.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/sys/clock.h"
#include "common/yaml/reader.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/import/clash_conversions.h"
#include "desktop/import/clash_file.h"
#include "desktop/import/clash_verge_config.h"
#include "desktop/import/clash_yaml.h"
#include "desktop/import/node_state.h"
#include "desktop/import/subscription_merge.h"
#include "desktop/import/subscription_usage.h"
#include "desktop/import/url_split.h"
#include "desktop/settings/subscriptions.h"

namespace tarvel::api {

using settings::AppError;
namespace fs = std::filesystem;

namespace {

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

// Every component of `folder` leads `path`.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Compares whole components, because a text prefix would accept "/a/profiles-old/x" as lying in
  // "/a/profiles". Empty components, such as the one a trailing slash leaves, are skipped. A path
  // equal to the folder counts as inside.
  auto at = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;
    while (at != path.end() && at->empty()) ++at;
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// Inside by its components, and still inside once links are followed: a link in the
// profiles folder could otherwise bring in any file on the machine.
bool profile_file_inside(const fs::path& file, const fs::path& folder) {
  if (!lies_inside(file, folder)) return false;
  std::error_code error;
  // Both sides are resolved. If the folder itself is reached through a link, a resolved file would
  // not match the unresolved folder. A path that cannot be resolved counts as outside.
  fs::path resolved_file = fs::weakly_canonical(file, error);
  if (error) return false;
  fs::path resolved_folder = fs::weakly_canonical(folder, error);
  if (error) return false;
  return lies_inside(resolved_file, resolved_folder);
}

bool is_file(const fs::path& path) {
  std::error_code error;
  // Anything that exists and is not a directory is accepted, not just regular files.
  return fs::exists(path, error) && !fs::is_directory(path, error);
}

// Null both for a missing member and for one that is not a string.
const std::string* text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr ? member->if_string() : nullptr;
}

// A stored node that holds the imported one: equal without its `_tarvel`, or equal to it
// without the resolver hint that only the import added.
bool holds_node(const json::Value& stored, const json::Value& node) {
  // `_tarvel` is taken off the stored side before comparing, so a node with local metadata still
  // equals its imported form.
  json::Value plain = stored.is_object() ? json::Value(imports::object_without_keys(stored.as_object(), {"_tarvel"}))
                                         : stored;
  if (plain == node) return true;
  // The hint may be ignored only if the stored node has none. If both sides have one, they had to
  // be equal in the comparison above.
  if (!stored.is_object() || stored.as_object().contains("x-tarvel-resolvers")) return false;
  if (!node.is_object() || !node.as_object().contains("x-tarvel-resolvers")) return false;
  return plain == json::Value(imports::object_without_keys(node.as_object(), {"x-tarvel-resolvers"}));
}

// Local nodes that equal the profile's cached ones become the subscription's, under their
// own keys, so that the merge updates them in place instead of adding copies.
std::expected<void, AppError> adopt_local_nodes(json::Value& copy, std::size_t index, const json::Object& nodes) {
  // Starts with the keys that any subscription already lists and grows with each adoption, so one
  // stored node cannot be claimed twice. If the profile calls a node "HK" and an unowned local
  // node "Mine" equals it, the mapping gains "HK" -> "Mine" and the node keeps its key.
  std::set<std::string> owned = settings::subscription_node_names(copy);
  json::Value& element = copy.get("subscriptions")->as_array()[index];
  const json::Value* present = element.get("nodes");
  json::Object mapping = present != nullptr && present->is_object() ? present->as_object() : json::Object{};
  for (const auto& [name, node] : nodes) {
    // Names the subscription has already mapped keep their stored node.
    if (mapping.contains(name)) continue;
    const json::Value* stored_nodes = copy.get("nodes");
    if (stored_nodes == nullptr || !stored_nodes->is_object()) return std::unexpected(settings::missing_key_error("nodes"));
    for (const auto& [key, stored] : stored_nodes->as_object()) {
      if (owned.contains(key) || !holds_node(stored, node)) continue;
      mapping.set(name, key);
      owned.insert(key);
      break;
    }
  }
  // Written back once, after the loop, since `mapping` is a separate object.
  element.as_object().set("nodes", std::move(mapping));
  return {};
}

// `url` and `file` must be present as strings: text_member is dereferenced without a test, and
// import_profiles checks both beforehand. The subscription has to exist before local nodes can be
// adopted, and adoption has to come before refresh_subscription, which does the merge.
std::expected<void, AppError> import_profile(json::Value& copy, const json::Value& profile,
                                             const fs::path& profiles_folder) {
  const std::string& url = *text_member(profile, "url");
  // Joining an absolute `file` replaces the folder altogether, and ".." can climb out of it, so
  // the result is checked before anything is read.
  fs::path file = absolute_normalized_path(profiles_folder / *text_member(profile, "file"));
  if (!profile_file_inside(file, profiles_folder)) return refused(kBadProfilePath);
  if (!is_file(file)) return refused(kProfileCacheMissing);
  auto nodes = imports::import_clash_file(file);
  if (!nodes) return std::unexpected(nodes.error());
  auto index = imports::ensure_subscription_for_url(copy, url);
  if (!index) return std::unexpected(index.error());
  if (auto adopted = adopt_local_nodes(copy, *index, nodes->nodes); !adopted) return adopted;
  auto merged = imports::refresh_subscription(copy, url, nodes->nodes, nodes->unsupported);
  if (!merged) return std::unexpected(merged.error());
  settings::Subscription& record = merged->record;

  const json::Value* name = profile.get("name");
  // Without a usable name, the subscription takes the text that validate_subscription_url returns
  // for its URL. A name that is truthy but not a string is kept raw.
  if (json::truthy(name)) {
    record.name = name->is_string() ? settings::Field<std::string>::typed(name->as_string())
                                    : settings::Field<std::string>::raw(*name);
  } else {
    auto host = imports::validate_subscription_url(url);
    if (!host) return refused(host.error());
    record.name = settings::Field<std::string>::typed(std::move(*host));
  }
  const json::Value* extra = profile.get("extra");
  static const json::Object* no_figures = new json::Object();
  // An `extra` that is missing or not an object is treated as having no members, so the userinfo
  // parser gets an empty text.
  const json::Object& figures = json::truthy(extra) && extra->is_object() ? extra->as_object() : *no_figures;
  record.usage = read_usage_field(imports::parse_subscription_userinfo(userinfo_text_from_extra(figures)));
  if (const json::Value* updated = profile.get("updated")) {
    // A time that cannot be converted leaves the value from the merge in place.
    if (auto text = profile_update_time(*updated)) record.updated = settings::Field<std::string>::typed(std::move(*text));
  }
  // `record` belongs to the merge result, not to `copy`, so the edits above take effect only
  // through this write.
  copy.get("subscriptions")->as_array()[merged->index] = settings::subscription_to_value(record);
  return {};
}

// The remote profiles of the index, each with its cached node file; how many there were.
std::expected<std::size_t, AppError> import_profiles(json::Value& copy, const fs::path& folder) {
  fs::path index_path = folder / "profiles.yaml";
  // Zero is not an error: it tells import_clash to fall back to the main configuration file.
  // `copy` is still untouched then, as import_profile alone changes it.
  if (!is_file(index_path)) return 0;
  auto bytes = imports::read_file_capped(index_path);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked before parsing, so an index over the limit never reaches the YAML reader.
  if (bytes->size() > imports::kClashFileLimit) return refused(kProfileIndexTooLarge);
  auto index = yaml::yaml_load(*bytes);
  if (!index) return std::unexpected(imports::yaml_app_error(index.error()));
  fs::path profiles_folder = absolute_normalized_path(folder / "profiles");
  const json::Value* items = index->is_object() ? index->get("items") : nullptr;
  if (items == nullptr || !items->is_array()) return 0;
  std::size_t imported = 0;
  for (const json::Value& profile : items->as_array()) {
    if (!profile.is_object()) continue;
    const std::string* type = text_member(profile, "type");
    if (type == nullptr || *type != "remote") continue;
    const json::Value* url = profile.get("url");
    const json::Value* file = profile.get("file");
    // Entries that do not qualify are skipped and not counted, whereas a failure inside a
    // qualifying profile ends the whole import.
    if (!json::truthy(url) || !json::truthy(file) || !url->is_string() || !file->is_string()) continue;
    if (auto done = import_profile(copy, profile, profiles_folder); !done) return std::unexpected(done.error());
    ++imported;
  }
  return imported;
}

}  // namespace

// Accepts a bool or a number as Unix seconds; other types give no time. Values beyond the signed
// 64-bit range are held at its ends, and utc_from_unix may still reject the result.
std::optional<std::string> profile_update_time(const json::Value& updated) {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  if (updated.is_bool()) {
    seconds = updated.as_bool() ? 1 : 0;
  } else if (updated.is_i64()) {
    seconds = updated.as_i64();
  } else if (updated.is_u64()) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Capped before the cast, which would otherwise turn a large unsigned value into a negative
    // time.
    seconds = static_cast<std::int64_t>(std::min(updated.as_u64(), kMax));
  } else if (updated.is_double()) {
    double t = updated.as_double();
    // No time at all: the merge's time stays.
    if (std::isnan(t)) return std::nullopt;
    {
      // Rounding down keeps the fraction non-negative for times before the epoch: -1.5 gives -2
      // seconds and 500,000,000 nanoseconds. Casting a double outside the range would be
      // undefined, hence the limits below.
      double whole = std::floor(t);
      // 2^63 as a double: the first value past the signed range.
      constexpr double kLimit = 9223372036854775808.0;
      if (whole >= kLimit) {
        seconds = std::numeric_limits<std::int64_t>::max();
      } else if (whole < -kLimit) {
        seconds = std::numeric_limits<std::int64_t>::min();
      } else {
        seconds = static_cast<std::int64_t>(whole);
      }
      double fraction = std::round((t - whole) * 1e9);
      // Rounding can reach a full 1,000,000,000 for a fraction just under one second, so it is
      // capped at 999,999,999. For an infinite time the difference is NaN, and the nanoseconds
      // stay 0.
      if (std::isfinite(fraction)) nanoseconds = static_cast<std::uint32_t>(std::clamp(fraction, 0.0, 999'999'999.0));
    }
  } else {
    return std::nullopt;
  }
  auto instant = sys::utc_from_unix(seconds, nanoseconds);
  if (!instant) return std::nullopt;
  return sys::format_zoned_time(sys::to_zoned_time(*instant), "%Y-%m-%dT%H:%M:%S%:z");
}

std::expected<json::Value, AppError> commit_imported_nodes(DesktopApi& api, const imports::ParsedNodes& imported) {
  json::Value copy = *api.current_settings();
  if (!copy.is_object()) return std::unexpected(settings::missing_key_error("nodes"));
  json::Value* nodes = copy.get("nodes");
  // A missing `nodes` is created, but one of another type is an error, so existing data is not
  // overwritten.
  if (nodes == nullptr) nodes = &copy.as_object().set("nodes", json::Object{});
  if (!nodes->is_object()) return std::unexpected(settings::missing_key_error("nodes"));
  json::Value first;
  for (const auto& [name, node] : imported.nodes) {
    std::string local = name;
    // Every attempt is built from the imported name, never from an earlier attempt.
    for (std::uint64_t n = 2; nodes->as_object().contains(local); ++n) local = fmt::format("{} ({})", name, n);
    nodes->as_object().set(local, node);
    // Records the name the node was stored under, which may carry a number. It stays null if
    // nothing was imported.
    if (first.is_null()) first = local;
  }
  std::string status = fmt::format("已导入 {} 个节点，跳过 {} 个；已有节点保留。", imported.nodes.size(), imported.unsupported);
  auto committed = verify_and_commit(api, std::move(copy), status);
  if (!committed) return std::unexpected(committed.error());
  return json::Object{{"first_node", std::move(first)}};
}

std::expected<json::Value, AppError> import_clash(DesktopApi& api) {
  json::Value copy = *api.current_settings();
  std::optional<fs::path> config = imports::find_clash_verge_config();
  fs::path folder = config ? config->parent_path() : fs::path();
  // parent_path() is empty when no configuration was found or its path is a bare file name; the
  // current folder is used then.
  if (folder.empty()) folder = ".";
  auto imported = import_profiles(copy, folder);
  if (!imported) return std::unexpected(imported.error());
  if (*imported > 0) {
    auto committed = verify_and_commit(api, std::move(copy), kClashImported);
    if (!committed) return std::unexpected(committed.error());
    return json::Value();
  }

  // Looked up again because the first search could fail without ending the import: the folder then
  // defaulted to ".". From here on a configuration file is required.
  config = imports::find_clash_verge_config();
  if (!config) return refused(kNoClashVerge);
  auto bytes = imports::read_file_capped(*config);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > imports::kClashFileLimit) return refused(kClashConfigTooLarge);
  auto root = yaml::yaml_load(*bytes);
  if (!root) return std::unexpected(imports::yaml_app_error(root.error()));
  auto nodes = imports::import_clash_yaml(*root);
  if (!nodes) return std::unexpected(nodes.error());
  // Reads the current settings afresh, so the local `copy` plays no part on this path.
  auto committed = commit_imported_nodes(api, *nodes);
  if (!committed) return std::unexpected(committed.error());
  return json::Value();
}

}  // namespace tarvel::api
