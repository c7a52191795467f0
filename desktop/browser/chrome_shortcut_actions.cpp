#include "desktop/browser/chrome_shortcut_actions.h"

#include <mutex>

#include "desktop/browser/chrome_location.h"
#include "desktop/browser/chrome_shortcut.h"

namespace tarvel::browser {

namespace {

constexpr std::string_view kCreationFailed = "创建专线图标失败，将重试。";

bool flag_is(const json::Value* flag, bool value) {
  return flag != nullptr && flag->is_bool() && flag->as_bool() == value;
}

std::expected<void, settings::AppError> commit_flag(settings::ProfileHost& host, std::string_view key, bool value,
                                                    bool store_false) {
  auto edited = with_shortcut_flag(*host.settings(), key, value, store_false);
  if (!edited) return {};
  return host.commit_settings(std::move(*edited), false, true);
}

}  // namespace

std::optional<json::Value> with_shortcut_flag(const json::Value& settings, std::string_view key, bool value,
                                              bool store_false) {
  const json::Value* flag = settings.get(key);
  bool holds_bool = flag != nullptr && flag->is_bool();
  if (flag_is(flag, value) || (!holds_bool && !value)) return std::nullopt;
  json::Value edited = settings;
  json::Object* members = edited.if_object();
  if (members == nullptr) return std::nullopt;
  if (value || store_false) {
    members->set(std::string(key), value);
  } else {
    members->erase(key);
  }
  return edited;
}

std::expected<void, settings::AppError> set_chrome_shortcut_pending(settings::ProfileHost& host, bool value) {
  return commit_flag(host, kShortcutPendingKey, value, false);
}

std::expected<void, settings::AppError> set_chrome_shortcut_opt_out(settings::ProfileHost& host, bool value) {
  return commit_flag(host, kShortcutOptOutKey, value, true);
}

std::expected<ShortcutRefresh, settings::AppError> refresh_chrome_shortcut(settings::ProfileHost& host, bool force,
                                                                           const ShortcutBinder& bind) {
  std::lock_guard lock(chrome_shortcut_lock());
  auto binding = read_chrome_shortcut_binding();
  if (!binding) {
    // Only a record that cannot be read at all leaves the summary as it was.
    settings::ErrorCode code = binding.error().code;
    if (code != settings::ErrorCode::action_refused && code != settings::ErrorCode::invalid_json) {
      return std::unexpected(binding.error());
    }
    return ShortcutRefresh{json::Object{{"bound", true}, {"changed", true}, {"name", "Chrome"}}, false};
  }
  json::Value found;
  if (*binding) {
    found = std::move(**binding);
  } else {
    bool pending = force || flag_is(host.settings()->get(kShortcutPendingKey), true);
    std::vector<std::string> candidates = find_chrome_executables();
    json::Object state{{"bound", false}, {"detected", !candidates.empty()}, {"pending", pending}};
    if (!pending || candidates.empty()) {
      // A forced request with no Chrome installed is kept for the watchdog.
      if (auto stored = set_chrome_shortcut_pending(host, pending); !stored) return std::unexpected(stored.error());
      return ShortcutRefresh{json::Value(std::move(state)), false};
    }
    auto bound = bind(candidates.front());
    if (!bound) {
      // A failed creation keeps the request for the next round and shows why meanwhile.
      state.push_back("detail", std::string(kCreationFailed) + bound.error().message);
      if (auto stored = set_chrome_shortcut_pending(host, true); !stored) return std::unexpected(stored.error());
      return ShortcutRefresh{json::Value(std::move(state)), false};
    }
    found = std::move(*bound);
  }
  if (auto cleared = set_chrome_shortcut_pending(host, false); !cleared) return std::unexpected(cleared.error());
  const json::Object* members = found.if_object();
  const json::Value* created = found.get("created");
  const json::Value* enabled = found.get("enabled");
  const bool intact = enabled != nullptr && enabled->is_bool() && enabled->as_bool();
  const json::Value* name = found.get("name");
  json::Object state{{"bound", members != nullptr && !members->empty()},
                     {"name", name != nullptr ? *name : json::Value()},
                     {"changed", !intact},
                     {"created", created != nullptr && created->is_bool() && created->as_bool()}};
  return ShortcutRefresh{json::Value(std::move(state)), intact};
}

std::expected<void, settings::AppError> retry_pending_chrome_shortcut(settings::ProfileHost& host, bool force) {
  auto refreshed = refresh_chrome_shortcut(host, force, bind_chrome_shortcut);
  if (!refreshed) return std::unexpected(refreshed.error());
  return {};
}

}  // namespace tarvel::browser
