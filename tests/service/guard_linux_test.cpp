// The system guard with the stand-in core making a real TUN device, in a network namespace
// of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "tests/service/service_tree.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kP = R"({"account":"","bindings":[],"rules":[{"kind":"DOMAIN","value":"service.test","target":"R1"}]})";

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 5s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

bool deviceUp() {
  RunResult r = run_command({"ip", "-o", "link", "show", "TarvelGuardTun"});
  return r.exit_code == 0 && r.output.find(",UP") != std::string::npos;
}

bool deviceExists() { return run_command({"ip", "-o", "link", "show", "TarvelGuardTun"}).exit_code == 0; }

json::Value valueOf(const std::string& line) {
  auto v = json::parse_json_text(line.substr(0, line.find('\n')));
  if (!v || !v->is_object() || v->as_object().find("value") == nullptr) return json::Value("(not a value: " + line + ")");
  return *v->as_object().find("value");
}

std::string guardSet(const std::string& spec) { return R"({"op":"guard_set","spec":)" + spec + "}"; }

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree.root() + "/dumps");
    writeKnobs("");
  }
  void writeKnobs(const std::string& tun) {
    std::ofstream(tree.root() + "/knobs.json")
        << fmt::format(R"({{"dump_dir":"{}/dumps"{}}})", tree.root(), tun.empty() ? "" : ",\"tun\":" + tun);
  }
  bool start() { return tree.start({"TARVEL_TESTCORE_KNOBS=" + tree.root() + "/knobs.json"}); }
  std::string guardDir() const { return tree.sessions() + "/guard"; }
  // The configuration the running guard core was given, and its pid.
  std::pair<int, json::Value> runningGuardCore() {
    for (const auto& e : fs::directory_iterator(tree.root() + "/dumps")) {
      int pid = std::stoi(e.path().stem().string());
      std::string cmdline = readFile(fmt::format("/proc/{}/cmdline", pid));
      std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
      if (cmdline.find(guardDir()) == std::string::npos || stat.find(") Z") != std::string::npos) continue;
      auto v = json::parse_json_text(readFile(e.path().string()));
      if (v) return {pid, *v};
    }
    return {0, json::Value()};
  }
  ServiceTree tree;
};

TEST_F(Guard, SetPolicyStartsTheGuardCoreAndRemovingItStopsIt) {
  ASSERT_TRUE(start());
  RunResult set = tree.pipe({guardSet(kP), R"({"op":"timings"})"});
  json::Value state = valueOf(set.output);
  ASSERT_TRUE(state.is_object()) << set.output << readFile(guardDir() + "/guard.log");
  const auto& s = state.as_object();
  EXPECT_EQ(*s.find("installed"), json::Value(true));
  EXPECT_EQ(*s.find("active"), json::Value(true));
  EXPECT_EQ(*s.find("rules"), *json::parse_json_text(kP));
  EXPECT_EQ(*s.find("service_version"), json::Value("0.15.45"));
  EXPECT_TRUE(deviceUp());
  EXPECT_EQ(readFile(guardDir() + "/policy.json"), kP);
  std::string log = readFile(guardDir() + "/guard.log");
  EXPECT_NE(log.find("---- Tarvel guard 启动 "), std::string::npos);
  EXPECT_NE(log.find("\n熔断启动等待 "), std::string::npos) << log;

  std::string timings = set.output.substr(set.output.find('\n') + 1);
  json::Value t = valueOf(timings);
  ASSERT_TRUE(t.is_object()) << timings;
  std::vector<std::string> steps;
  for (const auto& step : t.as_object().find("guard")->as_array()) steps.push_back(step.as_array()[0].as_string());
  EXPECT_EQ(steps, (std::vector<std::string>{"检查其他 TUN", "配置校验", "启动进程", "等待控制器和网卡"}));

  auto [pid, config] = runningGuardCore();
  ASSERT_NE(pid, 0);
  const auto& rules = config.as_object().find("rules")->as_array();
  EXPECT_EQ(rules.front(), json::Value("PROCESS-PATH," + tree.app() + "/core/mihomo,DIRECT"));
  EXPECT_NE(std::find(rules.begin(), rules.end(), json::Value("DOMAIN,service.test,REJECT")), rules.end());
  EXPECT_EQ(rules.back(), json::Value("MATCH,DIRECT"));
  EXPECT_EQ(config.as_object().find("listeners"), nullptr);
  EXPECT_EQ(*config.as_object().find("tun")->as_object().find("device"), json::Value("TarvelGuardTun"));

  // The same policy again keeps the core.
  EXPECT_TRUE(valueOf(tree.pipe({guardSet(kP)}).output).is_object());
  EXPECT_EQ(runningGuardCore().first, pid);

  EXPECT_EQ(tree.pipe({R"({"op":"guard_set"})"}).output, R"({"error":"缺少熔断规则"})" "\n");
  json::Value removed = valueOf(tree.pipe({guardSet("null")}).output);
  ASSERT_TRUE(removed.is_object());
  EXPECT_EQ(*removed.as_object().find("installed"), json::Value(false));
  EXPECT_FALSE(fs::exists(guardDir() + "/policy.json"));
  EXPECT_TRUE(eventually([] { return !deviceExists(); }));
  EXPECT_EQ(runningGuardCore().first, 0);
}

TEST_F(Guard, RefusedPoliciesChangeNothing) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(valueOf(tree.pipe({guardSet(kP)}).output).is_object());
  int pid = runningGuardCore().first;
  struct Case {
    std::string spec;
    std::string error;
  } cases[] = {
      {R"({"account":"","bindings":[],"rules":[],"extra":1})", "json: unknown field \\\"extra\\\""},
      {R"({"account":"","bindings":[],"rules":null})", "系统熔断规则无效"},
      {R"({"account":"","bindings":[],"rules":[],"disabled_categories":["Mail"]})", "未知规则分类"},
      {R"({"account":"","bindings":[{"kind":"name","process":"a.exe","route":"DIRECT"}],"rules":[]})", "应用绑定需要代理链路"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree.pipe({guardSet(c.spec)}).output, R"({"error":")" + c.error + "\"}\n") << c.spec;
    EXPECT_EQ(readFile(guardDir() + "/policy.json"), kP);
    EXPECT_EQ(runningGuardCore().first, pid);
  }
  json::Value upper = valueOf(tree.pipe({guardSet(
      R"({"ACCOUNT":"","BINDINGS":[],"RULES":[{"KIND":"DOMAIN","VALUE":"service.test","TARGET":"R1"}]})")}).output);
  EXPECT_TRUE(upper.is_object());
}

TEST_F(Guard, AnUnreadableSavedPolicyIsQuarantined) {
  fs::create_directories(guardDir());
  std::ofstream(guardDir() + "/policy.json") << R"({"account":"","bindings":[],"rules":[],"newer":true})";
  ASSERT_TRUE(start());
  EXPECT_TRUE(fs::exists(guardDir() + "/policy.invalid.json"));
  json::Value state = valueOf(tree.pipe({R"({"op":"guard_status"})"}).output);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(*state.as_object().find("installed"), json::Value(true));
  EXPECT_TRUE(state.as_object().find("rules")->is_null());
  EXPECT_TRUE(state.as_object().find("error")->as_string().starts_with(
      "系统熔断未生效：保存的熔断规则无法读取或来自更新版本，已隔离为 policy.invalid.json，请重新开启系统熔断。（"));
  ASSERT_TRUE(valueOf(tree.pipe({guardSet(kP)}).output).is_object());
  EXPECT_TRUE(fs::exists(guardDir() + "/policy.rejected.json"));
  EXPECT_FALSE(fs::exists(guardDir() + "/policy.invalid.json"));
}

TEST_F(Guard, ADeniedDeviceFailsTheStartAndTheGuardComesBackWithoutIt) {
  fs::create_directories(guardDir());
  std::ofstream(guardDir() + "/policy.json") << kP;
  writeKnobs(R"({"error":"Access is denied."})");
  ASSERT_TRUE(start());
  const std::string other = R"({"account":"","bindings":[],"rules":[{"kind":"DOMAIN","value":"other.test","target":"R1"}]})";
  RunResult refused = tree.pipe({guardSet(other)});
  EXPECT_EQ(refused.output, R"({"error":"Windows 拒绝创建或配置熔断网卡，请检查 TUN 服务权限和驱动"})" "\n");
  EXPECT_EQ(readFile(guardDir() + "/policy.json"), kP);

  writeKnobs("");
  EXPECT_TRUE(eventually(
      [&] {
        json::Value s = valueOf(tree.pipe({R"({"op":"guard_status"})"}).output);
        return s.is_object() && *s.as_object().find("active") == json::Value(true);
      },
      90s));
  EXPECT_TRUE(deviceUp());
}

TEST_F(Guard, AnotherTunDeviceThatIsUpBlocksTheStart) {
  ASSERT_TRUE(start());
  // A stand-in core holds the other device up, as a VPN would.
  TempDir other;
  std::ofstream(other.path() + "/c.json") << R"({"tun":{"enable":true,"device":"wg-test"},"rules":["MATCH,DIRECT"]})";
  auto vpn = ChildProcess::start({"sh", "-c", "exec \"$0\" -d \"$1\" -f - < \"$1/c.json\"",
                                  std::string(TARVEL_STAGE_DIR) + "/core/mihomo", other.path()});
  ASSERT_TRUE(vpn);
  ASSERT_TRUE(eventually([] { return run_command({"ip", "-o", "link", "show", "wg-test"}).output.find(",UP") != std::string::npos; }));
  ASSERT_EQ(run_command({"ip", "link", "set", "dev", "wg-test", "alias", "WireGuard Tunnel"}).exit_code, 0);

  EXPECT_EQ(tree.pipe({guardSet(kP)}).output, R"({"error":"已有其他 TUN 网卡运行，请先关闭后再启用系统熔断"})" "\n");
  EXPECT_FALSE(fs::exists(guardDir() + "/policy.json"));
  ASSERT_EQ(run_command({"ip", "link", "set", "dev", "wg-test", "down"}).exit_code, 0);
  json::Value state = valueOf(tree.pipe({guardSet(kP)}).output);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(*state.as_object().find("active"), json::Value(true));
  vpn->kill();
}

TEST_F(Guard, StatusIsAnsweredWhileARestartWaitsForTheDevice) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(valueOf(tree.pipe({guardSet(kP)}).output).is_object());
  int pid = runningGuardCore().first;
  ASSERT_NE(pid, 0);
  writeKnobs(R"({"delay_ms":15000})");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The upkeep starts a new core within a second and then waits for its device.
  ASSERT_TRUE(eventually([&] { return runningGuardCore().first != 0 && runningGuardCore().first != pid; }, 10s));
  std::this_thread::sleep_for(500ms);
  auto begun = std::chrono::steady_clock::now();
  json::Value state = valueOf(tree.pipe({R"({"op":"guard_status"})"}).output);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(*state.as_object().find("active"), json::Value(false));
  EXPECT_TRUE(eventually(
      [&] {
        json::Value s = valueOf(tree.pipe({R"({"op":"guard_status"})"}).output);
        return s.is_object() && *s.as_object().find("active") == json::Value(true);
      },
      40s));
}

}  // namespace
}  // namespace tarvel::testing
