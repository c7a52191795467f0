#include "desktop/api/api_system.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/crypto/digest.h"
#include "common/crypto/test_support.h"
#include "common/sys/service_manager.h"
#include "desktop/api/desktop_api.h"
#include "desktop/api/dispatch.h"
#include "desktop/api/stand_ins.h"
#include "desktop/platform/registry_store.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using crypto::testing::TempDir;
using crypto::testing::write_file_bytes;
using settings::test::dump;
using settings::test::parse;

// The half second is exactly representable in a double, so it prints as 1700000000.5 in the
// expected JSON and compares equal without a tolerance.
constexpr double kNow = 1700000000.5;
// A program of exactly the legacy size. The harness publishes the digest of these bytes as the
// legacy one, so a file holding them is recognised, and one extra or different byte breaks the
// match.
const std::string kLegacyBytes(kLegacyServiceSize, 'L');

[[maybe_unused]] std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state object over the stand-ins with the real report and guard handlers, the test
// endpoints naming folders of its own: the install root, the elevator, the registry, the
// service registry and the legacy program's digest.
struct SystemHarness {
  // Declared first, so the folder exists before `data` takes a path in it and is removed only
  // after the other members are gone.
  TempDir dir;
  settings::ScopedDataDirOverride data{dir.path() / "home"};
  std::shared_ptr<StandIns> stand_ins;
  std::shared_ptr<DesktopApi> api;

  // Order matters: the folders, the elevator and the endpoints file are written and the variable
  // is set before the state object is built, so whatever reads the endpoints from then on finds
  // them complete.
  SystemHarness(std::string_view script, std::string_view settings_text) {
    std::filesystem::create_directories(dir.path() / "install" / "bin");
    // The fake elevator appends its arguments to elevated.txt and prints `exit 0`, so nothing is
    // really elevated.
    write_file_bytes(dir.path() / "elevator",
                     "#!/bin/sh\necho \"$@\" >> " + (dir.path() / "elevated.txt").string() + "\necho 'exit 0'\n");
    // Without the execute bit the script could not be started as a program.
    std::filesystem::permissions(dir.path() / "elevator", std::filesystem::perms::owner_all);
    json::Object endpoints{{"install_root", (dir.path() / "install").string()},
                           {"elevator", (dir.path() / "elevator").string()},
                           {"registry_root", (dir.path() / "registry").string()},
                           {"service_manager_dir", (dir.path() / "services").string()},
                           {"legacy_service_sha256", crypto::hex_lower(crypto::sha256(kLegacyBytes))}};
    write_file_bytes(dir.path() / "endpoints.json", dump(json::Value(std::move(endpoints))));
    ::setenv("TARVEL_TEST_ENDPOINTS", (dir.path() / "endpoints.json").c_str(), 1);
    stand_ins = std::make_shared<StandIns>(parse(script));
    StandInOptions options;
    options.guard_status_report = guard_status_report;
    options.real_handlers = {"report_guard_status", "set_guard_switches", "prepare_guard_service"};
    options.wall_clock = [] { return kNow; };
    api = desktop_api_on_stand_ins(parse(settings_text), stand_ins, std::move(options));
  }
  // Keeps a later test from picking up a path into this harness's removed folder.
  ~SystemHarness() { ::unsetenv("TARVEL_TEST_ENDPOINTS"); }

  // A failed ASSERT_TRUE returns from this helper only; the calling test is marked failed but runs
  // on.
  void register_service(const std::string& image_path) {
    sys::FileServiceManager manager((dir.path() / "services").string());
    ASSERT_TRUE(manager.register_service("TarvelTunService", image_path));
  }
  std::string action(std::string_view name, const json::Value& payload) {
    return dump(dispatch_action(*api, name, payload));
  }
  // The calls of one operation, as their argument lists.
  std::vector<std::string> calls_of(std::string_view op) {
    std::vector<std::string> found;
    for (const auto& call : stand_ins->take_calls()) {
      // Each match is kept as the dumped argument list, so a call with a single null argument
      // reads `[null]`.
      if (*call.get("op") == json::Value(op)) found.push_back(dump(*call.get("args")));
    }
    return found;
  }
};

// Joins the names in stored order, each followed by a space, so a comparison also checks where the
// report inserted its members.
std::string member_names(const json::Value& value) {
  std::string names;
  for (const auto& member : value.as_object()) names += member.key + " ";
  return names;
}

// For a service that is not running, the state alone decides the advice: missing gives install,
// stopped gives start, and the paused and pending states give retry.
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
    // Doubled braces are literal ones to fmt, so the state "missing" yields {"seed":
    // {"tun_service_state": "missing"}}.
    SystemHarness h(fmt::format(R"({{"seed": {{"tun_service_state": "{}"}}}})", c.state), "{}");
    // Sets a deadline 100 seconds ahead, so the check below proves that the report withdrew it
    // rather than that it was never set.
    h.api->guard_fast_refresh_until.store(kNow + 100);
    EXPECT_EQ(h.action("system_guard_status", json::Object{}), fmt::format(R"({{"ok": true, "value": {}}})", c.reply));
    EXPECT_EQ(h.api->guard_fast_refresh_until.load(), sys::kNever) << c.state;
    // The lock is declared after the harness, so it is released before the harness, and the mutex
    // with it, is destroyed at the end of the iteration.
    std::lock_guard lock(h.api->guard_status_cache_mutex);
    EXPECT_EQ(dump(*h.api->guard_status_cache), c.reply);
    // A service that is not running must not be asked for its guard status.
    EXPECT_TRUE(h.calls_of("guard_status").empty()) << c.state;
  }
}

// For a running service the answer itself decides. A refusal asks for a repair and leaves the
// fast-refresh deadline alone, while an I/O error asks for a retry and withdraws it, as the
// successful answers do.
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
    h.api->guard_fast_refresh_until.store(kNow + 100);
    // Calls the report function directly, without the action's {"ok", "value"} wrapper that the
    // previous test compares.
    EXPECT_EQ(dump(guard_status_report(*h.api)), c.report) << c.guard_status;
    EXPECT_EQ(h.api->guard_fast_refresh_until.load(), c.keeps_fast_refresh ? kNow + 100 : sys::kNever);
    // One report asks the service exactly once, with null as the only argument.
    EXPECT_EQ(h.calls_of("guard_status"), std::vector<std::string>{"[null]"});
  }
}

// Size and digest must both match for the file to count as legacy; the flag gives the same finding
// by itself, as the "small" case shows. A quoted path is accepted with spaces and arguments around
// it.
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
    // The scripted error "own" shows which way a case went: it survives for an ordinary service
    // and is replaced in its place for a legacy one.
    SystemHarness h(R"({"seed": {"tun_service_state": "running"}, "guard_status": {"value": {"error": "own", "active": false}}})",
                    "{}");
    const auto program = h.dir.path() / "TarvelTunService";
    write_file_bytes(program, c.bytes);
    // The pattern comes from the case table at run time, so fmt cannot check it at compile time
    // and needs `runtime`.
    h.register_service(fmt::format(fmt::runtime(c.registered), program.string()));
    h.api->legacy_guard_service.store(c.flag);
    json::Value report = guard_status_report(*h.api);
    if (c.legacy) {
      EXPECT_EQ(dump(report),
                R"({"error": "旧版 Windows 服务无法启动自动熔断，请修复服务。", "active": false, "service_action": "repair", "checked_at": 1700000000.5})")
          << c.registered;
    } else {
      EXPECT_EQ(dump(report), R"({"error": "own", "active": false, "checked_at": 1700000000.5})") << c.registered;
    }
  }
  // A service that names its version clears the flag.
  SystemHarness h(R"({"seed": {"tun_service_state": "running"}, "guard_status": {"value": {"service_version": "1"}}})", "{}");
  h.api->legacy_guard_service.store(true);
  // Version "1" comes without any feature member, so the report adds an error and a service action
  // before the time.
  EXPECT_EQ(member_names(guard_status_report(*h.api)), "service_version error service_action checked_at ");
  EXPECT_FALSE(h.api->legacy_guard_service.load());
}

// The injected reader records each file it opens, so `reads` tells a remembered finding from a
// fresh one.
TEST(GuardStatusReport, TheLegacyCacheKeepsTheFourMostRecentFindings) {
  TempDir dir;
  std::vector<std::string> reads;
  LegacyServiceCache cache([&](const std::filesystem::path& path) -> std::optional<std::string> {
    reads.push_back(path.filename().string());
    return kLegacyBytes;
  });
  const std::string digest = crypto::hex_lower(crypto::sha256(kLegacyBytes));
  for (int i = 0; i < 5; ++i) write_file_bytes(dir.path() / std::to_string(i), kLegacyBytes);
  write_file_bytes(dir.path() / "other", "short");
  // The fifth legacy file, "4", goes beyond the four places and pushes out "0". "other" has the
  // wrong size, so it is turned down without its content being read.
  for (const char* name : {"0", "1", "2", "3", "4", "other", "other"}) {
    EXPECT_EQ(cache.is_legacy((dir.path() / name).string(), digest), std::string_view(name) != "other") << name;
  }
  // "0" and "other" pushed out the oldest two; a file of another size is never read.
  EXPECT_EQ(reads, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // "4" and "3" are still remembered and add no read, while "0" and "1" have to be read again,
  // which explains the two names added to the list.
  for (const char* name : {"4", "3", "0", "1"}) EXPECT_TRUE(cache.is_legacy((dir.path() / name).string(), digest));
  EXPECT_EQ(reads, (std::vector<std::string>{"0", "1", "2", "3", "4", "0", "1"}));
  // A changed file is a new entry; an unreadable one gives no finding and is not kept.
  write_file_bytes(dir.path() / "4", kLegacyBytes + "!");
  // Same path, one byte longer: the earlier positive finding for "4" must not be reused.
  EXPECT_FALSE(cache.is_legacy((dir.path() / "4").string(), digest));
  LegacyServiceCache failing([](const std::filesystem::path&) { return std::nullopt; });
  EXPECT_FALSE(failing.is_legacy((dir.path() / "0").string(), digest));
  EXPECT_FALSE(cache.is_legacy((dir.path() / "missing").string(), digest));
}

// A scripted report gets the fixed clock as its checked_at only when it names none; a scripted 5
// stays 5.
TEST(GuardStatusReport, ScriptedReportsAreFreshUnlessTheScriptSaysWhen) {
  for (const char* scripted : {R"({"value": {"active": true}})", R"({"value": {"active": true, "checked_at": 5}})"}) {
    auto stand_ins = std::make_shared<StandIns>(parse(fmt::format(R"({{"guard_status_report": {}}})", scripted)));
    StandInOptions options;
    options.wall_clock = [] { return kNow; };
    auto api = desktop_api_on_stand_ins(parse("{}"), stand_ins, std::move(options));
    json::Value report = api->environment().guard_status_report(*api);
    // The expected value follows from whether the script's text mentions checked_at at all.
    EXPECT_EQ(*report.get("checked_at"), std::string_view(scripted).find("checked_at") != std::string_view::npos
                                             ? json::Value(5)
                                             : json::Value(kNow));
  }
}

}  // namespace
}  // namespace tarvel::api
