// The core as a process: -t validation, refusal at start, and what it leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/json/compact.h"
#include "common/sys/socket.h"
#include "tests/helpers/core_process.h"
#include "tests/testcore/common.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the core program as a child process and judges it by its exit code, its output, the ports
// it holds and the files it leaves. run_command serves the runs where the final result is enough,
// ChildProcess the refused start whose port is probed afterwards, and CoreProcess the core that
// has to stay up. With "-f -" the configuration goes in on standard input, for which text_of turns
// a built object into text; a file name is looked up under the folder given with -d.
std::string text_of(const json::Object& o) { return json::compact_json(o, {}); }

TEST(CoreProcessContract, TestModeRefusesBadProxiesWithTheirIndex) {
  // The patterns are raw strings, so \\" in a pattern matches a backslash and a quote: quotes
  // inside msg="..." are escaped in the output. Indexes count from 0, so the second proxy, the one
  // without a port, is reported as proxy 1.
  struct Case {
    const char* what;
    std::string config;
    const char* line;  // a regular expression the output must hold
  } cases[] = {
      {"unknown type", R"({"proxies":[{"name":"a","type":"foo","server":"127.0.0.1","port":1}]})",
       R"(level=error msg="proxy 0: unsupported proxy type: foo")"},
      {"missing port at index 1",
       R"({"proxies":[{"name":"a","type":"socks5","server":"127.0.0.1","port":1},{"name":"b","type":"http","server":"h"}]})",
       R"(level=error msg="proxy 1: missing port")"},
      {"dialer loop",
       R"({"proxies":[{"name":"a","type":"socks5","server":"h","port":1,"dialer-proxy":"b"},
                      {"name":"b","type":"socks5","server":"h","port":1,"dialer-proxy":"a"}]})",
       R"(level=error msg="proxy 0: dialer-proxy loop: a -> b -> a")"},
      {"rule target", R"({"rules":["MATCH,nowhere"]})", R"(level=error msg="rule 0: target \\"nowhere\\" not found")"},
      {"broken JSON", R"({"proxies": [)", R"(level=error msg="configuration is not valid JSON: )"},
      {"broken YAML", "proxies: [\n  - name: a\n", R"(level=error msg="configuration is not valid YAML: )"},
      {"YAML with a bad proxy", "proxies:\n  - {name: a, type: socks5, server: h}\n", R"(level=error msg="proxy 0: missing port")"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = run_command({core_program(), "-d", dir.path(), "-f", "-", "-t"}, c.config, 10s);
    EXPECT_NE(r.exit_code, 0) << c.what;
    // A process that exits by itself cannot report -1 on POSIX systems, so that value would not be
    // a refusal by the core.
    EXPECT_NE(r.exit_code, -1) << c.what;
    EXPECT_TRUE(std::regex_search(r.output, std::regex(c.line))) << c.what << "\n" << r.output;
    // The pattern of the case does not look at what stands before level=; this one also demands a
    // filled time field in front of it.
    EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(^time="[^"]+" level=error msg=")"))) << r.output;
  }
}

TEST(CoreProcessContract, TestModeAcceptsAndBindsNothing) {
  std::uint16_t controller = free_port(), listener = free_port();
  // Validation accepts more than the core can dial: the vmess node passes here, while the routing
  // tests show such a node failing on its first connection.
  json::Object cfg = parse_object(R"({"mode":"rule","log-level":"silent","allow-lan":false,"unified-delay":true,
    "tun":{"enable":false},"ipv6":true,"find-process-mode":"strict","profile":{"store-selected":false},
    "sniffer":{"enable":true},"dns":{"enable":true,"nameserver":["https://1.1.1.1/dns-query"]},
    "proxies":[{"name":"v","type":"vmess","server":"v.example","port":443,"uuid":"u"},
               {"name":"t","type":"trojan","server":"t.example","port":443,"password":"p"}],
    "proxy-groups":[{"name":"g","type":"select","proxies":["v","t","DIRECT"]}],
    "rules":["IN-NAME,in,g","MATCH,REJECT"]})");
  // The ports are known only at run time, so the controller and the listener are added to the
  // parsed text afterwards.
  cfg.set("external-controller", fmt::format("127.0.0.1:{}", controller));
  cfg.set("secret", "x");
  cfg.set("listeners", json::Array{mixed_listener("in", listener)});
  TempDir dir;
  auto r = run_command({core_program(), "-d", dir.path(), "-f", "-", "-t"}, text_of(cfg), 10s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // It has ended, and both ports can still be bound by someone else.
  EXPECT_TRUE(sys::Listener::bind("127.0.0.1", controller));
  EXPECT_TRUE(sys::Listener::bind("127.0.0.1", listener));
  // A validation run leaves no file in the home folder, even with DNS and the sniffer enabled in
  // the configuration.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CoreProcessContract, RefusedAtStartExitsBeforeTheControllerAnswers) {
  std::uint16_t controller = free_port();
  // Doubled braces are literal braces to fmt; the single {} pair takes the port.
  std::string cfg = fmt::format(
      R"({{"external-controller":"127.0.0.1:{}","secret":"x","proxies":[{{"name":"a","type":"foo","server":"h","port":1}}]}})",
      controller);
  TempDir dir;
  auto p = ChildProcess::start({core_program(), "-d", dir.path(), "-f", "-"}, cfg);
  ASSERT_TRUE(p);
  // The wait is bounded, and an empty result means that the core is still running, which fails the
  // test on the next line.
  auto code = p->wait(5s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(p->output().find("level=error msg=\"proxy 0: unsupported proxy type: foo\""), std::string::npos);
  EXPECT_FALSE(wait_port_open(controller, 200ms));
}

TEST(CoreProcessContract, ControllerOffLoopbackIsRefused) {
  TempDir dir;
  auto r = run_command({core_program(), "-d", dir.path(), "-f", "-"}, R"({"external-controller":"0.0.0.0:19090"})", 10s);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("only loopback addresses are served"), std::string::npos) << r.output;
}

TEST(CoreProcessContract, ControllerPortTakenExitsWithTheReason) {
  // Port 0 lets the system choose a free port. The listener has to stay alive until the core has
  // run, or the port would be free again.
  auto taken = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  TempDir dir;
  auto r = run_command({core_program(), "-d", dir.path(), "-f", "-"},
                       fmt::format(R"({{"external-controller":"127.0.0.1:{}","secret":"x"}})", taken->port()), 10s);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("level=error msg=\"External controller listen error: listen tcp 127.0.0.1:" +
                          std::to_string(taken->port()) + ": address already in use\""),
            std::string::npos)
      << r.output;
}

TEST(CoreProcessContract, ConfigurationFileIsFoundRelativeToTheHomeFolder) {
  TempDir dir;
  {
    // Each stream is a temporary that is flushed and closed at the end of its statement, so both
    // files are complete before the core reads them.
    std::ofstream(dir.path() + "/good.json") << R"({"rules":["MATCH,DIRECT"]})";
    std::ofstream(dir.path() + "/bad.json") << R"({"rules":["MATCH,nowhere"]})";
  }
  struct Case {
    const char* file;
    bool accepted;
  } cases[] = {{"good.json", true}, {"bad.json", false}, {"missing.json", false}};
  for (const auto& c : cases) {
    // The names carry no folder, so good.json can pass only if it is looked up under -d. A missing
    // file is an error and is not replaced by an empty configuration.
    auto r = run_command({core_program(), "-d", dir.path(), "-f", c.file, "-t"}, {}, 10s);
    EXPECT_EQ(r.exit_code == 0, c.accepted) << c.file << ": " << r.output;
  }
}

TEST(CoreProcessContract, RunsUntilKilled) {
  auto core = CoreProcess::start(parse_object(R"({"log-level":"info","rules":["MATCH,DIRECT"]})"));
  ASSERT_TRUE(core) << core.error();
  // A successful start shows that the core came up; the pause gives it time to end by itself if it
  // were going to.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(core->process().running());
  core->process().kill();
  // Asked straight after kill(), so kill() may return only once the process no longer counts as
  // running.
  EXPECT_FALSE(core->process().running());
}

}  // namespace
}  // namespace tarvel::testing
