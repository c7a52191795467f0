// The page bridge's commands, apart from the web view that carries them: the per-run key and
// origin check, the four commands and their argument errors, and the script that raises a
// page event. The WebKit handler and the bridge test tool both call this one pair.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/shell/backend.h"
#include "desktop/shell/blocking_pool.h"

namespace tarvel::shell {

// The only origin whose pages get window.tarvel and may send commands.
inline constexpr std::string_view kPageOrigin = "tarvel://localhost";

// True while the main window is hidden to the tray.
struct TrayVisibility {
  std::atomic<bool> hidden{false};
};

// Swaps the flag and returns the previous value; a change is told to the page as
// tarvel-window {"hidden": hidden} through `post` (a page script).
bool set_tray_visibility(TrayVisibility& tray, bool hidden, const std::function<void(std::string script)>& post);

struct UiMounted {
  bool ready = false;
  std::optional<std::string> ui;
  std::optional<std::string> version;
  std::optional<double> drawn_at;  // ms since 1970; a page that did not say counts as none
};

// One answer to the page: a value for the promise, or the text it is rejected with.
struct BridgeReply {
  bool ok = false;
  json::Value value;
  std::string error;
};
using BridgeResponder = std::function<void(BridgeReply)>;

// The run's key compared in time that does not depend on where the texts differ.
bool bridge_key_matches(std::string_view sent, std::string_view key);

inline constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// 16 bytes from the system random source as 20 characters of the Z85 alphabet.
std::string new_bridge_key();
std::string z85_encode(std::span<const std::uint8_t> bytes);  // length a multiple of 4

// The bridge script with `key` written over its placeholder as a JSON string.
std::string bridge_script_with_key(std::string_view script, std::string_view key);

// The script that dispatches the page event `name` with `detail` on window; it holds no "<".
std::string ui_event_script(std::string_view name, const json::Value& detail);

class BridgeCommands {
 public:
  BridgeCommands(std::shared_ptr<Backend> backend, std::shared_ptr<TrayVisibility> tray, std::string key);

  // Called with each mount report before it is answered (null).
  void on_ui_mounted(std::function<void(const UiMounted&)> handler) { mounted_ = std::move(handler); }

  // One message {key, cmd, args} from a page at `origin`. A wrong key or origin is refused
  // before any command is looked at. `respond` is called exactly once, on any thread.
  void handle_message(const json::Value& message, std::string_view origin, BridgeResponder respond);
  // The command alone (already checked).
  void handle_command(std::string_view cmd, const json::Value& args, BridgeResponder respond);

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<TrayVisibility> tray_;
  std::string key_;
  std::function<void(const UiMounted&)> mounted_;
  std::atomic<bool> first_snapshot_seen_{false};
  BlockingPool pool_;
};

}  // namespace tarvel::shell
