// What the settings transfer needs of the application around it: the desktop state, the
// window host's file dialogs, the operation slot and the commit step of action dispatch,
// the engine's core query and the capture rights of the machine. Their owners sit above
// this folder and implement these interfaces; the transfer actions take them as given.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/settings_document.h"

namespace tarvel::settings {

inline constexpr std::string_view window_not_ready = "窗口尚未就绪。";
inline constexpr std::string_view kOperationBusy = "另一项操作正在进行，请稍后重试。";

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  std::vector<std::string> file_names;  // whole names matched as they are ("chrome.exe")

  friend bool operator==(const FileDialogFilter&, const FileDialogFilter&) = default;
};

struct FileDialogRequest {
  std::vector<FileDialogFilter> filters;
  std::optional<std::string> file_name;  // proposed by a save dialog
  std::optional<std::string> title;
  std::optional<std::filesystem::path> start_folder;

  friend bool operator==(const FileDialogRequest&, const FileDialogRequest&) = default;
};

// The transfer file's dialog: one filter "Tarvel 配置" for "json", nothing else set. The export's
// save dialog asks the same, with its proposed file name added.
FileDialogRequest transfer_import_dialog();

// The main window's host: native dialogs that block the calling worker thread until the
// user closes them. Nothing when the user cancels.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::optional<std::filesystem::path> save_file_dialog(const FileDialogRequest& options) = 0;
  virtual std::optional<std::filesystem::path> open_file_dialog(const FileDialogRequest& options) = 0;
};

// The core engine, as far as the transfer asks it.
class Backend {
 public:
  virtual ~Backend() = default;
  // True while a core process runs, as a child or inside the service.
  virtual bool core_running() = 0;
};

// The machine's side of capture: administrator rights and the TUN service's state text
// ("running", "stopped", ..., "missing", "unavailable").
class CaptureRights {
 public:
  virtual ~CaptureRights() = default;
  virtual bool is_user_an_admin() = 0;
  virtual std::string tun_service_state() = 0;
};

// Holds the one operation slot for a long task; handed back to end_operation.
struct OperationGuard {
  std::string action;
};

// Action dispatch: the operation slot and the commit step.
class ActionDispatch {
 public:
  virtual ~ActionDispatch() = default;
  // The slot, or kOperationBusy (action_refused) while another operation holds it.
  virtual std::expected<OperationGuard, AppError> begin_operation(std::string_view action) = 0;
  virtual void end_operation(OperationGuard guard) = 0;
  // Makes the document the current settings (saved, applied to a running core, announced).
  // Replies null, or an object such as {"elevation_required": true}. On failure the
  // current settings stay as they were.
  virtual std::expected<json::Value, AppError> commit_from_action(json::Value document, std::string_view label,
                                                                  bool start) = 0;
};

// An import between its steps: a chosen file, then the record read from it.
struct PickedImport {
  std::string token;
  std::filesystem::path path;
};
struct PreviewedImport {
  std::string token;
  std::filesystem::path path;
  Settings record;  // secrets in the clear, in memory only
};
using PendingImport = std::variant<std::monostate, PickedImport, PreviewedImport>;

struct PendingImportSlot {
  std::mutex mutex;
  PendingImport pending;
};

// The desktop state object, as far as the transfer touches it.
class DesktopApi {
 public:
  virtual ~DesktopApi() = default;
  // The current settings document (an object), taken under the read side of its lock.
  // Commits replace it; it is never changed in place.
  virtual std::shared_ptr<const json::Value> current_settings() = 0;
  // Taken before the live preferences' own lock whenever preferences change or are
  // taken together with the settings.
  virtual std::mutex& ui_preferences_mutex() = 0;
  // The page's preferences as the application holds them (an object), under their lock.
  virtual json::Object copy_ui_preferences() = 0;
  virtual void set_live_preferences(json::Object preferences) = 0;
  // Null until the main window exists.
  virtual WindowHost* window_host() = 0;
  virtual PendingImportSlot& pending_import() = 0;
  virtual void notify_changed() = 0;
};

// What the import needs together.
struct TransferContext {
  DesktopApi& api;
  ActionDispatch& dispatch;
  Backend& backend;
  CaptureRights& rights;
};

// A random version 4 UUID in its 36-character form, lower-case with hyphens.
std::string random_uuid_v4();

}  // namespace tarvel::settings
