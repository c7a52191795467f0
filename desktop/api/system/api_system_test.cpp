#include "desktop/api/system/api_system.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/crypto/digest.h"
#include "common/crypto/test_support.h"
#include "common/sys/service_manager.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/core/core_process.h"
#include "desktop/platform/tun_service.h"
#include "desktop/platform/registry_store.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using crypto::testing::TempDir;
using crypto::testing::write_file_bytes;
using settings::test::dump;
using settings::test::parse;

// The fraction .5 is exact in binary, so the time prints as 1700000000.5 and can be compared as
// text.
constexpr double kNow = 1700000000.5;
// One letter repeated to exactly the legacy size. Its digest goes into the endpoints file, so the
// legacy check can succeed without the real program.
const std::string kLegacyBytes(kLegacyServiceSize, 'L');

// A file that is not there reads as empty text, which the wait for the setup program's output
// relies on.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state object over the stand-ins with the real report and guard handlers, the test
// endpoints naming folders of its own: the install root, the elevator, the registry, the
// service registry and the legacy program's digest.
struct SystemHarness {
  TempDir dir;
  settings::ScopedDataDirOverride data{dir.path() / "home"};
  std::shared_ptr<StandIns> stand_ins;
  std::shared_ptr<DesktopApi> api;
  json::Object endpoints;

  // Lays out the folder, writes the endpoints file and sets the variable before the state object
  // is built, so nothing built here can look up an endpoint too early.
  SystemHarness(std::string_view script, std::string_view settings_text) {
    std::filesystem::create_directories(dir.path() / "install" / "bin");
    // The elevator is a shell script that appends its arguments to elevated.txt and prints "exit
    // 0". Tests read that file to see which elevated command was asked for.
    write_file_bytes(dir.path() / "elevator",
                     fmt::format("#!/bin/sh\necho \"$@\" >> {}\necho 'exit 0'\n", (dir.path() / "elevated.txt").string()));
    std::filesystem::permissions(dir.path() / "elevator", std::filesystem::perms::owner_all);
    // This local shadows the member of the same name until it is moved into it below. The member
    // is kept so that more entries can be added later and the file written again.
    json::Object endpoints{{"install_root", (dir.path() / "install").string()},
                           {"elevator", (dir.path() / "elevator").string()},
                           {"registry_root", (dir.path() / "registry").string()},
                           {"service_manager_dir", (dir.path() / "services").string()},
                           {"legacy_service_sha256", crypto::hex_lower(crypto::sha256(kLegacyBytes))}};
    write_file_bytes(dir.path() / "endpoints.json", dump(json::Value(endpoints)));
    this->endpoints = std::move(endpoints);
    ::setenv("TARVEL_TEST_ENDPOINTS", (dir.path() / "endpoints.json").c_str(), 1);
    stand_ins = std::make_shared<StandIns>(parse(script));
    StandInOptions options;
    options.real_slots = {"guard_status_report"};
    options.real_handlers = {"report_guard_status", "set_guard_switches", "prepare_guard_service"};
    // A fixed clock makes "checked_at" and the wait deadlines exact numbers.
    options.wall_clock = [] { return kNow; };
    api = desktop_api_on_stand_ins(parse(settings_text), stand_ins, std::move(options));
  }
  // Clears the variable so that a later test is not sent to a folder that has been deleted.
  ~SystemHarness() { ::unsetenv("TARVEL_TEST_ENDPOINTS"); }

  // A registered service whose five files hash to what this release ships.
  void install_matching_service() {
    // Each file holds its own name as content, so its digest is known without shipping any of the
    // real files. The digests are joined with commas in the order of the list, and the endpoints
    // file is written again with them before the service is registered.
    const auto folder = dir.path() / "service";
    std::string digests;
    for (const char* name : {"TarvelTunService", "core/mihomo", "assets/geosite-cn.mrs", "assets/geoip-cn.mrs",
                             "assets/geosite-google.mrs"}) {
      // Names such as "core/mihomo" need their subfolder made first.
      std::filesystem::create_directories((folder / name).parent_path());
      write_file_bytes(folder / name, name);
      if (!digests.empty()) digests += ",";
      digests += crypto::hex_lower(crypto::sha256(std::string_view(name)));
    }
    endpoints.set("service_digests", digests);
    write_file_bytes(dir.path() / "endpoints.json", dump(json::Value(endpoints)));
    register_service((folder / "TarvelTunService").string());
  }
  void register_service(const std::string& image_path) {
    sys::FileServiceManager manager((dir.path() / "services").string());
    // A failed assertion leaves only this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(manager.register_service("TarvelTunService", image_path));
  }
  // Replies are compared as text, so the order of their members is checked along with their
  // values.
  std::string action(std::string_view name, const json::Value& payload) {
    return dump(api->dispatch().run_action(name, payload));
  }
  // The calls of one operation, as their argument lists.
  std::vector<std::string> calls_of(std::string_view op) {
    std::vector<std::string> found;
    for (const auto& call : stand_ins->take_calls()) {
      if (*call.get("op") == json::Value(op)) found.push_back(dump(*call.get("args")));
    }
    return found;
  }
};

// Each name is followed by a space, the last one too, so expected texts end in a space.
std::string member_names(const json::Value& value) {
  std::string names;
  for (const auto& member : value.as_object()) names += member.key + " ";
  return names;
}

// Only "running" leads to a question to the service. "missing" and "stopped" have their own
// action, while "paused" and "start_pending" stand for the remaining states and give "retry".
TEST(GuardStatusReport, TheServiceStateGivesWhatTheUserMustDo) {
  struct Case {
    const char* state;
    const char* reply;
  } cases[] = {
      {"missing", R"({"unavailable": true, "service_action": "install", "error": "本机尚未安装 Tarvel TUN 服务。", "checked_at": 1700000000.5})"},
      {"stopped", R"({"unavailable": true, "service_action": "start", "error": "Tarvel TUN 服务已停止。", "checked_at": 1700000000.5})"},
      {"paused", R"({"unavailable": true, "service_action": "retry", "error": "暂时无法读取 Tarvel TUN 服务状态。", "checked_at": 1700000000.5})"},
      {"start_pending", R"({"unavailable": true, "service_action": "retry", "error": "暂时无法读取 Tarvel TUN 服务状态。", "checked_at": 1700000000.5})"},
  };
  for (const Case& c : cases) {
    SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "{}"}}}})", c.state), "{}");
    // A deadline in the future is set beforehand, so the check below shows that the report cleared
    // it and that it was not simply unset from the start.
    h.api->guard_service_wait_until.store(kNow + 100);
    EXPECT_EQ(h.action("system_guard_status", json::Object{}), fmt::format(R"({{"ok": true, "value": {}}})", c.reply));
    EXPECT_EQ(h.api->guard_service_wait_until.load(), sys::kNever) << c.state;
    // The cached report is shared state, so it is read under its mutex. It has to equal the reply,
    // "checked_at" included.
    std::lock_guard lock(h.api->last_guard_status_mutex);
    EXPECT_EQ(dump(*h.api->last_guard_status), c.reply);
    // A service that is not running must not be asked for its guard status.
    EXPECT_TRUE(h.calls_of("guard_status").empty()) << c.state;
  }
}

// Covers the outcomes of asking: refused, broken connection, full reply, reply lacking a feature,
// and replies without a version. keeps_fast_refresh is true only for the refusal, because "repair"
// is the one action that leaves the wait deadline alone.
TEST(GuardStatusReport, ARunningServiceAnswersOrIsToldWhyNot) {
  struct Case {
    const char* guard_status;
    const char* report;
    bool keeps_fast_refresh;
  } cases[] = {
      {R"({"error": ["refused", "未知的 TUN 服务操作"]})",
       R"({"unavailable": true, "service_action": "repair", "error": "服务无法读取熔断状态。未知的 TUN 服务操作", "checked_at": 1700000000.5})",
       true},
      {R"({"error": ["io", "断开"]})",
       R"({"unavailable": true, "service_action": "retry", "error": "服务正在运行，暂未连接。断开", "checked_at": 1700000000.5})",
       false},
      // A full-featured service is kept as it came.
      {R"({"value": {"installed": false, "error": "", "service_version": "0.15.45", "guard_switch": true, "mail_verdict": true, "wfp": true}})",
       R"({"installed": false, "error": "", "service_version": "0.15.45", "guard_switch": true, "mail_verdict": true, "wfp": true, "checked_at": 1700000000.5})",
       false},
      // One feature missing: the error in its place, then the action, the time last.
      {R"({"value": {"wfp_apps": 0, "error": "E", "service_version": "0.15.45", "guard_switch": true, "mail_verdict": true, "wfp": false}})",
       R"({"wfp_apps": 0, "error": "更新后台服务并开启自动熔断。", "service_version": "0.15.45", "guard_switch": true, "mail_verdict": true, "wfp": false, "service_action": "upgrade", "checked_at": 1700000000.5})",
       false},
      // An empty version names none; null is an empty object.
      {R"({"value": {"error": "x", "service_version": ""}})",
       R"({"error": "x", "service_version": "", "checked_at": 1700000000.5})", false},
      {R"({"value": null})", R"({"checked_at": 1700000000.5})", false},
  };
  for (const Case& c : cases) {
    SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "running"}}, "guard_status": {}}})", c.guard_status),
                    "{}");
    // With "repair" the deadline stays at kNow + 100; with the other outcomes it becomes kNever.
    h.api->guard_service_wait_until.store(kNow + 100);
    EXPECT_EQ(dump(guard_status_report(*h.api)), c.report) << c.guard_status;
    EXPECT_EQ(h.api->guard_service_wait_until.load(), c.keeps_fast_refresh ? kNow + 100 : sys::kNever);
    // The link is called once per report, and its absent payload is recorded as a single null
    // argument.
    EXPECT_EQ(h.calls_of("guard_status"), std::vector<std::string>{"[null]"});
  }
}

// No reply in the table names a version, so the program or the flag has to decide. The right bytes
// count when registered plain or quoted. One byte more fails on size, and the letter M at the
// right size fails on the digest. In the last case the file is too small, yet the flag alone makes
// it legacy.
TEST(GuardStatusReport, TheLegacyBuildIsKnownByItsSizeAndDigestOrByTheFlag) {
  struct Case {
    std::string bytes;
    const char* registered;  // {} is the program's path
    bool flag;
    bool legacy;
  } cases[] = {
      {kLegacyBytes, "{}", false, true},
      {kLegacyBytes, "  \"{}\" --service  ", false, true},
      {kLegacyBytes, "{} --service", false, false},  // an unquoted path with arguments names no file
      {kLegacyBytes + "x", "{}", false, false},
      {std::string(kLegacyServiceSize, 'M'), "{}", false, false},
      {"small", "{}", true, true},
  };
  for (const Case& c : cases) {
    SystemHarness h(R"({"seed": {"tun_service_state": "running"}, "guard_status": {"value": {"error": "own", "active": false}}})",
                    "{}");
    const auto program = h.dir.path() / "TarvelTunService";
    write_file_bytes(program, c.bytes);
    // The program's path is put where the braces stand, so one table covers plain, quoted and
    // padded registrations. The format text is chosen at run time, hence fmt::runtime.
    h.register_service(fmt::format(fmt::runtime(c.registered), program.string()));
    h.api->legacy_guard_service.store(c.flag);
    json::Value report = guard_status_report(*h.api);
    // A legacy finding replaces "error" where it stands and appends the action; otherwise the
    // service's own "own" text stays untouched.
    if (c.legacy) {
      EXPECT_EQ(dump(report),
                R"({"error": "旧版 Tarvel TUN 服务无法启动自动熔断，请修复服务。", "active": false, "service_action": "repair", "checked_at": 1700000000.5})")
          << c.registered;
    } else {
      EXPECT_EQ(dump(report), R"({"error": "own", "active": false, "checked_at": 1700000000.5})") << c.registered;
    }
  }
  // A service that names its version clears the flag.
  SystemHarness h(R"({"seed": {"tun_service_state": "running"}, "guard_status": {"value": {"service_version": "1"}}})", "{}");
  h.api->legacy_guard_service.store(true);
  // Version "1" comes without the three features, so the report also asks for an upgrade. The
  // error is new here and lands after the version, followed by the action and the time.
  EXPECT_EQ(member_names(guard_status_report(*h.api)), "service_version error service_action checked_at ");
  EXPECT_FALSE(h.api->legacy_guard_service.load());
}

TEST(GuardStatusReport, TheLegacyCacheKeepsTheFourMostRecentFindings) {
  TempDir dir;
  std::vector<std::string> reads;
  // The reader records names instead of touching the disk, so the list shows which lookups missed
  // the cache. Size and write time still come from the real files.
  LegacyServiceCache cache([&](const std::filesystem::path& path) -> std::optional<std::string> {
    reads.push_back(path.filename().string());
    return kLegacyBytes;
  });
  const std::string digest = crypto::hex_lower(crypto::sha256(kLegacyBytes));
  for (int i = 0; i < 5; ++i) write_file_bytes(dir.path() / std::to_string(i), kLegacyBytes);
  write_file_bytes(dir.path() / "other", "short");
  // After "3" the cache is full with 0, 1, 2, 3. "4" drops 0 and "other" drops 1, leaving 2, 3, 4,
  // other. The second "other" is a hit, so it drops nothing.
  for (const char* name : {"0", "1", "2", "3", "4", "other", "other"}) {
    EXPECT_EQ(cache.is_legacy((dir.path() / name).string(), digest), std::string_view(name) != "other") << name;
  }
  // "0" and "other" pushed out the oldest two; a file of another size is never read.
  EXPECT_EQ(reads, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // "4" and "3" are hits and move to the back, giving 2, other, 4, 3. "0" misses and drops 2, then
  // "1" misses and drops "other". Only those two are read again.
  for (const char* name : {"4", "3", "0", "1"}) EXPECT_TRUE(cache.is_legacy((dir.path() / name).string(), digest));
  EXPECT_EQ(reads, (std::vector<std::string>{"0", "1", "2", "3", "4", "0", "1"}));
  // A changed file is a new entry; an unreadable one gives no finding and is not kept.
  write_file_bytes(dir.path() / "4", kLegacyBytes + "!");
  // One byte more changes the size, so the earlier finding for this path no longer matches, and
  // the new one is false without a read.
  EXPECT_FALSE(cache.is_legacy((dir.path() / "4").string(), digest));
  // The file has the legacy size, so the reader is called; its empty result has to come out as
  // false and not as an error.
  LegacyServiceCache failing([](const std::filesystem::path&) { return std::nullopt; });
  EXPECT_FALSE(failing.is_legacy((dir.path() / "0").string(), digest));
  EXPECT_FALSE(cache.is_legacy((dir.path() / "missing").string(), digest));
}

TEST(GuardStatusReport, ScriptedReportsAreFreshUnlessTheScriptSaysWhen) {
  for (const char* scripted : {R"({"value": {"active": true}})", R"({"value": {"active": true, "checked_at": 5}})"}) {
    auto stand_ins = std::make_shared<StandIns>(parse(fmt::format(R"({{"guard_status_report": {}}})", scripted)));
    // No real slots are named here, unlike in the harness, so the report comes from the script and
    // not from guard_status_report.
    StandInOptions options;
    options.wall_clock = [] { return kNow; };
    auto api = desktop_api_on_stand_ins(parse("{}"), stand_ins, std::move(options));
    // A scripted time of 5 is kept as it is; a script without one gets the fixed clock's time.
    json::Value report = api->environment().guard_status_report(*api);
    EXPECT_EQ(*report.get("checked_at"), std::string_view(scripted).find("checked_at") != std::string_view::npos
                                             ? json::Value(5)
                                             : json::Value(kNow));
  }
}


// One node and one route that uses it, with the system proxy switched on so that the restart tests
// also reach the proxy steps.
constexpr std::string_view kRouted = R"({"nodes": {"a": {"type": "socks5", "server": "127.0.0.1", "port": 1080}},
  "routes": [{"name": "r", "port": 7890, "chain": ["a"]}], "system_proxy_enabled": true})";
// A service that has all three features but no guard in place: not installed, not active and
// without rules. Switching on therefore has to send a policy.
constexpr std::string_view kFullService = R"({"value": {"wfp_apps": 0, "installed": false, "active": false, "rules": null,
  "error": "", "service_version": "0.15.45", "guard_switch": true, "mail_verdict": true, "wfp": true}})";

// A payload that is not an object and one without "enabled" get the same refusal. With the service
// stopped or missing, its own error is the answer, whether the switch was on or off.
TEST(GuardSwitches, PayloadAndServiceRefusals) {
  struct Case {
    const char* state;
    const char* payload;
    const char* reply;
  } cases[] = {
      {"running", "[1]", R"({"ok": false, "error": "请选择是否开启自动熔断。"})"},
      {"running", R"({"tun": true})", R"({"ok": false, "error": "请选择是否开启自动熔断。"})"},
      {"stopped", R"({"enabled": false})", R"({"ok": false, "error": "Tarvel TUN 服务已停止。"})"},
      {"missing", R"({"enabled": true})", R"({"ok": false, "error": "本机尚未安装 Tarvel TUN 服务。"})"},
  };
  for (const Case& c : cases) {
    SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "{}"}}}})", c.state), kRouted);
    EXPECT_EQ(h.action("exit_guard", parse(c.payload)), c.reply) << c.payload;
    // A refused switch must not write the settings file.
    EXPECT_FALSE(std::filesystem::exists(settings::data_dir() / "settings.json")) << c.payload;
  }
  // Switching on while the service asks for an upgrade is refused; off goes ahead.
  std::string upgrade = std::string(kFullService);
  // The 11 characters are the text "wfp": true with its quotes. The search does not stop at
  // "wfp_apps", because the closing quote comes directly after wfp in the text looked for.
  upgrade.replace(upgrade.find(R"("wfp": true)"), 11, R"("wfp": false)");
  SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "running"}}, "guard_status": {}}})", upgrade), kRouted);
  // "enabled" is read by truthiness: the text "yes" counts as on here, and the number 0 counts as
  // off below.
  EXPECT_EQ(h.action("exit_guard", parse(R"({"enabled": "yes"})")),
            R"({"ok": false, "error": "更新后台服务并开启自动熔断。"})");
  EXPECT_EQ(h.action("exit_guard", parse(R"({"enabled": 0})")), R"({"ok": true, "value": null})");
}

TEST(GuardSwitches, TunOffWithoutTheServiceOnlySwitchesCaptureOff) {
  SystemHarness h(R"({"seed": {"tun_service_state": "missing"}})",
                  R"({"nodes": {}, "routes": [], "app_capture": true, "tun_scope": "apps"})");
  // The settings start with capture on and limited to apps. Switching off with "tun" needs no
  // service, so it succeeds although the service is missing.
  EXPECT_EQ(h.action("exit_guard", parse(R"({"enabled": false, "tun": true})")), R"({"ok": true, "value": null})");
  json::Value saved = parse(read_text(settings::data_dir() / "settings.json"));
  // Capture goes off, the scope goes from "apps" back to "all", and smart routing ends up enabled.
  EXPECT_EQ(*saved.get("app_capture"), json::Value(false));
  EXPECT_EQ(*saved.get("tun_scope"), json::Value("all"));
  EXPECT_EQ(*saved.get("smart_routing")->get("enabled"), json::Value(true));
  auto calls = h.stand_ins->take_calls();
  std::string all = dump(json::Value(calls));
  EXPECT_NE(all.find(R"("set_status_message", "args": ["TUN 已关闭。"])"), std::string::npos) << all;
  // With no service there is no policy to take back, so no guard_set may be sent.
  EXPECT_EQ(all.find("guard_set"), std::string::npos) << all;
}

// The restart way: the guard set, the core restarted, then the system proxy fails and the
// core cannot be stopped again. The policy sent goes back before the stop's failure is told.
TEST(GuardSwitches, AFailedStopInTheRollbackStillTakesThePolicyBack) {
  SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "running", "engine": {{"core_running": true}}}},
    "guard_status": {}, "guard_set": {{"value": {{"active": true}}}},
    "check_system_proxy": {{"value": "127.0.0.1:7890"}},
    "stop_keep_proxy": [{{"value": null}}, {{"error": ["refused", "停止失败"]}}],
    "apply_system_proxy": {{"error": ["refused", "代理失败"]}}}})", kFullService), kRouted);
  // The script lets the first stop succeed and the second fail. The proxy failure starts the
  // rollback, and the rollback's stop failure is what the user gets to read.
  EXPECT_EQ(h.action("exit_guard", parse(R"({"enabled": true, "tun": true})")), R"({"ok": false, "error": "停止失败"})");
  auto sets = h.calls_of("guard_set");
  // Two sends: a policy for switching on, then null to take it back. The null has to be there even
  // though the stop in between failed.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_NE(sets[0], "[null]");
  EXPECT_EQ(sets[1], "[null]");
  EXPECT_FALSE(std::filesystem::exists(settings::data_dir() / "settings.json"));
}

// A core whose application capture brought its TUN adapter up is stopped before the new
// policy goes to the service even when the switch does not ask for TUN itself; one without
// it is stopped only after.
TEST(GuardSwitches, TheRestartStopsTheCoreWhoseApplicationCaptureIsActiveFirst) {
  // The two runs differ only in whether application capture is active, so a change in order can
  // come from nothing else.
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture);
    SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "running", "engine": {{"core_running": true,
      "app_binding_active": {}}}}}, "guard_status": {}, "guard_set": {{"value": {{"active": true}}}}}})",
                                capture ? "true" : "false", kFullService),
                    kRouted);
    h.action("exit_guard", parse(R"({"enabled": true})"));
    const std::string all = dump(json::Value(h.stand_ins->take_calls()));
    // Positions in the dumped call list stand for the order of the calls. A stop that is not found
    // gives npos, the largest value, so a missing stop fails the run with capture on.
    const std::size_t stop = all.find(R"("stop_keep_proxy")");
    const std::size_t sent = all.find(R"("guard_set")");
    ASSERT_NE(sent, std::string::npos) << all;
    EXPECT_EQ(stop < sent, capture) << all;
  }
}

TEST(GuardSwitches, TheRestartWayRestoresTheCoreAndNamesBothFailures) {
  SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "running", "engine": {{"core_running": true}}}},
    "guard_status": {}, "guard_set": {{"value": {{"active": true}}}},
    "start_keep_proxy": {{"error": ["refused", "启动失败"]}}}})", kFullService), kRouted);
  // The start is scripted to fail every time, so the new start and the restore fail with the same
  // text. The message names both, first the switch and then the restore.
  EXPECT_EQ(h.action("exit_guard", parse(R"({"enabled": true, "tun": true})")),
            R"({"ok": false, "error": "切换自动熔断失败：启动失败。原链路恢复失败：启动失败"})");
  std::string all = dump(json::Value(h.stand_ins->take_calls()));
  // The system proxy has to be put back even when the core could not be.
  EXPECT_NE(all.find("restore_system_proxy"), std::string::npos) << all;
  // A guard that did not come up is refused, and the settings stay as they were.
  SystemHarness inactive(fmt::format(R"({{"seed": {{"tun_service_state": "running"}}, "guard_status": {},
    "guard_set": {{"value": {{"active": false}}}}}})", kFullService), kRouted);
  EXPECT_EQ(inactive.action("exit_guard", parse(R"({"enabled": true})")),
            R"({"ok": false, "error": "独立熔断网卡（TUN 设备）未就绪。"})");
  // The policy is sent once to switch on, and a second guard_set follows after the adapter was
  // found inactive.
  EXPECT_EQ(inactive.calls_of("guard_set").size(), 2u);
}

TEST(GuardSwitches, AGuardAlreadyInPlaceOnlyChangesTheExitGuard) {
  // This harness only lends its category ids, so the policy can be worked out the same way as in
  // the action under test.
  SystemHarness probe(R"({"seed": {"tun_service_state": "missing"}})", kRouted);
  auto policy = settings::normalize_routing(parse(kRouted), probe.api->environment().catalog_category_ids);
  ASSERT_TRUE(policy);
  // The service claims to hold exactly the policy these settings give. With equal rules and an
  // active guard there is nothing left to send.
  std::string service = fmt::format(
      R"({{"value": {{"installed": true, "active": true, "rules": {}, "service_version": "1", "guard_switch": true, "mail_verdict": true, "wfp": true}}}})",
      dump(*policy));
  std::string settings_text(kRouted);
  // Position 1 is just after the opening brace, so the two members go in front of the existing
  // ones.
  settings_text.insert(1, R"("system_guard_enabled": true, "claude_monitor_enabled": true, )");
  SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "running"}}, "guard_status": {}}})", service),
                  settings_text);
  EXPECT_EQ(h.action("exit_guard", parse(R"({"enabled": true})")), R"({"ok": true, "value": null})");
  // The service already has the right policy, so it must not be sent again.
  EXPECT_TRUE(h.calls_of("guard_set").empty());
  json::Value saved = parse(read_text(settings::data_dir() / "settings.json"));
  EXPECT_EQ(*saved.get("exit_guard_enabled"), json::Value(true));
  // The old switch was true in the settings and has to be gone from the saved file, not merely
  // false.
  EXPECT_EQ(saved.get("claude_monitor_enabled"), nullptr);
}

TEST(ExitGuard, ARunningCoreIsReconfiguredOrRolledBack) {
  // The core runs but no start request is known, so there would be nothing to roll back to and the
  // switch is refused.
  SystemHarness idle(R"({"seed": {"engine": {"core_running": true}}})", kRouted);
  EXPECT_EQ(set_exit_guard(*idle.api, true).error().message, "请先启动链路。");
  // The first apply fails and the next one succeeds, which is a failed change followed by a good
  // restore.
  SystemHarness h(R"({"seed": {"engine": {"core_running": true, "last_start_request": {"routes": [], "exit_guard_enabled": false}}},
    "apply_route_runtime": [{"error": ["refused", "应用失败"]}, {"value": null}]})", kRouted);
  // The restore worked, so the error returned is the one that started it.
  EXPECT_EQ(set_exit_guard(*h.api, true).error().message, "应用失败");
  auto applied = h.calls_of("apply_route_runtime");
  ASSERT_EQ(applied.size(), 2u);
  // The first apply carries the edited request and the second the old one, with the switch back at
  // false.
  EXPECT_NE(applied[0].find(R"("exit_guard_enabled": true)"), std::string::npos);
  EXPECT_NE(applied[1].find(R"("exit_guard_enabled": false)"), std::string::npos);
  // The commit comes after the apply, so a failed apply has saved nothing.
  EXPECT_FALSE(std::filesystem::exists(settings::data_dir() / "settings.json"));
  ASSERT_TRUE(set_exit_guard(*h.api, true));
  // Only a full success moves the remembered request on, and a later rollback would start from it.
  EXPECT_EQ(*h.api->backend().last_start_request()->get("exit_guard_enabled"), json::Value(true));
}

TEST(GuardServicePreparation, OpensTheSetupStartsTheServiceOrRefuses) {
  {
    SystemHarness h(R"({"seed": {"tun_service_state": "missing"}})", kRouted);
    const auto setup = h.dir.path() / "install" / "TarvelServiceSetup";
    // The script writes its argument count and arguments, so "run:0:" further down shows that it
    // was started with none.
    write_file_bytes(setup, fmt::format("#!/bin/sh\necho \"run:$#:$*\" >> {}\n", (h.dir.path() / "setup.txt").string()));
    std::filesystem::permissions(setup, std::filesystem::perms::owner_all);
    EXPECT_EQ(h.action("prepare_guard_service", json::Object{}),
              R"({"ok": true, "value": {"detail": "已打开服务安装向导。服务就绪后即可启用自动熔断。"}})");
    // The deadline is 180 seconds past the fixed clock.
    EXPECT_EQ(h.api->guard_service_wait_until.load(), kNow + 180);
    // The setup program runs on its own after the action has returned, so its output is waited
    // for, up to 200 times 10 ms or two seconds.
    for (int i = 0; i < 200 && read_text(h.dir.path() / "setup.txt").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_text(h.dir.path() / "setup.txt"), "run:0:\n");
  }
  {
    // With administrator rights the setup program runs as the desktop user, never as this process.
    SystemHarness h(R"({"seed": {"tun_service_state": "repair", "admin": true}})", kRouted);
    const auto setup = h.dir.path() / "install" / "TarvelServiceSetup";
    write_file_bytes(setup, fmt::format("#!/bin/sh\ntouch {}\n", (h.dir.path() / "setup.txt").string()));
    std::filesystem::permissions(setup, std::filesystem::perms::owner_all);
    h.stand_ins->take_calls();
    // The state "repair" is neither missing nor stopped, so the reply only says that the service
    // is being connected to.
    EXPECT_EQ(h.action("prepare_guard_service", json::Object{}),
              R"({"ok": true, "value": {"detail": "正在连接服务。服务就绪后即可启用自动熔断。"}})");
    SystemHarness missing(R"({"seed": {"tun_service_state": "missing", "admin": true}})", kRouted);
    const auto own_setup = missing.dir.path() / "install" / "TarvelServiceSetup";
    write_file_bytes(own_setup, fmt::format("#!/bin/sh\ntouch {}\n", (missing.dir.path() / "setup.txt").string()));
    std::filesystem::permissions(own_setup, std::filesystem::perms::owner_all);
    missing.action("prepare_guard_service", json::Object{});
    EXPECT_EQ(missing.calls_of("shell_execute_as_desktop_user"),
              std::vector<std::string>{fmt::format(R"(["{}", ""])", std::filesystem::canonical(own_setup).string())});
    // Gives a setup program started directly by mistake time to leave its file, since its absence
    // is what the next line checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(missing.dir.path() / "setup.txt"));
  }
  {
    SystemHarness h(R"({"seed": {"tun_service_state": "stopped"}})", kRouted);
    EXPECT_EQ(h.action("prepare_guard_service", json::Object{}),
              R"({"ok": true, "value": {"detail": "已请求启动服务。服务就绪后即可启用自动熔断。"}})");
    // The elevator gets the helper from the install folder's bin, followed by the command and the
    // service name.
    EXPECT_EQ(read_text(h.dir.path() / "elevated.txt"),
              (h.dir.path() / "install" / "bin" / "tarvel-elevated").string() + " start-service TarvelTunService\n");
  }
  struct Case {
    const char* state;
    const char* settings;
    const char* payload;
    const char* reply;
  } cases[] = {
      {"missing", R"({"routes": []})", R"({"enable_after_update": true, "tun": true})",
       R"({"ok": false, "error": "请先创建链路。"})"},
      {"missing", R"({"routes": []})", "{}", R"({"ok": false, "error": "找不到服务安装程序 TarvelServiceSetup，请重新安装 Tarvel。"})"},
      {"paused", R"({"routes": []})", R"({"tun": true, "enable_after_update": 1})",
       R"({"ok": true, "value": {"detail": "正在连接服务。服务就绪后即可启用自动熔断。"}})"},
  };
  // With "enable_after_update" true, empty routes are refused before the installer is looked for;
  // without it, the missing installer is the complaint. The third case sends the number 1 for a
  // paused service and gets no refusal for its empty routes.
  for (const Case& c : cases) {
    SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "{}"}}}})", c.state), c.settings);
    EXPECT_EQ(h.action("prepare_guard_service", parse(c.payload)), c.reply) << c.payload;
  }
}


// The service's side of a core's connection: every request recorded, "guard_switch"
// answering from a script.
class RecordingServiceLink final : public platform::TunServiceLink {
 public:
  // Each request is kept as operation, space and payload text, in order of arrival, so a test can
  // compare one line per request.
  std::vector<std::string> requests;
  std::expected<json::Value, settings::AppError> guard_switch_reply = json::Value(json::Object{{"active", true}});
  std::expected<json::Value, settings::AppError> request(platform::TunServiceSession&, std::string_view op,
                                                         const json::Object& payload) override {
    requests.push_back(fmt::format("{} {}", op, dump(json::Value(payload))));
    // Only the switch is scripted. Other operations, "timings" and "guard_status" among them,
    // answer with an empty object.
    if (op == "guard_switch") return guard_switch_reply;
    return json::Value(json::Object{});
  }
  std::expected<void, settings::AppError> read_log(platform::TunServiceSession&) override { return {}; }
  void follow_log(std::shared_ptr<platform::TunServiceSession>) override {}
};

TEST(GuardSwitches, TheServiceCoreIsSwitchedOverItsOwnConnection) {
  SystemHarness h("{}", "{}");
  auto link = std::make_shared<RecordingServiceLink>();
  core::ServiceCoreSession::Parts parts;
  parts.connection = std::make_shared<platform::TunServiceSession>();
  parts.link = link;
  // The flag starts as set, so the test can tell a flag left alone after a failure from one
  // cleared after a success.
  parts.system_guard = true;
  auto session = std::make_shared<core::ServiceCoreSession>(std::move(parts));
  // Node "B" is a text instead of an object on purpose: the settings sent have to carry it with a
  // null server and port.
  const json::Value settings = parse(R"({"nodes": {"A": {"server": "s", "port": 1, "password": "p"}, "B": "text"},
    "routes": [{"name": "r", "entry": "A"}]})");

  link->guard_switch_reply = std::unexpected(settings::AppError::refused("当前代理会话不支持切换熔断"));
  // A refused switch keeps the flag and ends there. One request in total shows that the timings
  // were not asked for.
  EXPECT_EQ(switch_service_guard(*h.api, session, settings, std::nullopt).error().message, "当前代理会话不支持切换熔断");
  EXPECT_TRUE(session->system_guard());
  ASSERT_EQ(link->requests.size(), 1u);

  link->guard_switch_reply = json::Value(json::Object{{"active", false}});
  auto off = switch_service_guard(*h.api, session, settings, std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ(dump(*off), R"({"active": false})");
  // No policy was sent, so the flag is cleared. The total of three is the refused switch, this
  // switch and its timings request.
  EXPECT_FALSE(session->system_guard());
  ASSERT_EQ(link->requests.size(), 3u);
  // The first 38 characters end right after "settings", which pins the order of the members
  // without fixing the whole payload.
  EXPECT_EQ(link->requests[1].substr(0, 38), R"(guard_switch {"spec": null, "settings")");
  EXPECT_NE(link->requests[1].find(R"("A": {"server": "s", "port": 1, "password": "p"}, "B": {"server": null, "port": null})"),
            std::string::npos)
      << link->requests[1];
  EXPECT_EQ(link->requests[2], "timings {}");

  // The scripted reply still says "active": false, yet the flag goes up, because it follows the
  // policy sent and not the reply.
  ASSERT_TRUE(switch_service_guard(*h.api, session, settings, parse(R"({"rules": []})")));
  EXPECT_TRUE(session->system_guard());
  EXPECT_EQ(link->requests[3].substr(0, 36), R"(guard_switch {"spec": {"rules": []},)");
  // Without the core's connection the switch is a one-shot guard_set.
  ASSERT_TRUE(switch_service_guard(*h.api, nullptr, settings, std::nullopt));
  EXPECT_EQ(h.calls_of("guard_set"), std::vector<std::string>{"[null]"});
}

// While the service runs a core, that core's connection is the service's: the report asks
// over it and opens no connection of its own.
TEST(GuardStatusReport, AServiceRunCoreIsAskedOverItsOwnConnection) {
  // The guard link would answer with error "x" while the core's link answers with an empty object,
  // so the report shows which of them was asked.
  SystemHarness h(R"({"seed": {"tun_service_state": "running"}, "guard_status": {"value": {"error": "x"}}})", "{}");
  auto link = std::make_shared<RecordingServiceLink>();
  core::ServiceCoreSession::Parts parts;
  parts.connection = std::make_shared<platform::TunServiceSession>();
  parts.link = link;
  // The scripted session can only be set on the fake, so the test stops here if another backend is
  // in place.
  auto* backend = dynamic_cast<FakeBackend*>(&h.api->backend());
  ASSERT_NE(backend, nullptr);
  backend->set_service_session(std::make_shared<core::ServiceCoreSession>(std::move(parts)));
  // The empty answer leaves only the time in the report.
  EXPECT_EQ(dump(guard_status_report(*h.api)), R"({"checked_at": 1700000000.5})");
  EXPECT_EQ(link->requests, std::vector<std::string>{"guard_status {}"});
  EXPECT_TRUE(h.calls_of("guard_status").empty());
  // With the session gone, the same call falls back to the guard link and brings its "x".
  backend->set_service_session(nullptr);
  EXPECT_EQ(dump(guard_status_report(*h.api)), R"({"error": "x", "checked_at": 1700000000.5})");
  EXPECT_EQ(h.calls_of("guard_status"), std::vector<std::string>{"[null]"});
}

// Switching off while a child-process core runs under a service that can switch: the
// policy goes, the running settings are applied in place, nothing is restarted.
TEST(GuardSwitches, AServiceThatSwitchesSparesTheRunningCore) {
  std::string installed(kFullService);
  // The 18 characters are the text "installed": false with its quotes, so exactly that member is
  // replaced.
  installed.replace(installed.find(R"("installed": false)"), 18, R"("installed": true)");
  SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "running", "engine": {{"core_running": true,
    "last_start_request": {{"routes": [], "system_guard_enabled": true}}}}}},
    "guard_status": {}, "guard_set": {{"value": {{"active": false, "installed": false}}}}}})", installed),
                  kRouted);
  EXPECT_EQ(h.action("exit_guard", parse(R"({"enabled": false})")), R"({"ok": true, "value": null})");
  auto calls = h.stand_ins->take_calls();
  std::vector<std::string> ops;
  for (const auto& call : calls) ops.push_back(call.get("op")->as_string());
  // The running core must be neither stopped nor started; the change reaches it through one
  // apply_route_runtime.
  for (const char* restart : {"stop_keep_proxy", "start_keep_proxy"}) {
    EXPECT_EQ(std::count(ops.begin(), ops.end(), restart), 0) << restart;
  }
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "apply_route_runtime"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "guard_set"), 1);
  json::Value saved = parse(read_text(settings::data_dir() / "settings.json"));
  EXPECT_EQ(*saved.get("system_guard_enabled"), json::Value(false));
  // The remembered start request has to follow the switch, or a later start from it would bring
  // the old value back.
  EXPECT_EQ(*h.api->backend().last_start_request()->get("system_guard_enabled"), json::Value(false));
  std::lock_guard lock(h.api->last_guard_status_mutex);
  // The cached report is the guard_set answer as it came, without a "checked_at" added.
  EXPECT_EQ(dump(*h.api->last_guard_status), R"({"active": false, "installed": false})");
}

TEST(GuardServicePreparation, WithEnableAfterUpdateTheServiceFilesDecideFirst) {
  // The registered program cannot be read: nothing is started.
  SystemHarness h(R"({"seed": {"tun_service_state": "stopped"}})", kRouted);
  // With "enable_after_update" the registered program is examined before anything is started, and
  // here no service is registered at all. Without that member the same stopped state leads to an
  // elevated start.
  EXPECT_EQ(h.action("prepare_guard_service", parse(R"({"enable_after_update": true})")),
            R"({"ok": false, "error": "无法读取已注册的熔断服务程序。"})");
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "elevated.txt"));
  // The service answers and needs nothing: the guard is switched on at once.
  SystemHarness ready(fmt::format(R"({{"seed": {{"tun_service_state": "running"}}, "guard_status": {},
    "guard_set": {{"value": {{"active": true}}}}}})", kFullService), kRouted);
  // Only a one-letter program is registered, and none of the other files a release brings are
  // beside it.
  ready.register_service((ready.dir.path() / "TarvelTunService").string());
  write_file_bytes(ready.dir.path() / "TarvelTunService", "x");
  std::string reply = ready.action("prepare_guard_service", parse(R"({"enable_after_update": true})"));
  // Its files differ from this release's: the repair comes first and fails without its installer.
  EXPECT_EQ(reply, R"({"ok": false, "error": "找不到当前版本随附的熔断服务安装程序 TarvelServiceSetup。"})");
  // sync_installed only reports, also with enable_after_update.
  SystemHarness sync(R"({"seed": {"tun_service_state": "missing"}})", kRouted);
  EXPECT_EQ(sync.action("prepare_guard_service", parse(R"({"sync_installed": true, "enable_after_update": true})")),
            R"({"ok": true, "value": {"unavailable": true, "service_action": "install", "error": "本机尚未安装 Tarvel TUN 服务。", "checked_at": 1700000000.5}})");
}


// A raw value is its bytes followed by its registry type number. Type 4 with four zero bytes is
// unset, while type 11 with only its last byte nonzero is set. For the text types whole units
// count: 0, 0, 'h', 0 holds one nonzero unit.
TEST(CapturePrerequisites, ThePerUserProxySettingCountsByItsType) {
  struct Case {
    std::vector<std::pair<const char*, platform::RawValue>> values;
    bool set;
  } cases[] = {
      {{{"ProxyEnable", {{0, 0, 0, 0}, 4}}, {"AutoConfigURL", {{}, 1}}}, false},
      {{{"ProxyEnable", {{1, 0, 0, 0}, 4}}}, true},
      {{{"ProxyEnable", {{0, 0, 0, 0, 0, 0, 0, 1}, 11}}}, true},
      {{{"AutoConfigURL", {{0, 0, 0, 0}, 1}}}, false},
      {{{"AutoConfigURL", {{0, 0, 'h', 0}, 2}}}, true},
      {{{"AutoConfigURL", {{0, 0, 1}, 7}}}, false},  // a stray last byte is no UTF-16 unit
      {{{"ProxyEnable", {{1}, 0}}}, false},             // REG_NONE never counts
      {{{"ProxyEnable", {{0}, 3}}}, true},              // any other type: data at all
  };
  for (const Case& c : cases) {
    // Administrator rights get the check past its first step, so the proxy values decide next.
    SystemHarness h(R"({"seed": {"admin": true}})", "{}");
    const platform::RegistryStore registry(platform::hive_files_in(h.dir.path() / "registry"));
    // An unrelated value makes sure the key exists, so the result depends on the two proxy values
    // and not on a missing key.
    ASSERT_TRUE(registry.set_value(platform::Hive::CurrentUser, platform::kInternetSettingsKey, "Other", {{1}, 4}, true));
    for (const auto& [name, value] : c.values) {
      ASSERT_TRUE(registry.set_value(platform::Hive::CurrentUser, platform::kInternetSettingsKey, name, value));
    }
    auto checked = check_capture_prerequisites(h.api->capture_rights(), false, true);
    // The adapters are not scripted, so the check may still be refused for one found on the
    // machine running the test. Only the proxy message is looked for.
    const bool refused_for_proxy = !checked && checked.error().message == "检测到系统代理或 PAC 已开启。先关闭 Tarvel 系统代理，再启动应用绑定。";
    EXPECT_EQ(refused_for_proxy, c.set) << c.values.front().first << " " << c.values.front().second.type;
    // Whole-machine capture allows the setting.
    auto allowed = check_capture_prerequisites(h.api->capture_rights(), true, true);
    // The same values with the proxy allowed must not give the proxy message; a refusal for an
    // adapter remains possible.
    EXPECT_FALSE(!allowed && allowed.error().message == "检测到系统代理或 PAC 已开启。先关闭 Tarvel 系统代理，再启动应用绑定。");
  }
}


// The service was unreachable for a moment: the preparation waits for it to answer, then
// switches the guard on with {"enabled": true, "tun": false}.
TEST(GuardServicePreparation, WaitsForTheServiceThenSwitchesTheGuardOn) {
  // The service breaks off twice before it gives its full answer, as a service that is just coming
  // up might.
  SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "running"}},
    "guard_status": [{{"error": ["io", "断开"]}}, {{"error": ["io", "断开"]}}, {}],
    "guard_set": {{"value": {{"active": true, "installed": true}}}}}})", kFullService), kRouted);
  // Without matching files the preparation would ask for a repair first and not get as far as
  // waiting.
  h.install_matching_service();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(h.action("prepare_guard_service", parse(R"({"enable_after_update": true})")), R"({"ok": true, "value": null})");
  const auto took = std::chrono::steady_clock::now() - began;
  // Two passes: the first failed at once, the second came 250 ms later.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  // The upper bound is generous for a slow machine but still catches a wait that runs to a long
  // deadline.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The failed attempts must not send a policy; it goes out once, after the service has answered.
  EXPECT_EQ(h.calls_of("guard_set").size(), 1u);
  json::Value saved = parse(read_text(settings::data_dir() / "settings.json"));
  EXPECT_EQ(*saved.get("system_guard_enabled"), json::Value(true));
  EXPECT_EQ(saved.get("app_capture"), nullptr);  // tun false: capture untouched
}

}  // namespace
}  // namespace tarvel::api
