#include "desktop/import/proxy_locator.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/sys/socket.h"
#include "desktop/browser/session_processes.h"
#include "desktop/import/unix_test_server.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/scripted_http_server.h"

namespace tarvel::imports {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersion = "HTTP/1.1 200 OK\r\n\r\n{\"version\":\"v1\"}";

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Points the configuration roots and the pipe folder of the search at a fresh folder.
class LocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "HOME", "XDG_RUNTIME_DIR", "TARVEL_TEST_ENDPOINTS"}) {
      if (const char* value = ::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("HOME", (root() / "home").c_str(), 1);
    fs::create_directories(root() / "home");
  }
  void TearDown() override {
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "HOME", "XDG_RUNTIME_DIR", "TARVEL_TEST_ENDPOINTS"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  fs::path root() const { return dir_.path(); }

  tarvel::testing::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LocatorTest, ReadsTheControllerKeysOfAConfigurationFile) {
  const struct {
    std::string name;
    std::string text;
    std::optional<std::array<std::string, 3>> values;  // secret, controller, pipe
  } cases[] = {
      {"config.yaml", "secret: \"abc\" # note\nexternal-controller: ':9090'\n", {{"abc", ":9090", ""}}},
      {"a.yaml", "dns:\n  secret: inner\nsecret: a#b\nsecret: later\r\nexternal-controller-pipe: \\\\.\\pipe\\verge-mihomo\n",
       {{"a#b", "", "\\\\.\\pipe\\verge-mihomo"}}},
      {"b.yml", "secret: 'x\"\nexternal-controller:\t127.0.0.1:9097  \n", {{"'x\"", "127.0.0.1:9097", ""}}},
      {"config.json", R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": 12}}})",
       {{"12", "127.0.0.1:9090", ""}}},
      {"CONFIG.JSON", R"({"experimental": [], "secret": "top"})", {{"", "", ""}}},
      {"config2.json", R"({"experimental": [1], "clash_api": {"secret": "s"}})", {{"", "", ""}}},
      {"config3.json", R"([1])", std::nullopt},
      {"config4.json", "{nope", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path path = root() / c.name;
    write(path, c.text);
    auto values = read_controller_values(path.string());
    ASSERT_EQ(values.has_value(), c.values.has_value()) << c.name;
    if (!values) continue;
    EXPECT_EQ(values->secret, (*c.values)[0]) << c.name;
    EXPECT_EQ(values->controller, (*c.values)[1]) << c.name;
    EXPECT_EQ(values->pipe, (*c.values)[2]) << c.name;
  }
  // Only a regular file is read: a FIFO at the path neither hangs nor counts.
  fs::path fifo = root() / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_controller_values(fifo.string()));
  EXPECT_FALSE(read_controller_values((root() / "missing.yaml").string()));
}

TEST_F(LocatorTest, ExaminesOnlyTheFirstSixteenMebibytes) {
  fs::path path = root() / "big.yaml";
  std::string text = "secret: early\n" + std::string(kLocatorReadLimit, '#') + "\nexternal-controller: :9090\n";
  write(path, text);
  auto values = read_controller_values(path.string());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->secret, "early");
  EXPECT_EQ(values->controller, "");
}

TEST_F(LocatorTest, ListsCandidateFilesOnceInRootOrder) {
  const fs::path data = root() / "data";
  write(data / "clash-verge.yaml", "");
  write(data / "config.yaml", "");
  write(data / "work" / "config.json", "");
  fs::create_directories(data / "config.yml");  // a folder of that name is no candidate
  const fs::path config = root() / "xdg";
  write(config / "Clash-Verge" / "profiles" / "config.yml", "");
  write(config / "other" / "config.yaml", "");
  write(root() / "home" / ".config" / "mihomo" / "config.yaml", "");
  write(root() / "home" / "Library" / "Application Support" / "io.flclash" / "binConfigs" / "config.yaml", "");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("APPDATA", data.c_str(), 1);  // the process folder again, through another root
  ::setenv("LOCALAPPDATA", "", 1);
  auto files = find_proxy_software_config_files({data.string(), "", (root() / "absent").string()});
  const std::vector<std::string> expected{
      (data / "clash-verge.yaml").string(),
      (data / "config.yaml").string(),
      (data / "work" / "config.json").string(),
      (config / "Clash-Verge" / "profiles" / "config.yml").string(),
      (root() / "home" / ".config" / "mihomo" / "config.yaml").string(),
      (root() / "home" / "Library" / "Application Support" / "io.flclash" / "binConfigs" / "config.yaml").string(),
  };
  EXPECT_EQ(files, expected);
}

// A shell that stays, under the arguments a proxy program would have; its sleep lets go of
// the output pipe, so the shell's end is the output's end and the test need not wait it out.
constexpr const char* kHold = "sleep 30 >/dev/null 2>&1; :";

TEST_F(LocatorTest, TakesTheFoldersOfTheProcessArguments) {
  const fs::path data = root() / "with space";
  fs::create_directories(data);
  auto child = tarvel::testing::ChildProcess::start(
      {"/bin/sh", "-c", kHold, "verge-mihomo", "-d", data.string(), "-f", "config.yaml"}, "");
  ASSERT_TRUE(child);
  auto args = browser::read_process_command_line_args(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/sh", "-c", kHold, "verge-mihomo", "-d", data.string(), "-f",
                                             "config.yaml"}));
  auto folders = proxy_process_folders(static_cast<std::uint32_t>(child->pid()));
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], data.string());
  EXPECT_EQ(folders[1], ".");
  EXPECT_EQ(folders[2], fs::canonical("/bin/sh").parent_path().string());
  EXPECT_EQ(browser::read_process_command_line_args(0x7ffffff0u), std::nullopt);
}

TEST_F(LocatorTest, FindsTheControllerTheProcessFoldersName) {
  tarvel::testing::ScriptedServer server({std::string(kVersion)});
  const fs::path data = root() / "clash-verge";
  write(data / "config.yaml", "secret: s\nexternal-controller: 127.0.0.1:" + std::to_string(server.port()) + "\n");
  auto child = tarvel::testing::ChildProcess::start({"/bin/sh", "-c", kHold, "verge-mihomo", "-d", data.string()}, "");
  ASSERT_TRUE(child);
  auto found = inspect_proxy_software(json::Object{{"pid", json::Value::u64(static_cast<std::uint64_t>(child->pid()))},
                                                   {"port", json::Value::u64(1)}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->config_path, (data / "config.yaml").string());
  EXPECT_EQ(found->address.tcp, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(found->secret, "s");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /version HTTP/1.1\r\n")) << requests[0];
}

TEST_F(LocatorTest, PrefersTheNamedPipeAndListsFamilyPipesMihomoFirst) {
  const fs::path pipes = root() / "run";
  fs::create_directories(pipes);
  write(root() / "endpoints.json", R"({"pipe_dir": ")" + pipes.string() + R"("})");
  ::setenv("TARVEL_TEST_ENDPOINTS", (root() / "endpoints.json").c_str(), 1);
  test_servers::UnixScriptedServer service((pipes / "clash-verge-service").string(), {});
  test_servers::UnixScriptedServer verge((pipes / "verge-mihomo").string(), {std::string(kVersion)});
  test_servers::UnixScriptedServer other((pipes / "Clash-X").string(), {});
  test_servers::UnixScriptedServer plain((pipes / "sing").string(), {});
  write(pipes / "mihomo-file", "");  // not a socket
  auto names = controller_pipe_names();
  EXPECT_EQ(names, (std::vector<std::string>{"verge-mihomo", "Clash-X"}));

  const fs::path data = root() / "verge";
  write(data / "clash-verge.yaml",
        "external-controller: 127.0.0.1:1\nexternal-controller-pipe: \\\\.\\pipe\\verge-mihomo\nsecret: p\n");
  auto found = locate_proxy_software(false, 0, {});
  ASSERT_FALSE(found);  // the process folders are not known, and no root holds the file
  ::setenv("XDG_CONFIG_HOME", root().c_str(), 1);
  found = locate_proxy_software(false, 0, {});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->address.pipe_path, (pipes / "verge-mihomo").string());
  EXPECT_EQ(found->config_path, (data / "clash-verge.yaml").string());
  ASSERT_EQ(verge.requests().size(), 1u);
  EXPECT_NE(verge.requests()[0].find("Authorization: Bearer p\r\n"), std::string::npos);
}

TEST_F(LocatorTest, FallsBackToThePortsWithEverySeenSecret) {
  tarvel::testing::ScriptedServer server(
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", std::string(kVersion)});
  const fs::path config = root() / "xdg";
  write(config / "clash" / "config.yaml", "secret: one\nexternal-controller: 0.0.0.0:" + std::to_string(server.port()) + "\n");
  write(config / "mihomo" / "config.yaml", "secret: one\n");
  write(config / "verge" / "config.yaml", "external-controller: 10.0.0.1:9090\n");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto free_port = sys::free_loopback_port();
  ASSERT_TRUE(free_port);
  auto found = locate_proxy_software(true, 0, {server.port(), *free_port});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->address.tcp, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(found->config_path, "");
  auto requests = server.requests();
  // Each distinct secret once, then the empty one; the 0.0.0.0 controller is not asked from the file.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("Authorization: Bearer one\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("Authorization: Bearer \r\n"), std::string::npos) << requests[1];
}

TEST_F(LocatorTest, WordsWhatWasFoundWhenNothingAnswers) {
  auto free_port = sys::free_loopback_port();
  ASSERT_TRUE(free_port);
  auto nothing = locate_proxy_software(true, 0, {*free_port});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "没有找到代理软件的配置文件或控制接口。");
  write(root() / "home" / ".config" / "clash" / "config.yaml", "external-controller: ''\n");
  auto silent = locate_proxy_software(true, 0, {*free_port});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "找到了代理软件，但控制接口未开启或密钥不匹配。");
}

TEST_F(LocatorTest, CountsOnlyExactLoopbackListeners) {
  auto v4 = sys::Listener::bind("127.0.0.1", 0);
  auto any = sys::Listener::bind("0.0.0.0", 0);
  ASSERT_TRUE(v4 && any);
  // The IPv6 listener may be handed the number the any-address one has; that port then counts
  // through it, so it is drawn again while the first draw is held.
  auto v6 = sys::Listener::bind("::1", 0);
  std::vector<sys::Listener> drawn;
  for (int i = 0; i < 20 && v6 && v6->port() == any->port(); ++i) {
    drawn.push_back(std::move(*v6));
    v6 = sys::Listener::bind("::1", 0);
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto ports = listening_ports_of_process(pid, std::nullopt);
  EXPECT_NE(std::find(ports.begin(), ports.end(), v4->port()), ports.end());
  EXPECT_EQ(std::find(ports.begin(), ports.end(), any->port()), ports.end());
  if (v6) {
    EXPECT_NE(std::find(ports.begin(), ports.end(), v6->port()), ports.end());
  }
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
  auto without = listening_ports_of_process(pid, v4->port());
  EXPECT_EQ(std::find(without.begin(), without.end(), v4->port()), without.end());
  EXPECT_EQ(without.size() + 1, ports.size());
}

}  // namespace
}  // namespace tarvel::imports
