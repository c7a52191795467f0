// The main window: a web view showing the page from the application's own asset protocol,
// with the page bridge. The toolkit lives behind these functions (GTK and WebKit on Linux).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/transfer_services.h"
#include "desktop/shell/bridge_commands.h"
#include "desktop/shell/main_loop_dispatcher.h"

namespace tarvel::shell {

inline constexpr std::string_view kApplicationId = "com.tarvel.desktop";

struct PageResponse {
  std::string mime_type;
  std::string bytes;
};
// A request path of tarvel://localhost ("/index.html") to its file, or none.
using PageResolver = std::function<std::optional<PageResponse>(std::string_view path)>;

// A script of the harness's own and the message handler it posts to (tests only).
struct ExtraScript {
  std::string source;
  std::string handler;  // window.webkit.messageHandlers.<handler>
  std::function<void(const json::Value& message)> on_message;
};

struct WindowOptions {
  std::string title;
  int width = 1200;
  int height = 820;
  int min_width = 920;
  int min_height = 640;
  std::string background = "#f6f7fb";
  bool hidden = false;
  std::filesystem::path web_data_dir;
  std::string start_path = "/index.html";
  std::string bridge_script;  // with this run's key
  std::string content_security_policy;
  std::vector<ExtraScript> extra_scripts;
  // A WebDriver session may drive the window's view (builds that allow automation only).
  bool automation = false;
  std::function<void(const std::string& uri)> on_loaded;
  std::function<void(const std::string& uri, bool allowed)> on_navigation;
  std::function<void()> on_close_request;
  // On the main thread, each time the window gains the keyboard focus.
  std::function<void()> on_focus_in;
  // On the main thread, when the window was mapped or its state changed.
  std::function<void()> on_shown;
  // Another instance asked for the window; without a handler it is shown.
  std::function<void()> on_activate_request;
};

// Prepares the toolkit on the main thread; false without a display. `driven_by_automation`:
// a WebDriver session may drive the window (see WindowOptions::automation).
bool init_toolkit(bool driven_by_automation = false);

// Runs the event loop on the main thread until quit_loop; returns its exit code.
int run_loop();
// From any thread. SIGTERM and SIGINT ask the same with 0 once install_quit_signals ran.
void quit_loop(int exit_code);
void install_quit_signals();
// True on the thread that called init_toolkit.
bool on_main_thread();
// The main thread's loop, for work other threads hand to it (see main_loop_dispatcher.h).
MainLoopDispatcher& main_loop();
// Runs `work` on the main thread, from any thread: at once on the main thread itself,
// queued until the loop runs on another; false, with `work` dropped, once the loop has
// ended, as the window is then closed.
bool run_on_main(std::function<void()> work);

class MainWindow {
 public:
  // On the main thread. The bridge answers messages of the page at tarvel://localhost only.
  static std::shared_ptr<MainWindow> create(WindowOptions options, PageResolver pages,
                                            std::shared_ptr<BridgeCommands> bridge);
  virtual ~MainWindow() = default;

  // Any thread; queued to the main thread.
  virtual void show() = 0;
  // Maps the window without raising or focusing it.
  virtual void show_only() = 0;
  virtual void hide() = 0;
  // Whether the window has the keyboard focus; none when the main thread does not answer.
  virtual std::optional<bool> has_focus() = 0;
  // On the main thread.
  virtual bool is_visible() = 0;
  virtual void post_script(std::string script) = 0;
  // Runs `body` as an async function in the page; `done` gets (ok, value's JSON text or error).
  virtual void call_async_function(std::string body, std::function<void(bool ok, std::string result)> done) = 0;
  // Native file dialogs owned by the window; they block the calling thread (never the main
  // one) until the user answers. Nothing on a cancel.
  virtual std::optional<std::filesystem::path> save_file_dialog(const settings::FileDialogRequest& options) = 0;
  virtual std::optional<std::filesystem::path> open_file_dialog(const settings::FileDialogRequest& options) = 0;
};

}  // namespace tarvel::shell
