/*
 * Covers the small pieces the window needs early: the background colour for a saved theme, the
 * reading of colour texts, the start-up backend's replies and snapshot, and the arguments of a
 * restart. Replies are compared as serialized JSON, so the order of the members is checked along
 * with their values. A recording host stands in for the window.
 */
#include "desktop/shell/startup_backend.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/shell/relaunch.h"
#include "desktop/shell/theme.h"

namespace tarvel::shell {
namespace {

json::Value parse(std::string_view text) { return json::parse_json_text(text).value(); }

// Theme names match exactly: "Dark" falls back to the light colour although the desktop is dark. A
// missing theme or null preferences follow the desktop, as "system" does, while a named theme
// ignores it.
TEST(Theme, BackgroundByTheSavedTheme) {
  const struct {
    const char* preferences;
    bool system_dark;
    const char* colour;
  } cases[] = {
      {R"({"theme": "dark"})", false, "#13141b"},   {R"({"theme": "pink"})", true, "#fcf4f7"},
      {R"({"theme": "claude"})", true, "#f7f4ed"},  {R"({"theme": "light"})", true, "#f6f7fb"},
      {R"({"theme": "Dark"})", true, "#f6f7fb"},    {R"({"theme": "system"})", true, "#13141b"},
      {R"({"theme": "system"})", false, "#f6f7fb"}, {R"({})", true, "#13141b"},
      {R"({"theme": 1})", false, "#f6f7fb"},        {"null", true, "#13141b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(theme_background_for(parse(c.preferences), [&] { return c.system_dark; }), c.colour) << c.preferences;
  }
}

// Leading # signs are skipped, and the rest must be hexadecimal digits that fit 32 bits: #ffffffff
// is the largest value, and #100000000 is one more and gives none. A plus sign is accepted, but
// not without digits.
TEST(Theme, ColourTextsReadAsTheWindowTakesThem) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> colour;
  } cases[] = {
      {"#13141b", 0x13141b}, {"##13141b", 0x13141b}, {"+ff", 0xff},  {"#ffffffff", 0xffffffffu},
      {"#100000000", std::nullopt}, {"#zz", std::nullopt}, {"", std::nullopt}, {"#", std::nullopt},
      {"+", std::nullopt}, {"#-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_theme_colour(c.text), c.colour) << c.text;
}

// Records what the application asks of the window.
class RecordingHost final : public api::EventEmitter {
 public:
  std::vector<std::string> done;
  void push_page_event(std::string_view name, const json::Value&) override { done.push_back(std::string(name)); }
  void quit_request() override { done.push_back("quit"); }
  void restart_request(bool resume) override { done.push_back(resume ? "restart proxy" : "restart"); }
  std::optional<std::filesystem::path> save_file_dialog(const settings::FileDialogOptions&) override { return {}; }
  std::optional<std::filesystem::path> open_file_dialog(const settings::FileDialogOptions&) override { return {}; }
};

TEST(StartupBackend, AnswersQuitRestartAndRefusesOtherActions) {
  StartupBackend backend(parse(R"({"ui_preferences": {"theme": "pink"}})"), "/data", [] { return false; });
  // Asked before a window is attached, so the restart must be refused and not dropped silently.
  EXPECT_EQ(json::py_json_dumps(backend.call("restart", parse("{}")), {}),
            R"({"ok": false, "error": "当前启动方式不支持重启，请完全退出后重新打开。"})");
  auto host = std::make_shared<RecordingHost>();
  backend.attach_window(host);
  // Refers to the host's own list, so it also shows what the calls below add.
  std::vector<std::string>& done = host->done;
  const struct {
    const char* action;
    const char* payload;
    const char* reply;
  } cases[] = {
      {"quit", "{}", R"({"ok": true, "value": null})"},
      {"restart", R"({"enable_proxy": true})", R"({"ok": true, "value": null})"},
      {"restart", R"({"enable_proxy": 1})", R"({"ok": true, "value": null})"},
      {"save_route", "{}", R"({"ok": false, "error": "未知操作"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::py_json_dumps(backend.call(c.action, parse(c.payload)), {}), c.reply) << c.action;
  }
  // Three entries for four calls: the unknown action never reaches the host, and enable_proxy 1
  // arrives as a plain restart because it is not a JSON true.
  EXPECT_EQ(done, (std::vector<std::string>{"quit", "restart proxy", "restart"}));
  backend.set_status_message("已保存。");
  EXPECT_EQ(json::py_json_dumps(backend.snapshot({}), {}),
            R"({"config_revision": 0, "ui_build": "4491821f36", "version": "0.15.45", "message": "已保存。", )"
            R"("busy": false, "running": false, "home": "/data", "ui_preferences": {"theme": "pink"}})");
  // The saved pink theme wins over the light desktop that the probe reports.
  EXPECT_EQ(backend.theme_background(), "#fcf4f7");
}

// The folder is passed on in both forms, and --resume-proxy is added only when the proxy should
// come back.
TEST(Relaunch, RestartArgumentsKeepTheDataFolder) {
  EXPECT_EQ(restart_arguments("/d/Tarvel", true),
            (std::vector<std::string>{"--home", "/d/Tarvel", "--restart", "--resume-proxy"}));
  EXPECT_EQ(restart_arguments("/d/Tarvel", false), (std::vector<std::string>{"--home", "/d/Tarvel", "--restart"}));
}

}  // namespace
}  // namespace tarvel::shell
