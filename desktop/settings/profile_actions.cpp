/*
 * Saves, deletes and switches network profiles by editing a copy of the settings document and
 * handing it to the host's commit, so an early return leaves the held document as it was.
 * Switching does its checks first, then raises the route generation, restarts a running core on
 * the new document and commits last. If the start or the commit fails, the core is brought back on
 * the old document. The guard policy request at the end is separate and works only through its
 * service link.
 */
#include "desktop/settings/profile_actions.h"

#include <limits>

#include "common/text/py_str.h"
#include "desktop/settings/network_profiles.h"
#include "common/crypto/random.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::settings {

namespace {

// Has static lifetime so that the lookups below can return a reference when a member is missing.
// Otherwise they return a reference into their argument, which must outlive the result.
const json::Value kNull;

const json::Value& id_of(const json::Value& element) {
  const json::Value* id = element.is_object() ? element.get("id") : nullptr;
  return id != nullptr ? *id : kNull;
}

const json::Value& member_or_null(const json::Value& v, std::string_view name) {
  const json::Value* m = v.get(name);
  return m != nullptr ? *m : kNull;
}

// Decodes the code point at s[i]; JSON strings are valid UTF-8.
char32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    length = 1;
    return c;
  }
  // The lead byte gives the length, and the mask below keeps its payload bits. For e3 80 80 the
  // length is 3, the mask is 0x0f, and the bits 3, 0, 0 join to U+3000.
  length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  if (i + length > s.size()) {
    length = 1;
    return 0xfffd;
  }
  char32_t cp = c & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

// The Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string trim_white_space(std::string_view s) {
  // Offsets are collected first because the end has to be trimmed by whole code points, and a code
  // point's start cannot be read directly from its last byte.
  std::vector<std::pair<std::size_t, std::size_t>> points;  // offset, length
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    decode(s, i, n);
    points.emplace_back(i, n);
  }
  std::size_t first = 0, last = points.size();
  std::size_t n = 0;
  while (first < last && white_space(decode(s, points[first].first, n))) ++first;
  while (last > first && white_space(decode(s, points[last - 1].first, n))) --last;
  if (first == last) return "";
  return std::string(s.substr(points[first].first, points[last - 1].first + points[last - 1].second - points[first].first));
}

std::size_t code_points(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n, ++count) decode(s, i, n);
  return count;
}

// Returns a copy, so callers can keep pointers into it while they change the document. A missing
// or non-array member counts as an empty list.
json::Array profiles_of(const json::Value& doc) {
  const json::Value* list = doc.get("network_profiles");
  return list != nullptr && list->is_array() ? list->as_array() : json::Array{};
}

std::expected<json::Value, AppError> refused(std::string text) { return std::unexpected(AppError::refused(std::move(text))); }

std::string kept_previous(const AppError& e) { return "方案切换失败，已保留原方案：" + e.message; }

// The switch failed while the old routing was running: bring it back.
std::expected<json::Value, AppError> recover(ProfileHost& host, const json::Value& current, const AppError& cause) {
  if (auto stopped = host.stop_core_restoring_proxy(); !stopped) return std::unexpected(stopped.error());
  if (auto started = host.start_core(current); !started) return std::unexpected(profile_switch_failed_error(started.error()));
  return refused(kept_previous(cause));
}

}  // namespace

AppError profile_switch_failed_error(AppError /*previous*/) {
  return AppError::refused(std::string(kProfileSwitchFailed));
}

json::Array profiles_without_id(const json::Array& profiles, const json::Value& id) {
  json::Array kept;
  for (const json::Value& p : profiles) {
    // Entries without an id compare as null, so a null `id` removes all of them, strings in the
    // list included. The types count too: 1 does not remove "1".
    if (!(id_of(p) == id)) kept.push_back(p);
  }
  return kept;
}

void sync_active_profile(json::Value& settings) {
  if (json::Value* smart = settings.get("smart_routing")) reset_smart_routing_default(*smart);
  json::Value* list = settings.get("network_profiles");
  if (list == nullptr || !list->is_array()) return;
  for (json::Value& profile : list->as_array()) {
    json::Value* config = profile.get("config");
    json::Value* smart = config != nullptr ? config->get("smart_routing") : nullptr;
    if (smart != nullptr) reset_smart_routing_default(*smart);
  }
}

std::expected<json::Value, AppError> save_profile(ProfileHost& host, const json::Value& payload) {
  const json::Value* name_value = payload.get("name");
  // The name is turned into text before it is checked, so the number 5 is saved as "5" and null as
  // "None", while a missing name is empty and refused.
  std::string text = trim_white_space(name_value != nullptr ? text::py_str_or_json(*name_value) : "");
  std::size_t length = code_points(text);
  // The limit counts code points, not bytes: 64 Chinese characters of three bytes each take 192
  // bytes and still pass.
  if (length == 0 || length > 64) return refused("请填写 1 到 64 字的方案名称。");

  json::Value copy = *host.settings();
  if (!copy.is_object()) return std::unexpected(AppError::internal("settings document is not an object"));
  json::Array profiles = profiles_of(copy);
  for (const json::Value& p : profiles) {
    const json::Value* stored = p.get("name");
    // Only stored strings can clash, and case matters: a stored number 12 does not block the name
    // "12", nor "office" the name "Office".
    if (stored != nullptr && stored->is_string() && stored->as_string() == text) {
      return refused("方案名称已存在，请使用其他名称。");
    }
  }
  std::string id = crypto::random_uuid_simple();
  json::Object profile;
  profile.push_back("id", json::Value(id));
  profile.push_back("name", json::Value(text));
  // Taken from the copy before the new id and list are set on it, so the configuration is built
  // from the document as it stood.
  profile.push_back("config", normalize_profile_config(copy));
  profiles.push_back(json::Value(std::move(profile)));
  copy.as_object().set("active_profile", json::Value(id));
  copy.as_object().set("network_profiles", json::Value(std::move(profiles)));
  // The active routing is unchanged by saving it under a name, so the generation is not raised; a
  // backup is requested.
  if (auto committed = host.commit_settings(std::move(copy), false, true); !committed) {
    return std::unexpected(committed.error());
  }
  host.set_status_message("已保存方案「" + text + "」。后续配置更改会自动保存到当前方案。");
  host.notify_changed();
  return json::Value();
}

std::expected<json::Value, AppError> delete_profile(ProfileHost& host, const json::Value& payload) {
  json::Value copy = *host.settings();
  if (!copy.is_object()) return std::unexpected(AppError::internal("settings document is not an object"));
  const json::Value& id = member_or_null(payload, "id");
  json::Array kept = profiles_without_id(profiles_of(copy), id);
  // Compared as JSON values, so when both the payload's id and the active profile are missing,
  // null equals null and an empty active_profile is added.
  if (member_or_null(copy, "active_profile") == id) copy.as_object().set("active_profile", json::Value(""));
  copy.as_object().set("network_profiles", json::Value(std::move(kept)));
  if (auto committed = host.commit_settings(std::move(copy), false, true); !committed) {
    return std::unexpected(committed.error());
  }
  return json::Value();
}

std::expected<json::Value, AppError> switch_profile(ProfileHost& host, const json::Value& payload) {
  // Holding the shared reference keeps the old document alive through the whole switch; recovery
  // starts the core from it.
  std::shared_ptr<const json::Value> current_ref = host.settings();
  const json::Value& current = *current_ref;
  json::Array profiles = profiles_of(current);
  const json::Value& wanted = member_or_null(payload, "id");
  const json::Value* target = nullptr;
  for (const json::Value& p : profiles) {
    if (id_of(p) == wanted) {
      target = &p;
      break;
    }
  }
  if (target == nullptr) return refused("网络方案不存在。");
  // Choosing the active profile succeeds without a restart, a commit or a message.
  if (id_of(*target) == member_or_null(current, "active_profile")) return json::Value();

  json::Value next = current;
  if (!next.is_object()) return std::unexpected(AppError::internal("settings document is not an object"));
  const json::Value* config = target->get("config");
  if (config == nullptr || !config->is_object()) return refused("网络方案配置无效。");
  json::Object& doc = next.as_object();
  // The profile's members overwrite those of the document, and members it lacks keep their current
  // values. The assignments after the loop must stay there, as they restore the current capture
  // switch and scope over whatever the profile stored.
  for (const json::Member& m : config->as_object()) doc.set(m.key, m.value);
  const json::Value* app_capture = current.get("app_capture");
  doc.set("app_capture", json::Value(app_capture != nullptr && app_capture->is_bool() && app_capture->as_bool()));
  doc.set("tun_scope", member_or_null(current, "tun_scope"));
  enable_smart_routing(next);
  doc.set("single_route", json::Value(json::truthy(config->get("single_route"))));
  doc.set("active_profile", id_of(*target));
  sync_active_profile(next);

  bool running = host.core_alive();
  if (json::truthy(next.get("routes"))) {
    // Builds the configuration only to learn whether it can be built; the result is dropped. This
    // happens while the old core is untouched, so an error here needs no recovery.
    if (auto built = host.generate_core_config(next, false); !built) return std::unexpected(built.error());
    if (running && json::truthy(next.get("app_capture")) && !host.can_capture_apps()) {
#ifdef _WIN32
      return refused("目标方案需要管理员权限。请先停止、切换方案，再启动并授权。");
#else
      return refused("目标方案需要 Tarvel TUN 服务。请先停止、切换方案，再打开顶栏的「TUN」开关。");
#endif
    }
  } else if (running) {
    return refused("目标方案没有链路，请先停止再切换。");
  }

  // From here on the switch has visible effects. A successful one raises the generation twice,
  // here and in the commit.
  host.advance_route_generation();
  if (running) {
    if (auto stopped = host.stop_core_restoring_proxy(); !stopped) return std::unexpected(stopped.error());
    if (auto started = host.start_core(next); !started) return recover(host, current, started.error());
  }
  // Committed only after the core has started, so a routing that fails to start does not reach the
  // stored document.
  if (auto committed = host.commit_settings(next, true, true); !committed) {
    if (running) return recover(host, current, committed.error());
    return refused(kept_previous(committed.error()));
  }

  // Negative infinity lies before every finite time, so the last check cannot look recent.
  host.set_route_monitor_time(-std::numeric_limits<double>::infinity());
  const json::Value* name = target->get("name");
  host.set_status_message("已切换到「" + (name != nullptr ? text::py_str_or_json(*name) : std::string("None")) +
                          "」。目标应用可能需要重连。");
  host.notify_changed();
  return json::Value();
}

std::expected<json::Value, AppError> send_guard_set(const json::Value& policy, GuardServiceLink& link) {
  auto started = std::chrono::steady_clock::now();
  auto reply = link.call("guard_set", policy);
  if (!reply) return reply;
  // Measured before the second request so that its duration is not counted. If that request fails,
  // the failure goes only to the log and the caller still gets the first reply.
  auto took = std::chrono::steady_clock::now() - started;
  auto timings = link.call("timings", std::nullopt);
  link.log_service_timings("guard_set", std::chrono::duration_cast<std::chrono::nanoseconds>(took), timings);
  return reply;
}

}  // namespace tarvel::settings
