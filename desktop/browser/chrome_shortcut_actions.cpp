#include "desktop/browser/chrome_shortcut_actions.h"

#include <mutex>

#include "desktop/browser/chrome_location.h"
#include "desktop/browser/chrome_shortcut.h"

namespace tarvel::browser {

namespace {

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

std::expected<void, settings::AppError> retry_pending_chrome_shortcut(settings::ProfileHost& host, bool force) {
  std::lock_guard lock(chrome_shortcut_lock());
  auto binding = read_chrome_shortcut_binding();
  if (!binding) return std::unexpected(binding.error());
  if (*binding) return set_chrome_shortcut_pending(host, false);
  bool pending = force || flag_is(host.settings()->get(kShortcutPendingKey), true);
  std::vector<std::string> candidates = find_chrome_executables();
  if (pending && !candidates.empty()) {
    // A failed creation keeps the request for the next round.
    auto bound = bind_chrome_shortcut(candidates.front());
    return set_chrome_shortcut_pending(host, !bound);
  }
  return set_chrome_shortcut_pending(host, pending);
}

}  // namespace tarvel::browser
