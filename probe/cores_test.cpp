#include "probe/cores.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/json/reader.h"

namespace probe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCore = std::string(TARVEL_STAGE_DIR) + "/core/mihomo";

struct scratch {
  scratch() {
    // A folder of this test's own, so that a second run beside this one never meets it.
    std::string pattern = (fs::temp_directory_path() / "probe-cores-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
    path = pattern;
  }
  ~scratch() { fs::remove_all(path); }
  std::vector<fs::path> probeFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path)) {
      if (e.path().filename().string().rfind("go-probe-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
  fs::path path;
};

command commandFor(const std::string& program, const fs::path& dir) {
  command cmd;
  cmd.core = program;
  cmd.dir = dir.string();
  return cmd;
}

json::Object deadNode(const std::string& name) {
  return json::Object{{"name", name}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 9}};
}

TEST(LaunchCore, StartsAReadyCoreAndClosesItWithoutTrace) {
  scratch dir;
  context ctx;
  // A first proxy whose name needs escaping is the readiness path; the core knows it only
  // when it arrives escaped.
  json::Object config{{"proxies", json::Array{deadNode("a b/c"), deadNode("second")}}};
  auto started = launchCore(ctx, config, commandFor(kCore, dir.path));
  ASSERT_TRUE(started) << started.error().message;
  controllerAccess access = (*started)->controller();
  EXPECT_EQ(access.base, "http://" + access.address);
  EXPECT_EQ(access.address.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(access.secret.size(), 64u);
  EXPECT_EQ(access.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(dir.probeFolders().size(), 1u);
  EXPECT_FALSE((*started)->exited());
  (*started)->close();
  EXPECT_TRUE((*started)->exited());
  EXPECT_TRUE(dir.probeFolders().empty());
  (*started)->close();  // a second close does nothing
}

TEST(LaunchCore, KeepsAGivenControllerAndSecret) {
  struct Case {
    const char* what;
    bool withSecret;
  } cases[] = {{"with a secret", true}, {"without a secret", false}};
  for (const Case& c : cases) {
    scratch dir;
    context ctx;
    auto port = freePorts(1);
    ASSERT_TRUE(port);
    std::string address = "127.0.0.1:" + std::to_string(port->front());
    json::Object config{{"external-controller", address}};
    if (c.withSecret) config.set("secret", "given");
    auto started = launchCore(ctx, config, commandFor(kCore, dir.path));
    ASSERT_TRUE(started) << c.what;
    EXPECT_EQ((*started)->controller().address, address) << c.what;
    EXPECT_EQ((*started)->controller().secret, c.withSecret ? "given" : "") << c.what;
    (*started)->close();
  }
}

TEST(LaunchCore, FailuresSayWhetherTheCoreRejectedItsConfiguration) {
  struct Case {
    const char* what;
    std::string program;
    json::Object config;
    bool rejected;
  } cases[] = {
      {"unknown proxy type", kCore,
       json::Object{{"proxies", json::Array{json::Object{{"name", "x"}, {"type", "foo"}, {"server", "a.com"}, {"port", 1}}}}},
       true},
      {"no such program", "/nowhere/mihomo", json::Object{}, false},
  };
  for (const Case& c : cases) {
    scratch dir;
    context ctx;
    auto started = launchCore(ctx, c.config, commandFor(c.program, dir.path));
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().rejected, c.rejected) << c.what;
    EXPECT_TRUE(dir.probeFolders().empty()) << c.what;
  }
}

TEST(StartCore, HandsTheCoreItsBaseConfigurationSortedWithAnEmptyConfigVariable) {
  scratch dir;
  // A stand-in program that keeps what it was given and then fails.
  fs::path script = dir.path / "record.sh";
  fs::path seen = dir.path / "seen";
  fs::create_directories(seen);
  std::ofstream(script) << "#!/bin/sh\ncat > '" << seen.string() << "/config'\necho \"$@\" > '" << seen.string()
                        << "/args'\nenv > '" << seen.string() << "/env'\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  context ctx;
  // Numbers of a decoded command are doubles; the core gets them in their shortest form.
  auto decoded = decodeCommand(
      R"({"op":"init","config":{"proxies":[{"name":"n1","type":"socks5","server":"127.0.0.1","port":443}],"rules":"x"}})");
  ASSERT_TRUE(decoded);
  command cmd = *decoded;
  cmd.core = script.string();
  cmd.dir = dir.path.string();
  json::Object overrides{{"listeners", json::Array{}}, {"mode", "global"}};
  auto started = startCore(ctx, &overrides, cmd);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().rejected);

  std::ifstream configFile(seen / "config");
  std::string text((std::istreambuf_iterator<char>(configFile)), std::istreambuf_iterator<char>());
  auto config = tarvel::json::parse_json_text(text);
  ASSERT_TRUE(config) << text;
  std::vector<std::string> keys;
  for (const auto& m : config->as_object()) keys.push_back(m.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys, (std::vector<std::string>{"allow-lan", "dns", "external-controller", "hosts", "listeners", "log-level",
                                            "mode", "proxies", "rules", "secret", "tun", "unified-delay"}));
  EXPECT_EQ(*config->get("mode"), json::Value("global"));
  EXPECT_EQ(*config->get("log-level"), json::Value("silent"));
  EXPECT_EQ(*config->get("allow-lan"), json::Value(false));
  EXPECT_EQ(*config->get("unified-delay"), json::Value(true));
  EXPECT_EQ(*config->get("rules"), json::Value(json::Array{json::Value("MATCH,REJECT")}));
  EXPECT_EQ(*config->get("tun"), json::Value(json::Object{{"enable", false}}));
  EXPECT_EQ(config->get("proxies")->as_array().size(), 1u);
  EXPECT_NE(text.find("\"port\":443,"), std::string::npos) << "numbers are written shortest: " << text;

  std::ifstream argsFile(seen / "args");
  std::string args((std::istreambuf_iterator<char>(argsFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args.rfind("-d " + (dir.path / "go-probe-").string(), 0), 0u) << args;
  EXPECT_NE(args.find(" -f -\n"), std::string::npos) << args;
  std::ifstream envFile(seen / "env");
  std::string env((std::istreambuf_iterator<char>(envFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(("\n" + env).find("\nCLASH_CONFIG_STRING=\n"), std::string::npos);
  EXPECT_TRUE(dir.probeFolders().empty());
}

class fakeCore : public core {
 public:
  explicit fakeCore(bool exited) : exited_(exited) {}
  bool exited() const override { return exited_; }
  void close() override { closed = true; }
  bool closed = false;

 private:
  bool exited_;
};

TEST(Usable, KeepsAFreshLiveCoreAndRestartsTheRest) {
  struct Case {
    const char* what;
    bool exited;
    std::chrono::seconds age;
    bool kept;
  } cases[] = {
      {"fresh", false, 0s, true},
      {"600 seconds is still fresh", false, 600s, true},
      {"601 seconds is old", false, 601s, false},
      {"exited", true, 1s, false},
  };
  context ctx;
  scratch dir;
  command lastInit = commandFor("/nowhere/mihomo", dir.path);
  for (const Case& c : cases) {
    auto fake = std::make_shared<fakeCore>(c.exited);
    auto now = std::chrono::steady_clock::now();
    auto startedAt = now - c.age;
    auto got = usableAt(ctx, fake, startedAt, lastInit, now);
    ASSERT_EQ(got.has_value(), c.kept) << c.what;
    EXPECT_EQ(fake->closed, !c.kept) << c.what;
    if (c.kept) {
      EXPECT_EQ(got->current, fake) << c.what;
      EXPECT_EQ(got->startedAt, startedAt) << c.what;
    }
  }
  auto none = usable(ctx, nullptr, {}, lastInit);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->current, nullptr);
}

TEST(FreePorts, AreDistinctAndFree) {
  auto ports = freePorts(64);
  ASSERT_TRUE(ports);
  EXPECT_EQ(std::set<std::uint16_t>(ports->begin(), ports->end()).size(), 64u);
  for (auto p : *ports) EXPECT_TRUE(tarvel::sys::Listener::bind("127.0.0.1", p, 1)) << p;
}

TEST(FreePorts, LeaveOutThePortsGivenBesides) {
  // The first ports are free again once handed out; so many that the system, choosing
  // among a few thousand, would hand out some of them again if nothing held them.
  auto first = freePorts(400);
  ASSERT_TRUE(first);
  auto second = freePorts(400, {first->begin(), first->end()});
  ASSERT_TRUE(second);
  std::set<std::uint16_t> all(first->begin(), first->end());
  all.insert(second->begin(), second->end());
  EXPECT_EQ(all.size(), 800u);
}

}  // namespace
}  // namespace probe
