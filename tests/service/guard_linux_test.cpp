// The system guard with the stand-in core making a real TUN device, in a network namespace
// of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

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

// Polls every 50 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts and f runs at least once. A slow f can overrun the limit, because
// time is checked between calls.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 5s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

bool deviceUp() {
  // With -o the link comes on one line with flags such as <NOARP,UP,LOWER_UP>. The comma in ",UP"
  // keeps LOWER_UP from matching, which reports the carrier and not the administrative state.
  RunResult r = run_command({"ip", "-o", "link", "show", "TarvelGuardTun"});
  return r.exit_code == 0 && r.output.find(",UP") != std::string::npos;
}

bool deviceExists() { return run_command({"ip", "-o", "link", "show", "TarvelGuardTun"}).exit_code == 0; }

// Reads the first line of the output and returns its "value" member. An error reply or broken JSON
// comes back as a string holding the raw line, so callers test is_object() before as_object() and
// can print the cause.
json::Value valueOf(const std::string& line) {
  auto v = json::parse_json_text(line.substr(0, line.find('\n')));
  if (!v || !v->is_object() || v->as_object().find("value") == nullptr) return json::Value("(not a value: " + line + ")");
  return *v->as_object().find("value");
}

// The spec is pasted in as JSON, not quoted: guardSet("null") gives
// {"op":"guard_set","spec":null}, the request that removes the policy.
std::string guardSet(const std::string& spec) { return R"({"op":"guard_set","spec":)" + spec + "}"; }

class Guard : public ::testing::Test {
 protected:
  // The dumps folder has to exist even before a core has run, because directory_iterator in
  // runningGuardCore throws on a missing folder.
  void SetUp() override {
    fs::create_directories(tree.root() + "/dumps");
    writeKnobs("");
  }
  // Replaces the whole file, so an empty argument also clears an earlier setting. With
  // {"delay_ms":15000} the file reads {"dump_dir":"<root>/dumps","tun":{"delay_ms":15000}}. The
  // temporary stream closes at the end of the statement, so the text is on disk when this returns.
  void writeKnobs(const std::string& tun) {
    std::ofstream(tree.root() + "/knobs.json")
        << fmt::format(R"({{"dump_dir":"{}/dumps"{}}})", tree.root(), tun.empty() ? "" : ",\"tun\":" + tun);
  }
  bool start() { return tree.start({"TARVEL_TESTCORE_KNOBS=" + tree.root() + "/knobs.json"}); }
  std::string guardDir() const { return tree.sessions() + "/guard"; }
  // The configuration the running guard core was given, and its pid.
  std::pair<int, json::Value> runningGuardCore() {
    for (const auto& e : fs::directory_iterator(tree.root() + "/dumps")) {
      // Dumps are named after the pid, so 1234.json gives 1234; a file whose name does not begin
      // with a number would make stoi throw.
      int pid = std::stoi(e.path().stem().string());
      std::string cmdline = readFile(fmt::format("/proc/{}/cmdline", pid));
      std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
      // Dumps of ended cores stay in the folder. The command line must name the guard folder,
      // which rules out an ended process, a reused pid and a core run for something else; ") Z" in
      // stat marks a zombie.
      if (cmdline.find(guardDir()) == std::string::npos || stat.find(") Z") != std::string::npos) continue;
      auto v = json::parse_json_text(readFile(e.path().string()));
      // A dump that does not parse, such as one still being written, is passed over. If no dump
      // fits, the pid returned is 0, which the tests read as no guard core running.
      if (v) return {pid, *v};
    }
    return {0, json::Value()};
  }
  ServiceTree tree;
};

TEST_F(Guard, SetPolicyStartsTheGuardCoreAndRemovingItStopsIt) {
  ASSERT_TRUE(start());
  // Both requests go through one run of the tool, which prints one reply per line; the timings are
  // cut from the second line further down.
  RunResult set = tree.pipe({guardSet(kP), R"({"op":"timings"})"});
  json::Value state = valueOf(set.output);
  ASSERT_TRUE(state.is_object()) << set.output << readFile(guardDir() + "/guard.log");
  const auto& s = state.as_object();
  EXPECT_EQ(*s.find("installed"), json::Value(true));
  EXPECT_EQ(*s.find("active"), json::Value(true));
  EXPECT_EQ(*s.find("rules"), *json::parse_json_text(kP));
  EXPECT_EQ(*s.find("service_version"), json::Value("0.15.45"));
  EXPECT_TRUE(deviceUp());
  // The reply's rules were compared as parsed JSON, but the saved file must hold the very bytes
  // that were sent.
  EXPECT_EQ(readFile(guardDir() + "/policy.json"), kP);
  std::string log = readFile(guardDir() + "/guard.log");
  EXPECT_NE(log.find("---- Tarvel guard 启动 "), std::string::npos);
  EXPECT_NE(log.find("\n熔断启动等待 "), std::string::npos) << log;

  std::string timings = set.output.substr(set.output.find('\n') + 1);
  json::Value t = valueOf(timings);
  ASSERT_TRUE(t.is_object()) << timings;
  std::vector<std::string> steps;
  // A step is an array that starts with its name. The names and their order are fixed, so nothing
  // else in the step is compared.
  for (const auto& step : t.as_object().find("guard")->as_array()) steps.push_back(step.as_array()[0].as_string());
  EXPECT_EQ(steps, (std::vector<std::string>{"检查其他 TUN", "配置校验", "启动进程", "等待控制器和网卡"}));

  auto [pid, config] = runningGuardCore();
  ASSERT_NE(pid, 0);
  const auto& rules = config.as_object().find("rules")->as_array();
  // The core matches rules from the top, so its neighbour's own traffic has to be let out before a
  // blocking rule can catch it. The policy's target R1 turns into REJECT here, and the closing
  // MATCH leaves all other traffic direct.
  EXPECT_EQ(rules.front(), json::Value("PROCESS-PATH," + tree.app() + "/core/mihomo,DIRECT"));
  EXPECT_NE(std::find(rules.begin(), rules.end(), json::Value("DOMAIN,service.test,REJECT")), rules.end());
  EXPECT_EQ(rules.back(), json::Value("MATCH,DIRECT"));
  EXPECT_EQ(config.as_object().find("listeners"), nullptr);
  EXPECT_EQ(*config.as_object().find("tun")->as_object().find("device"), json::Value("TarvelGuardTun"));

  // The same policy again keeps the core.
  EXPECT_TRUE(valueOf(tree.pipe({guardSet(kP)}).output).is_object());
  // An unchanged pid shows that the core was not restarted, which would have dropped the device
  // for a moment.
  EXPECT_EQ(runningGuardCore().first, pid);

  // Leaving spec out is an error, while an explicit null removes the policy; a malformed request
  // therefore cannot switch the guard off.
  EXPECT_EQ(tree.pipe({R"({"op":"guard_set"})"}).output, R"({"error":"缺少熔断规则"})" "\n");
  json::Value removed = valueOf(tree.pipe({guardSet("null")}).output);
  ASSERT_TRUE(removed.is_object());
  EXPECT_EQ(*removed.as_object().find("installed"), json::Value(false));
  EXPECT_FALSE(fs::exists(guardDir() + "/policy.json"));
  // The device may take up to five seconds to disappear after the reply, so it is polled before
  // the process is looked for.
  EXPECT_TRUE(eventually([] { return !deviceExists(); }));
  EXPECT_EQ(runningGuardCore().first, 0);
}

TEST_F(Guard, RefusedPoliciesChangeNothing) {
  ASSERT_TRUE(start());
  RunResult set = tree.pipe({guardSet(kP)});
  ASSERT_TRUE(valueOf(set.output).is_object()) << set.exit_code << " " << set.output << readFile(guardDir() + "/guard.log");
  int pid = runningGuardCore().first;
  // The error is written as it stands inside the JSON reply, so the quotes around extra keep their
  // backslashes.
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
    // Checked after every refused request: the saved bytes and the pid must both be those from
    // before the loop, so neither the file nor the core was touched.
    EXPECT_EQ(readFile(guardDir() + "/policy.json"), kP);
    EXPECT_EQ(runningGuardCore().first, pid);
  }
  // Member names are accepted in capitals too. This is the same policy as kP, and it has to give a
  // value, not an unknown field error.
  json::Value upper = valueOf(tree.pipe({guardSet(
      R"({"ACCOUNT":"","BINDINGS":[],"RULES":[{"KIND":"DOMAIN","VALUE":"service.test","TARGET":"R1"}]})")}).output);
  EXPECT_TRUE(upper.is_object());
}

TEST_F(Guard, AnUnreadableSavedPolicyIsQuarantined) {
  fs::create_directories(guardDir());
  // The unknown member "newer" stands for a policy written by a later version. It is in place
  // before the start because the service reads the saved policy as it comes up.
  std::ofstream(guardDir() + "/policy.json") << R"({"account":"","bindings":[],"rules":[],"newer":true})";
  ASSERT_TRUE(start());
  EXPECT_TRUE(fs::exists(guardDir() + "/policy.invalid.json"));
  json::Value state = valueOf(tree.pipe({R"({"op":"guard_status"})"}).output);
  ASSERT_TRUE(state.is_object());
  // The guard still counts as installed although its rules are null, so a policy that cannot be
  // read does not look like a guard that was switched off.
  EXPECT_EQ(*state.as_object().find("installed"), json::Value(true));
  EXPECT_TRUE(state.as_object().find("rules")->is_null());
  // The text goes on with a detail in brackets, so the comparison stops at the opening bracket.
  EXPECT_TRUE(state.as_object().find("error")->as_string().starts_with(
      "系统熔断未生效：保存的熔断规则无法读取或来自更新版本，已隔离为 policy.invalid.json，请重新开启系统熔断。（"));
  // Setting a readable policy ends the quarantine: the old file is kept under the name
  // policy.rejected.json and policy.invalid.json is gone.
  ASSERT_TRUE(valueOf(tree.pipe({guardSet(kP)}).output).is_object());
  EXPECT_TRUE(fs::exists(guardDir() + "/policy.rejected.json"));
  EXPECT_FALSE(fs::exists(guardDir() + "/policy.invalid.json"));
}

TEST_F(Guard, StrayBytesAfterASavedPolicyAreNotRead) {
  fs::create_directories(guardDir());
  // The policy is complete before the newline, and what follows is not JSON. Unlike an unknown
  // member, such a tail must not send the file into quarantine.
  std::ofstream(guardDir() + "/policy.json", std::ios::binary) << kP << "\n\x01{stray";
  ASSERT_TRUE(start());
  EXPECT_FALSE(fs::exists(guardDir() + "/policy.invalid.json"));
  json::Value state = valueOf(tree.pipe({R"({"op":"guard_status"})"}).output);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(*state.as_object().find("rules"), *json::parse_json_text(kP));
}

TEST_F(Guard, ADeniedDeviceFailsTheStartAndTheGuardComesBackWithoutIt) {
  fs::create_directories(guardDir());
  std::ofstream(guardDir() + "/policy.json") << kP;
  // The device error is set before the start, so the guard cannot come up from the saved policy,
  // yet the service itself has to start and answer.
  writeKnobs(R"({"error":"Access is denied."})");
  ASSERT_TRUE(start());
  // Differs from the saved policy in its domain alone, so policy.json would show it if the refused
  // request had been saved.
  const std::string other = R"({"account":"","bindings":[],"rules":[{"kind":"DOMAIN","value":"other.test","target":"R1"}]})";
  RunResult refused = tree.pipe({guardSet(other)});
  EXPECT_EQ(refused.output, R"({"error":"系统拒绝创建或配置熔断网卡，请检查 TUN 服务权限和 /dev/net/tun"})" "\n");
  EXPECT_EQ(readFile(guardDir() + "/policy.json"), kP);

  writeKnobs("");
  // No request asks for a new attempt here. The service has to retry by itself once the knob is
  // cleared, hence 90 s instead of the usual 5.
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
  // The shell is there for the input redirection. Its exec replaces it with the core, so the kill
  // at the end reaches the process that holds the device.
  auto vpn = ChildProcess::start({"sh", "-c", "exec \"$0\" -d \"$1\" -f - < \"$1/c.json\"",
                                  std::string(TARVEL_STAGE_DIR) + "/core/mihomo", other.path()});
  ASSERT_TRUE(vpn);
  ASSERT_TRUE(eventually([] { return run_command({"ip", "-o", "link", "show", "wg-test"}).output.find(",UP") != std::string::npos; }));
  // What the kernel shows of a WireGuard link, which this kernel may not build: its uevent
  // names the kind, and it is no tun device.
  const std::string sysfs = "/sys/class/net/wg-test/";
  std::ofstream(other.path() + "/uevent") << "DEVTYPE=wireguard\nINTERFACE=wg-test\n";
  std::ofstream(other.path() + "/tun_flags") << "";
  for (const char* attribute : {"uevent", "tun_flags"}) {
    // Files in sysfs cannot be given other contents by writing to them, so ordinary files are
    // bound over the two attributes. The device must exist by now, or there would be no path to
    // mount on.
    ASSERT_EQ(::mount((other.path() + "/" + attribute).c_str(), (sysfs + attribute).c_str(), nullptr, MS_BIND, nullptr), 0)
        << attribute;
  }

  EXPECT_EQ(tree.pipe({guardSet(kP)}).output, R"({"error":"已有其他 TUN 网卡运行，请先关闭后再启用系统熔断"})" "\n");
  EXPECT_FALSE(fs::exists(guardDir() + "/policy.json"));
  // The device still exists and still looks like WireGuard, but it is down. The guard can start
  // now, so it is the up state that blocks it and not the presence of the device.
  ASSERT_EQ(run_command({"ip", "link", "set", "dev", "wg-test", "down"}).exit_code, 0);
  RunResult set = tree.pipe({guardSet(kP)});
  json::Value state = valueOf(set.output);
  ASSERT_TRUE(state.is_object()) << set.exit_code << " " << set.output << readFile(guardDir() + "/guard.log");
  EXPECT_EQ(*state.as_object().find("active"), json::Value(true));
  // The mounts come off while the core still holds the device; MNT_DETACH does so even if a file
  // is in use.
  for (const char* attribute : {"uevent", "tun_flags"}) ::umount2((sysfs + attribute).c_str(), MNT_DETACH);
  vpn->kill();
}

TEST_F(Guard, StatusIsAnsweredWhileARestartWaitsForTheDevice) {
  ASSERT_TRUE(start());
  RunResult set = tree.pipe({guardSet(kP)});
  ASSERT_TRUE(valueOf(set.output).is_object()) << set.exit_code << " " << set.output << readFile(guardDir() + "/guard.log");
  int pid = runningGuardCore().first;
  // Needed before the kill: pid 0 would send SIGKILL to the test's whole process group.
  ASSERT_NE(pid, 0);
  // Written before the kill so that the replacement core reads the delay; the one already running
  // has its device up.
  writeKnobs(R"({"delay_ms":15000})");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The upkeep starts a new core within a second and then waits for its device.
  ASSERT_TRUE(eventually([&] { return runningGuardCore().first != 0 && runningGuardCore().first != pid; }, 10s));
  // Gives the new core's start time to reach the wait for its device, so the status request
  // arrives in the middle of it.
  std::this_thread::sleep_for(500ms);
  auto begun = std::chrono::steady_clock::now();
  RunResult status = tree.pipe({R"({"op":"guard_status"})"});
  json::Value state = valueOf(status.output);
  // The device needs 15 s, so a status request that queued behind the restart would take far
  // longer than 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  ASSERT_TRUE(state.is_object()) << status.exit_code << " " << status.output;
  EXPECT_EQ(*state.as_object().find("active"), json::Value(false));
  EXPECT_TRUE(eventually(
      [&] {
        json::Value s = valueOf(tree.pipe({R"({"op":"guard_status"})"}).output);
        return s.is_object() && *s.as_object().find("active") == json::Value(true);
      },
      40s))
      << tree.pipe({R"({"op":"guard_status"})"}).output << readFile(guardDir() + "/guard.log");
}

// The filter table the service keeps, and the protected programs it last applied.
json::Value table(const ServiceTree& tree) {
  // A missing or broken table gives a null value, which filtersFor and count treat as holding
  // nothing.
  auto v = json::parse_json_text(readFile(tree.filterTable()));
  return v ? *v : json::Value();
}

// Matches on the value of the first condition, which holds the program path. The pointers lead
// into t, so they may be used only while t lives and stays unchanged.
std::vector<const json::Value*> filtersFor(const json::Value& t, const std::string& path) {
  std::vector<const json::Value*> out;
  if (!t.is_object()) return out;
  for (const auto& f : t.as_object().find("filters")->as_array()) {
    const auto& c = f.as_object().find("conditions")->as_array();
    if (!c.empty() && *c[0].as_object().find("value") == json::Value(path)) out.push_back(&f);
  }
  return out;
}

// An absent member counts as zero, so a cleared table may have empty arrays or none at all.
std::size_t count(const json::Value& t, const char* member) {
  if (!t.is_object() || t.as_object().find(member) == nullptr) return 0;
  return t.as_object().find(member)->as_array().size();
}

// Takes the bindings as comma-separated objects without brackets; an empty string gives an empty
// list.
std::string bindingPolicy(const std::string& bindings) {
  return R"({"account":"","bindings":[)" + bindings + R"(],"rules":[{"kind":"DOMAIN","value":"service.test","target":"R1"}]})";
}

// The path goes in unescaped, so it must not contain quotes or backslashes.
std::string pathBinding(const std::string& path) {
  return R"({"kind":"path","process":")" + path + R"(","route":"R1"})";
}

TEST_F(Guard, PathBindingsGetFiltersPastTheGuardDevice) {
  const std::string dir = tree.root() + "/apps";
  fs::create_directories(dir);
  std::ofstream(dir + "/Locked.exe") << "x";
  ASSERT_TRUE(start());
  const std::string locked = bindingPolicy(pathBinding(dir + "/Locked.exe"));
  json::Value state = valueOf(tree.pipe({guardSet(locked)}).output);
  ASSERT_TRUE(state.is_object()) << readFile(guardDir() + "/guard.log");
  EXPECT_EQ(*state.as_object().find("wfp"), json::Value(true));
  EXPECT_EQ(*state.as_object().find("wfp_apps"), json::Value(std::uint64_t{1}));
  EXPECT_EQ(*state.as_object().find("wfp_error"), json::Value(""));

  json::Value t = table(tree);
  ASSERT_TRUE(t.is_object()) << readFile(tree.filterTable());
  const auto& providers = t.as_object().find("providers")->as_array();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(*providers[0].as_object().find("key"), json::Value("24471078-4372-49bf-b40d-688a49d5e59b"));
  const auto& sublayers = t.as_object().find("sublayers")->as_array();
  ASSERT_EQ(sublayers.size(), 1u);
  EXPECT_EQ(*sublayers[0].as_object().find("key"), json::Value("ca68ea30-b615-4d13-b836-fbb10eadf2a9"));
  EXPECT_EQ(*sublayers[0].as_object().find("weight"), json::Value(std::uint64_t{24576}));
  EXPECT_EQ(*sublayers[0].as_object().find("name"), json::Value("Tarvel · 应用防直连"));
  auto filters = filtersFor(t, dir + "/Locked.exe");
  // One program gives two filters, one per layer in the order listed below. The total is also 2,
  // so nothing else in the table is filtered.
  ASSERT_EQ(filters.size(), 2u);
  ASSERT_EQ(count(t, "filters"), 2u);
  // The kernel hands out the index when the device is made, so it is read from sysfs. The third
  // condition must carry it, which ties the filter to the present guard device.
  const std::uint64_t ifindex = std::stoull(readFile("/sys/class/net/TarvelGuardTun/ifindex"));
  const char* layers[] = {"c38d57d1-05a7-4c33-904f-7fbceee60e82", "4a72393b-319f-44bc-84c3-ba54dcb3b6b4"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*filters[i]->as_object().find("layer"), json::Value(layers[i]));
    const auto& c = filters[i]->as_object().find("conditions")->as_array();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(*c[2].as_object().find("value"), json::Value(ifindex));
  }
  EXPECT_EQ(readFile(guardDir() + "/kernel-apps.json"), "[\"" + dir + "/Locked.exe\"]");
  struct stat st{};
  ASSERT_EQ(::stat(tree.filterTable().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Refused changes keep the table's bytes and the saved policy.
  const std::string bytes = readFile(tree.filterTable());
  std::string many;
  // Builds app-0.exe to app-512.exe, 513 bindings and so one above the limit of 512. The comma
  // goes before all but the first.
  for (int i = 0; i < 513; ++i) many += fmt::format("{}{}", i > 0 ? "," : "", pathBinding(fmt::format("{}/app-{}.exe", dir, i)));
  // A request this long is read from a file with the tool's @ form instead of being passed as an
  // argument.
  std::ofstream(tree.root() + "/many.json") << guardSet(bindingPolicy(many));
  struct Case {
    std::string request;
    std::string error;
  } cases[] = {
      {"@" + tree.root() + "/many.json", "应用内核保护更新失败：WFP 保护应用超过 512 个，请减少程序绑定"},
      {guardSet(bindingPolicy(pathBinding("/proc/self/Locked.exe"))), "应用内核保护更新失败：WFP 应用路径须位于本机固定磁盘"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree.pipe({c.request}).output, R"({"error":")" + c.error + "\"}\n") << c.error;
    EXPECT_EQ(readFile(tree.filterTable()), bytes);
    EXPECT_EQ(readFile(guardDir() + "/policy.json"), locked);
  }

  // A commit that fails changes neither the table nor the policy.
  std::string faulted = bytes;
  // Puts the fault member in front of the closing brace, which must be the last byte of the table.
  // The code 2150760471 is 0x80320017 in hexadecimal, the form in which the error reply shows it.
  faulted.insert(faulted.size() - 1, R"(,"fault":{"call":"FwpmTransactionCommit0","code":2150760471})");
  std::ofstream(tree.filterTable()) << faulted;
  std::ofstream(dir + "/Second.exe") << "x";
  EXPECT_EQ(tree.pipe({guardSet(bindingPolicy(pathBinding(dir + "/Second.exe")))}).output,
            R"x({"error":"应用内核保护更新失败：WFP 提交事务 (0x80320017)"})x" "\n");
  EXPECT_EQ(readFile(tree.filterTable()), faulted);
  EXPECT_EQ(readFile(guardDir() + "/policy.json"), locked);
  // Takes the fault out again; with it in place the removal below could not commit.
  std::ofstream(tree.filterTable()) << bytes;

  json::Value removed = valueOf(tree.pipe({guardSet("null")}).output);
  ASSERT_TRUE(removed.is_object());
  t = table(tree);
  EXPECT_EQ(count(t, "providers") + count(t, "sublayers") + count(t, "filters"), 0u) << readFile(tree.filterTable());
  EXPECT_EQ(*removed.as_object().find("wfp_apps"), json::Value(std::uint64_t{0}));
}

TEST_F(Guard, ANameBindingProtectsTheProgramOnceSeenRunning) {
  const std::string dir = tree.root() + "/apps";
  fs::create_directories(dir);
  const std::string program = dir + "/probe-app.exe";
  // A copy of sleep under the bound name gives a real process with that program path.
  fs::copy_file("/bin/sleep", program);
  ASSERT_TRUE(start());
  ASSERT_TRUE(valueOf(tree.pipe({guardSet(bindingPolicy(R"({"kind":"name","process":"probe-app.exe","route":"R1"})"))}).output)
                  .is_object());
  // A name alone gives no path to filter on. The wait leaves room for a pass of the upkeep, so an
  // empty table is not just a table read too early.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count(table(tree), "filters"), 0u);

  auto running = ChildProcess::start({program, "30"});
  ASSERT_TRUE(running);
  // Only the size is used, since the table is a temporary and the returned pointers end with it.
  EXPECT_TRUE(eventually([&] { return filtersFor(table(tree), program).size() == 2; }, 10s)) << readFile(tree.filterTable());
  running->kill();
  // After another wait the filters must still be there: a program once seen stays protected when
  // it has ended, and kernel-apps.json keeps its path.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(filtersFor(table(tree), program).size(), 2u);
  EXPECT_EQ(readFile(guardDir() + "/kernel-apps.json"), "[\"" + program + "\"]");
  json::Value state = valueOf(tree.pipe({R"({"op":"guard_status"})"}).output);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(*state.as_object().find("wfp_apps"), json::Value(std::uint64_t{1}));
}

}  // namespace
}  // namespace tarvel::testing
