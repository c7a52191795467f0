// The page's two binding actions of the Chrome icon: the automatic one and the one through
// the file dialog.
#include <fmt/format.h>

#include <mutex>
#include <string>

#include "desktop/api/state/action_handlers.h"
#include "desktop/api/browser/chrome_shortcut_state.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/state/system_calls.h"
#include "desktop/settings/file_read.h"

namespace tarvel::api {

namespace {

using settings::AppError;
using Result = std::expected<json::Value, AppError>;

constexpr std::string_view kWaitingForChrome = "等待安装 Chrome，检测到后会自动创建桌面图标。";
constexpr std::string_view kClearRecordFirst = "本机已有图标绑定记录，请先清除后再自动绑定。";

json::Value shortcut_state(DesktopApi& api) {
  std::lock_guard lock(api.chrome.shortcut_mutex);
  return api.chrome.shortcut;
}

json::Value bound_reply(const json::Value& state) {
  const json::Value* name = state.get("name");
  return json::Object{
      {"detail", fmt::format("已绑定「{}」。", name != nullptr && name->is_string() ? name->as_string() : "")}};
}

// The operation slot of the dialog's bind, given back on every way out.
struct OperationHold {
  DesktopApi& api;
  std::optional<settings::OperationGuard> guard;
  ~OperationHold() {
    if (guard) end_operation(api, std::move(*guard));
  }
};

}  // namespace

Result ActionHandlers::auto_bind_chrome_shortcut(DesktopApi& api, const json::Value&) {
  SystemCalls& calls = api.system_calls();
  // As in the unbind: the shortcut lock, not the state lock, is held across the bind.
  std::lock_guard shortcut(calls.chrome_shortcut_lock());
  if (auto stored = calls.set_chrome_shortcut_opt_out(api, false); !stored) return std::unexpected(stored.error());
  if (auto retried = calls.retry_pending_chrome_shortcut(api, true); !retried) {
    return std::unexpected(retried.error());
  }
  json::Value state = shortcut_state(api);
  if (json::truthy(state.get("pending"))) {
    const json::Value* detail = state.get("detail");
    return json::Object{{"detail", detail != nullptr && detail->is_string() ? *detail : json::Value(kWaitingForChrome)}};
  }
  if (json::truthy(state.get("changed"))) return std::unexpected(AppError::refused(std::string(kClearRecordFirst)));
  return bound_reply(state);
}

Result ActionHandlers::bind_chrome_shortcut_task(DesktopApi& api, const json::Value&) {
  std::shared_ptr<EventEmitter> host = api.event_emitter();
  if (!host) return std::unexpected(AppError::refused(std::string(settings::window_not_ready)));
  auto picked = host->pick_chrome_shortcut();
  if (!picked) return std::unexpected(AppError::refused(picked.error()));
  // A cancel takes no slot.
  if (!*picked) return json::Value();
  OperationHold hold{api, std::nullopt};
  auto guard = begin_operation(api, "chrome_shortcut_bind");
  if (!guard) return std::unexpected(guard.error());
  hold.guard = std::move(*guard);

  SystemCalls& calls = api.system_calls();
  std::lock_guard shortcut(calls.chrome_shortcut_lock());
  auto bound = bind_chrome_shortcut_with_launcher(api, settings::path_text(**picked));
  // The summary follows the record whether or not the bind succeeded.
  if (auto retried = calls.retry_pending_chrome_shortcut(api, false); !retried) {
    return std::unexpected(retried.error());
  }
  if (!bound) return std::unexpected(bound.error());
  if (auto stored = calls.set_chrome_shortcut_opt_out(api, false); !stored) return std::unexpected(stored.error());
  return bound_reply(shortcut_state(api));
}

}  // namespace tarvel::api
