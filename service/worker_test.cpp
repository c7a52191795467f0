/*
 * Checks the worker without launching a core: log reading against a real file, and the
 * configuration built for a guarded session. The guarded test calls configure directly with a fake
 * interface detector and carries the private listener map over by hand, as start and reload would.
 * Each test works in its own temporary folder, named after the process, and removes it at the end.
 */
#include "service/worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text/base64.h"
#include "coreconfig/rules.h"

#include <fmt/format.h>

namespace service {
namespace {

namespace fs = std::filesystem;

TEST(WorkerLog, ChunksFromTheOffset) {
  fs::path dir = fs::temp_directory_path() / ("tarvel-worker-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  worker w(resources{}, dir.string());
  EXPECT_EQ(w.logData(0).value(), "");  // no log yet
  auto negative = w.logData(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "无效的日志位置");

  std::string text(70000, 'x');
  // Marks the first byte of the second chunk, so a chunk one byte too long or too short would
  // change the expected text.
  text[65536] = 'y';
  // The temporary stream closes at the end of this statement, so the data is on file before the
  // reads.
  std::ofstream(dir / "core.log", std::ios::binary) << text;
  struct Case {
    std::int64_t offset;
    std::string want;
  } cases[] = {
      {0, text.substr(0, 65536)}, {65536, text.substr(65536)}, {69999, "x"}, {70000, ""}, {1 << 30, ""}};
  // The second chunk is short, 4464 bytes. Offsets at and far past the end both give an empty
  // text, not an error.
  for (const Case& c : cases) {
    EXPECT_EQ(w.logData(c.offset).value(), tarvel::text::base64_encode(c.want)) << c.offset;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// Builds settings with routes R1 to Rn on ports 17001 upward. Braces are doubled because the text
// passes through the formatter.
std::string settingsText(int routes, bool capture) {
  std::string list;
  for (int i = 1; i <= routes; ++i) {
    list += fmt::format(R"({}{{"name":"R{}","mode":"自定义链路","chain":["n1"],"combos":[["n1"]],"port":{}}})",
                        i == 1 ? "" : ",", i, 17000 + i);
  }
  return fmt::format(R"({{"nodes":{{"n1":{{"type":"socks5","server":"127.0.0.1","port":1080}}}},"routes":[{}],)"
                     R"("app_capture":{},"tun_scope":"all","smart_routing":{{"enabled":true,"port":17900,"default":"R1"}},)"
                     R"("bindings":[{{"kind":"name","process":"Claude.exe","route":"R2"}}]}})",
                     list, capture ? "true" : "false");
}

TEST(GuardedWorker, PrivateListenersForEveryRouteListener) {
  fs::path dir = fs::temp_directory_path() / ("tarvel-guarded-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto catalog = coreconfig::LoadCatalog();
  ASSERT_TRUE(catalog);
  // The core path may be missing because configure(false) skips validation.
  resources res{"/nonexistent/core", std::string(TARVEL_STAGE_DIR) + "/assets", dir.string(),
                std::make_shared<const coreconfig::Catalog>(*catalog)};
  worker w(res, dir.string());
  w.guarded = true;
  // Without validation configure does not pick an endpoint, so one is set here.
  w.ep.port = 40000;
  w.ep.secret = "s";
  w.detectInterface = [] { return Result<std::string>(std::string("eth7")); };

  auto two = coreconfig::DecodeSettings(settingsText(2, true));
  ASSERT_TRUE(two) << two.error().message;
  auto made = w.configure(false, *two);
  ASSERT_TRUE(made) << made.error().message;
  auto config = parse(made->bytes).value();
  const auto& c = config.as_object();
  EXPECT_EQ(Encode(*c.find("tun")), R"({"enable":false})");
  EXPECT_EQ(*c.find("find-process-mode"), Value("always"));
  EXPECT_EQ(*c.find("interface-name"), Value("eth7"));
  std::vector<std::string> names;
  for (const Value& l : c.find("listeners")->as_array()) {
    const auto& o = l.as_object();
    names.push_back(o.find("name")->as_string());
    if (names.back().starts_with("guard-in-")) {
      const auto& user = o.find("users")->as_array().at(0).as_object();
      EXPECT_EQ(*user.find("username"), Value("tarvel-guard"));
      // The length shows that the password came from the port picker and not from the trial maker.
      EXPECT_EQ(user.find("password")->as_string().size(), 43u);
      EXPECT_EQ(*o.find("listen"), Value("127.0.0.1"));
    }
  }
  // Session listeners keep their order, and the twins follow in the same order.
  EXPECT_EQ(names, (std::vector<std::string>{"tarvel-1", "tarvel-2", "tarvel-smart", "guard-in-tarvel-1",
                                             "guard-in-tarvel-2", "guard-in-tarvel-smart"}));
  std::string rules = Encode(*c.find("rules"));
  EXPECT_NE(rules.find("PROCESS-NAME,Claude.exe"), std::string::npos);
  EXPECT_NE(rules.find("IN-NAME,guard-in-tarvel-1,"), std::string::npos);
  ASSERT_EQ(made->live.Routes.size(), 2u);
  ASSERT_TRUE(made->live.Fallback);
  // Smart routing is enabled, so its listener takes the fallback ahead of the selected route.
  EXPECT_EQ(made->live.Fallback->Port, made->privateMap.at("tarvel-smart").Port);
  // The settings name no selection, so the first route is used.
  EXPECT_EQ(made->live.Selected, "R1");
  EXPECT_FALSE(made->live.Routes.at("R1").Target.empty());

  // A reload with one more route keeps the listeners handed out and adds one.
  w.privateMap = made->privateMap;
  // Capture is off here; configure still accepts the settings because the worker is guarded.
  auto three = coreconfig::DecodeSettings(settingsText(3, false));
  auto again = w.configure(false, *three);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->privateMap.at("tarvel-1"), made->privateMap.at("tarvel-1"));
  EXPECT_EQ(again->privateMap.at("tarvel-smart"), made->privateMap.at("tarvel-smart"));
  // Three routes and the smart listener.
  EXPECT_EQ(again->privateMap.size(), 4u);
  EXPECT_FALSE(again->live.Fallback);  // capture is off

  // No interface to be found: the guarded session cannot start.
  worker lost(res, dir.string());
  lost.guarded = true;
  // Detection succeeds with an empty name, which leads to a different message than a detector that
  // fails.
  lost.detectInterface = [] { return Result<std::string>(std::string()); };
  auto none = lost.configure(false, *two);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "未找到物理默认路由网卡，无法启动系统熔断代理");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace service
