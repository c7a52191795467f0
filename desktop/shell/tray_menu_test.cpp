/*
 * Checks route ids, refresh and click handling against recording fakes, so most expectations are
 * the exact ordered list of writes or actions. RecordingView keeps the ids it was last given,
 * which lets the refresh choose between replacing items and only marking them. Tray wires that
 * view to a RecordingBackend, and Clicks adds a menu context that logs each callback. Taking the
 * log empties it, so an expectation covers just the writes since the previous take.
 */
#include "desktop/shell/tray_menu.h"

#include <gtest/gtest.h>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "desktop/shell/fake_backend.h"

namespace tarvel::shell {
namespace {

using Ops = std::vector<std::string>;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

TEST(TrayRoutes, IdsAreTheNameBytesInLowerCaseHex) {
  struct Case {
    std::string name;
    std::string id;
  };
  // "中" is the three UTF-8 bytes e4 b8 ad, and "A&B" is 41 26 42.
  const Case cases[] = {{"中", "tray-route-e4b8ad"}, {"A&B", "tray-route-412642"}, {"", "tray-route-"}};
  for (const Case& c : cases) {
    EXPECT_EQ(tray_route_id(c.name), c.id);
    if (!c.name.empty()) {
      EXPECT_EQ(decode_tray_route_id(c.id), c.name);
    }
  }
  // Decoding accepts upper-case digits although tray_route_id writes lower-case ones.
  EXPECT_EQ(decode_tray_route_id("tray-route-E4B8AD"), "中");
  EXPECT_EQ(decode_tray_route_id("tray-route-"), "");
  // In order: a three-byte character cut short, half a byte, no hex digits, a byte UTF-8 never
  // uses, and two ids without the prefix. The last is 12 characters long, so it passes the length
  // test and fails on the prefix.
  for (std::string_view bad : {"tray-route-e4b8", "tray-route-4", "tray-route-zz", "tray-route-ff",
                               "show", "tray-rout-41"}) {
    EXPECT_EQ(decode_tray_route_id(bad), std::nullopt) << bad;
  }
}

TEST(TrayRoutes, EntriesFollowRoutesAndTheSystemProxyRoutePosition) {
  struct Case {
    const char* settings;
    std::vector<TrayRouteEntry> want;
  };
  // In the first case 5 is skipped, and the tab and U+0085 each become one space in the label
  // while the id keeps their bytes 09 and c2 85. In the third, the number 1 matches
  // system_proxy_route at position 0 but is not text, so it gives no entry and nothing is checked.
  const Case cases[] = {
      {R"({"routes": [{"name": "A&B"}, {"name": "中"}, 5, {"name": "t\tx\u0085y"}], "system_proxy_route": "中"})",
       {{"tray-route-412642", "A&B", false},
        {"tray-route-e4b8ad", "中", true},
        {"tray-route-740978c28579", "t x y", false}}},
      // The checked item is the first element whose name matches, at its own position.
      {R"({"routes": [3, {"name": "a"}, {"name": "b"}, {"name": "b"}], "system_proxy_route": "b"})",
       {{"tray-route-61", "a", false}, {"tray-route-62", "b", true}, {"tray-route-62", "b", false}}},
      {R"({"routes": [{"name": 1}, {"name": "a"}], "system_proxy_route": 1})", {{"tray-route-61", "a", false}}},
      {R"({"routes": [{"name": "a"}]})", {{"tray-route-61", "a", false}}},
      {R"({"routes": {"name": "a"}})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_route_entries(parsed(c.settings)), c.want) << c.settings;
}

// Records what the refresh writes into the tray.
class RecordingView final : public TrayView {
 public:
  Ops writes;
  std::vector<std::string> ids;
  // Makes route_item_ids fail, which stops refresh_routes before it writes or remembers anything.
  bool fail_reads = false;

  void set_tooltip(const std::string& text) override { writes.push_back("tooltip " + text); }
  void set_check(std::string_view id, bool checked) override {
    writes.push_back("check " + std::string(id) + (checked ? " on" : " off"));
  }
  std::expected<std::vector<std::string>, std::string> route_item_ids() override {
    if (fail_reads) return std::unexpected(std::string("菜单不可读"));
    return ids;
  }
  std::expected<void, std::string> set_route_checks(const std::vector<bool>& checked) override {
    // An empty list is logged as "route checks" with nothing after it.
    std::string line = "route checks";
    for (bool c : checked) line += c ? " 1" : " 0";
    writes.push_back(line);
    return {};
  }
  std::expected<void, std::string> replace_route_items(const std::vector<TrayRouteEntry>& entries) override {
    std::string line = "route items";
    // Replaces the stored ids, so the next refresh compares its entries with what the menu now
    // holds.
    ids.clear();
    for (const auto& e : entries) {
      // A star after the label stands for a checked item.
      line += " " + e.label + (e.checked ? "*" : "");
      ids.push_back(e.id);
    }
    writes.push_back(line);
    return {};
  }
  std::expected<void, std::string> set_routes_enabled(bool enabled) override {
    writes.push_back(enabled ? "routes enabled" : "routes disabled");
    return {};
  }
  bool has_check_item(std::string_view id) override {
    // The two mode items are always present; a route id is present only after replace_route_items
    // has stored it.
    return std::find(ids.begin(), ids.end(), id) != ids.end() || id == "system_proxy" || id == "tun";
  }
  Ops take() { return std::exchange(writes, {}); }
};

// The order of the members matters: refresh is built from the three pointers above it, and members
// are initialised in the order of declaration.
struct Tray {
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<std::atomic<bool>> exiting = std::make_shared<std::atomic<bool>>(false);
  TrayRefresh refresh{view, backend, exiting};

  // Each call makes a new document object, so even the same text counts as a change for the
  // refresh, which compares pointers.
  void settings(std::string_view text) { backend->settings = std::make_shared<const json::Value>(parsed(text)); }
};

TEST(TrayRefresh, FirstReadingWritesEverythingAndCountsAsNoChange) {
  Tray t;
  t.settings(R"({"routes": [{"name": "a"}, {"name": "b"}], "system_proxy_route": "b"})");
  EXPECT_FALSE(t.refresh.refresh_tray());
  // The view starts without ids, so two entries mean a replacement; route writes come before those
  // of the reading.
  EXPECT_EQ(t.view->take(), (Ops{"route items a b*", "routes enabled", "tooltip Tarvel · 已停止", "check system_proxy off",
                                 "check tun off"}));
  // Nothing changed: nothing is written.
  EXPECT_FALSE(t.refresh.refresh_tray());
  EXPECT_EQ(t.view->take(), Ops{});
  // A change of the reading is reported once.
  t.backend->mode = RunningMode{true, std::optional<bool>(true), true};
  EXPECT_TRUE(t.refresh.refresh_tray());
  // The document is the same object as before, so no route line appears.
  EXPECT_EQ(t.view->take(), (Ops{"tooltip Tarvel · 运行中", "check system_proxy on", "check tun on"}));
  EXPECT_FALSE(t.refresh.refresh_tray());
  // An unknown system proxy keeps its mark.
  t.backend->mode = RunningMode{true, std::nullopt, false};
  EXPECT_TRUE(t.refresh.refresh_tray());
  // The tooltip text is unchanged but written again, because a change in one part of the reading
  // rewrites the tooltip and the tun mark as well.
  EXPECT_EQ(t.view->take(), (Ops{"tooltip Tarvel · 运行中", "check tun off"}));
}

TEST(TrayRefresh, TheSubmenuFollowsTheDocumentByIdentity) {
  Tray t;
  t.settings(R"({"routes": []})");
  t.refresh.refresh_tray();
  // No ids and no entries count as equal lists, so the marks are set, with none in the list,
  // instead of the items being replaced.
  EXPECT_EQ(t.view->take().front(), "route checks");
  // The same content in a new document: the items stay, only the marks are written.
  t.settings(R"({"routes": []})");
  t.refresh.refresh_tray();
  EXPECT_EQ(t.view->take(), (Ops{"route checks"}));
  t.settings(R"({"routes": [{"name": "a"}]})");
  t.refresh.refresh_tray();
  // One entry against no ids forces a replacement, and the first route also enables the submenu.
  EXPECT_EQ(t.view->take(), (Ops{"route items a", "routes enabled"}));
  t.settings(R"({"routes": [{"name": "a"}], "system_proxy_route": "a"})");
  t.refresh.refresh_tray();
  EXPECT_EQ(t.view->take(), (Ops{"route checks 1"}));
  // A running action disables it; the document is not rebuilt for that.
  t.backend->busy = true;
  t.refresh.refresh_tray();
  EXPECT_EQ(t.view->take(), (Ops{"routes disabled"}));
  t.backend->busy = false;
  t.settings(R"({"routes": []})");
  // The action ends and the routes vanish between two refreshes, so the enabled value is false
  // both times.
  t.refresh.refresh_tray();
  EXPECT_EQ(t.view->take(), (Ops{"route items"}));  // still disabled: nothing to write
}

TEST(TrayRefresh, AFailedSubmenuIsLoggedAndRetried) {
  Tray t;
  t.view->fail_reads = true;
  t.settings(R"({"routes": [{"name": "a"}]})");
  EXPECT_FALSE(t.refresh.refresh_tray());
  // The failed submenu does not hold back the writes for the reading.
  EXPECT_EQ(t.view->take(), (Ops{"tooltip Tarvel · 已停止", "check system_proxy off", "check tun off"}));
  t.view->fail_reads = false;
  t.refresh.refresh_tray();
  // The document is still the same object, but the failed attempt left built_ false, so the routes
  // are tried again. The reading has not changed and adds no lines.
  EXPECT_EQ(t.view->take(), (Ops{"route items a", "routes enabled"}));
}

TEST(TrayRefresh, NothingOnceExitingOrWithoutATray) {
  Tray t;
  *t.exiting = true;
  EXPECT_FALSE(t.refresh.refresh_tray());
  // The exit flag is tested before the backend is asked for a reading.
  EXPECT_EQ(t.backend->readings, 0);
  // Without an icon the reading is still followed and its changes reported.
  auto backend = std::make_shared<RecordingBackend>();
  TrayRefresh bare(nullptr, backend, std::make_shared<std::atomic<bool>>(false));
  EXPECT_FALSE(bare.refresh_tray());
  backend->mode.core_running = true;
  backend->mode.system_proxy = std::nullopt;
  EXPECT_TRUE(bare.refresh_tray());
}

// The callbacks capture this, so a Clicks must be used where it was built; in a copy they would
// still write to the original's log.
struct Clicks {
  Tray t;
  Ops done;
  TrayMenuContext context;
  Clicks() {
    context.backend = t.backend;
    context.view = t.view;
    context.show_main_window = [this] { done.push_back("show"); };
    context.emit = [this](std::string_view name, const json::Value& detail) {
      done.push_back("emit " + std::string(name) + " " + json::compact_json(detail, {}));
    };
    context.start_action = [this](std::string action, json::Value payload) {
      done.push_back(action + " " + json::compact_json(payload, {}));
    };
  }
};

TEST(TrayMenu, EachItemDoesItsOwnThing) {
  struct Case {
    const char* id;
    Ops want;
  };
  // "tray-route-zz" has the prefix but does not decode, so it ends like an unknown id and shows
  // the window. An action without details gets a null payload.
  const Case cases[] = {
      {"show", {"show"}},
      {"routes", {"show", "emit tarvel-routes null"}},
      {"system_proxy", {R"(tray_mode {"mode":"system_proxy"})"}},
      {"tun", {R"(tray_mode {"mode":"tun"})"}},
      {"restart", {R"(restart {"enable_proxy":true})"}},
      {"quit", {"quit null"}},
      {"tray-route-zz", {"show"}},
      {"something", {"show"}},
  };
  for (const Case& c : cases) {
    Clicks k;
    on_tray_menu(c.id, k.context);
    EXPECT_EQ(k.done, c.want) << c.id;
  }
}

TEST(TrayMenu, ARouteClickSetsTheMarkBackAndSwitchesOnlyWhenItCan) {
  struct Case {
    const char* name;
    bool busy;
    bool switches;
    const char* mark;
  };
  const Case cases[] = {
      {"a", false, true, "off"},
      {"b", false, false, "on"},  // already the current route
      {"a", true, false, "off"},  // an action holds the slot
  };
  for (const Case& c : cases) {
    Clicks k;
    k.t.settings(R"({"routes": [{"name": "a"}, {"name": "b"}], "system_proxy_route": "b"})");
    // The refresh has to come first: a click on a route whose id the view doesn't hold returns
    // early.
    k.t.refresh.refresh_tray();
    k.t.view->take();
    // Set after the refresh, so the click meets a running action that the submenu does not show
    // yet.
    k.t.backend->busy = c.busy;
    on_tray_menu(tray_route_id(c.name), k.context);
    // The mark follows the current route "b" and not the click, so "a" goes off even when a switch
    // is started.
    EXPECT_EQ(k.t.view->take(), (Ops{"check " + tray_route_id(c.name) + " " + c.mark})) << c.name;
    Ops want;
    if (c.switches) want.push_back(std::string("switch_route {\"name\":\"") + c.name + "\"}");
    EXPECT_EQ(k.done, want) << c.name;
  }
  // A route the menu does not hold: nothing at all.
  Clicks k;
  // This view was never refreshed and holds no route ids, so the click ends before the mark or an
  // action.
  on_tray_menu(tray_route_id("gone"), k.context);
  EXPECT_EQ(k.done, Ops{});
}

TEST(TrayMenu, AFailedReplyNamesItsError) {
  struct Case {
    const char* reply;
    std::optional<std::string> text;
  };
  // Failure needs an object whose ok is the boolean false, so 0 and [false] give none. An error
  // that is missing or not text gives the general message.
  const Case cases[] = {
      {R"({"ok": false, "error": "请先创建链路。"})", "请先创建链路。"},
      {R"({"ok": false, "error": 3})", "操作失败"},
      {R"({"ok": false})", "操作失败"},
      {R"({"ok": true, "value": null})", std::nullopt},
      {R"({"ok": 0})", std::nullopt},
      {R"([false])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_failure_text(parsed(c.reply)), c.text) << c.reply;
}

}  // namespace
}  // namespace tarvel::shell
