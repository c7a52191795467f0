/*
 * Drives ShellWindowHost with a fake window and a recording backend and compares the recorded
 * steps with the expected ones. Host builds the shared window, tray flag and cells and hands them
 * to the host under test, so a test changes state through its own pointers and reads the results
 * there. No real window or dialog is opened.
 */
#include "desktop/shell/window_host.h"

#include <gtest/gtest.h>

#include "desktop/shell/fake_backend.h"

namespace tarvel::shell {
namespace {

using Ops = std::vector<std::string>;

// A window that records what is done to it; its visibility and focus are set by the test.
class FakeWindow final : public MainWindow {
 public:
  Ops done;
  bool visible = true;

  void show() override { done.push_back("show"); }
  void show_only() override { done.push_back("show only"); }
  void hide() override { done.push_back("hide"); }
  std::optional<bool> has_focus() override { return true; }
  bool is_visible() override { return visible; }
  // Shortens a script to one entry such as `event tarvel-window true`. The name runs from
  // `tarvel-` to the next escaped quote, and the detail is found by searching the whole script for
  // true, then false. A script without `tarvel-` makes substr throw.
  void post_script(std::string script) override {
    // Only the page event's name and detail matter here.
    auto at = script.find("tarvel-");
    done.push_back("event " + script.substr(at, script.find("\\\"", at) - at) +
                   (script.find("true") != std::string::npos ? " true" : script.find("false") != std::string::npos ? " false" : ""));
  }
  void call_async_function(std::string, std::function<void(bool, std::string)>) override {}
  std::optional<std::filesystem::path> save_file_dialog(const settings::FileDialogRequest&) override { return {}; }
  std::optional<std::filesystem::path> open_file_dialog(const settings::FileDialogRequest& options) override {
    dialog = options;
    return std::filesystem::path("/home/u/Desktop/chrome.lnk");
  }
  // Stays empty until a dialog is opened, so a test can tell that the request reached the window.
  std::optional<settings::FileDialogRequest> dialog;
};

struct Host {
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<TrayVisibility> tray = std::make_shared<TrayVisibility>();
  std::shared_ptr<ShellCells> cells = std::make_shared<ShellCells>();
  // Built from the three pointers above, so it has to be declared after them.
  ShellWindowHost host{window, tray, cells};
  RecordingBackend backend;
};

TEST(WindowClose, HidesToTheTrayAsksThePageOrEnds) {
  struct Case {
    const char* name;
    bool tray;
    bool core;
    bool exiting;
    Ops done;
    bool hidden;
    bool exiting_after;
  };
  // The first row has both a tray and a running core, which shows that the tray wins. Asking the
  // page leaves `exiting` false, as the application goes on until a quit request comes back. The
  // last row shows that a quit under way touches neither window nor tray.
  const Case cases[] = {
      {"tray", true, true, false, {"hide", "event tarvel-window true"}, true, false},
      {"no tray, core runs", false, true, false, {"event tarvel-quit-request"}, false, false},
      {"no tray, core stopped", false, false, false, {}, false, true},
      {"already exiting", true, true, true, {}, false, true},
  };
  for (const Case& c : cases) {
    Host h;
    h.cells->tray_present = c.tray;
    h.cells->exiting = c.exiting;
    h.backend.mode.core_running = c.core;
    h.host.close_requested(h.backend);
    EXPECT_EQ(h.window->done, c.done) << c.name;
    EXPECT_EQ(h.tray->hidden.load(), c.hidden) << c.name;
    EXPECT_EQ(h.cells->exiting.load(), c.exiting_after) << c.name;
  }
}

TEST(WindowEvents, FocusAndShowingRepairTheFlagAndDeliverOnce) {
  Host h;
  h.tray->hidden = true;
  h.window->visible = false;
  // The window is still invisible, so the flag must stay set and no event may be posted.
  h.host.window_shown();
  EXPECT_TRUE(h.tray->hidden);
  h.window->visible = true;
  h.host.window_shown();
  EXPECT_FALSE(h.tray->hidden);
  EXPECT_EQ(h.window->done, (Ops{"event tarvel-window false"}));
  // Already false: no event.
  h.host.window_shown();
  EXPECT_EQ(h.window->done.size(), 1u);

  h.cells->pending_message->text = "Tarvel 上次意外退出，已自动重启。";
  // Set again so that the focus, not the earlier window_shown, has to clear it.
  h.tray->hidden = true;
  h.host.focus_gained(h.backend);
  // The second focus finds the message already delivered, so the backend records one status only.
  h.host.focus_gained(h.backend);
  EXPECT_FALSE(h.tray->hidden);
  EXPECT_EQ(h.backend.operations(), (Ops{"status Tarvel 上次意外退出，已自动重启。"}));
}

TEST(ChromeShortcut, OneFilterFromTheDesktopFolder) {
  Host h;
  auto picked = h.host.pick_chrome_shortcut();
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, std::filesystem::path("/home/u/Desktop/chrome.lnk"));
  ASSERT_TRUE(h.window->dialog.has_value());
  const settings::FileDialogRequest& options = *h.window->dialog;
  EXPECT_EQ(options.title, "选择 Chrome 的桌面启动项（.desktop）或 chrome 程序");
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "Chrome 桌面启动项或程序 (*.desktop, chrome, chromium)");
  // What the binding accepts: desktop entries and the two programs.
  EXPECT_EQ(options.filters[0].extensions, (std::vector<std::string>{"desktop"}));
  EXPECT_EQ(options.filters[0].file_names, (std::vector<std::string>{"chrome", "chromium"}));
  // Only its presence is checked, because the desktop folder differs between machines.
  EXPECT_TRUE(options.start_folder.has_value());

  // A host without a window reports an error instead of an empty pick, which would read as a
  // cancel.
  ShellWindowHost none(nullptr, h.tray, h.cells);
  EXPECT_EQ(none.pick_chrome_shortcut(), std::unexpected(std::string("窗口尚未就绪。")));
}

}  // namespace
}  // namespace tarvel::shell
