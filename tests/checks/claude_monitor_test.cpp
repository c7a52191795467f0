// The Claude monitor's readers, the OS connection sample, the monitor with its reject guard
// and the route fuse through tarvel-checks session, against the stand-in core.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "common/json/compact.h"
#include "common/sys/socket.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/helpers/scripted_http_server.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::testing {
namespace {

// Feeds JSON commands to tarvel-checks and compares the answers, first for functions that need no
// network, then for a process holding a connection, and then for the guard groups of a running
// core. session() sends a batch and returns when the child has ended, so what a monitor did is
// read afterwards from its answer and from the core. The route fuse test starts its child without
// waiting, to look at the core halfway through. The last test runs tarvel-api with settings,
// proxies and an address server of its own, and follows the guard groups from closed to open.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

std::string checks_tool() { return std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks"; }

// One command a line: the commands here are written over several.
std::string one_line(std::string command) {
  // The session takes a newline as the end of a command. Between JSON tokens a space means the
  // same as a newline, so a command written over several lines keeps its value.
  std::replace(command.begin(), command.end(), '\n', ' ');
  return command + "\n";
}

// The parsed answer lines of a finished session.
std::vector<json::Value> answers_of(const std::string& output) {
  std::vector<json::Value> answers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Lines that do not begin with an "ok" member are skipped, so other output between the answers
    // does no harm.
    if (line.starts_with("{\"ok\"")) answers.push_back(parsed(line));
  }
  return answers;
}

// The values of the commands, in order; a failed command fails the test.
std::vector<json::Value> session(const std::vector<std::string>& commands) {
  TempDir home;
  std::string input;
  // The commands are joined and handed over in one go; the session reaches the end of its input
  // after the last one and finishes. All of them together have 60 seconds, which includes the
  // running time of a monitor command.
  for (const auto& c : commands) input += one_line(c);
  RunResult run = run_command({"env", fmt::format("TARVEL_HOME={}", home.path()), checks_tool(), "session"}, input,
                              std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::vector<json::Value> answers = answers_of(run.output);
  EXPECT_EQ(answers.size(), commands.size()) << run.output;
  std::vector<json::Value> values;
  for (const json::Value& answer : answers) {
    EXPECT_EQ(*answer.get("ok"), json::Value(true)) << json::compact_json(answer, {});
    // A missing value becomes null, so it keeps its place in the list and later indexes do not
    // shift.
    values.push_back(answer.get("value") != nullptr ? *answer.get("value") : json::Value());
  }
  // Fills up with null when answers are missing. The checks above do not stop the function, and
  // callers index the result directly, as in session(...)[0].
  values.resize(commands.size());
  return values;
}

TEST(ClaudeHarness, Readers) {
  struct Case {
    std::string command;
    const char* value;
  };
  const std::string cli = "/x/node_modules/@anthropic-ai/claude-code/cli.js";
  // Expected values are JSON text, so null, numbers and strings are compared by type too. 443.9 is
  // cut to 443, true counts as 1, and "443a" or a missing value gives 0. The script path marks a
  // process only as the first argument after the program; behind "--x" the answer is "no". A
  // directory must be named claude-code exactly, so claude-codex does not match. The inactive
  // verdict needs "install" and a recent report: at 1010 it is 10 old and counts, at 1121 it is
  // 121 old and does not.
  const std::vector<Case> cases = {
      {R"({"op": "is_public_ip", "ip": "2001:db8::1"})", "false"},
      {R"({"op": "is_public_ip", "ip": "2001:20::1"})", "true"},
      {R"({"op": "is_public_ip", "ip": "100.64.0.1"})", "false"},
      {R"({"op": "is_public_ip", "ip": "8.8.8.8"})", "true"},
      {R"({"op": "json_int_or_zero", "value": " 443 "})", "443"},
      {R"({"op": "json_int_or_zero", "value": "443a"})", "0"},
      {R"({"op": "json_int_or_zero", "value": 443.9})", "443"},
      {R"({"op": "json_int_or_zero", "value": true})", "1"},
      {R"({"op": "json_int_or_zero"})", "0"},
      {R"({"op": "parse_ip_text", "text": "::ffff:1.2.3.4"})", R"("1.2.3.4")"},
      {R"({"op": "parse_ip_text", "text": "fe80::1%2"})", R"("fe80::1")"},
      {R"({"op": "parse_ip_text", "text": "x"})", "null"},
      {R"({"op": "classify_claude_process", "name": "node", "path": "/usr/bin/node", "arguments": ["node", ")" + cli +
           R"("]})",
       R"("yes")"},
      {R"({"op": "classify_claude_process", "name": "node", "path": "/usr/bin/node", "arguments": ["node", "--x", ")" +
           cli + R"("]})",
       R"("no")"},
      {R"({"op": "classify_claude_process", "name": "CLAUDE.EXE", "path": ""})", R"("yes")"},
      {R"({"op": "classify_claude_process", "name": "helper", "path": "/opt/claude-code/helper"})", R"("yes")"},
      {R"({"op": "classify_claude_process", "name": "helper", "path": "/opt/claude-codex/helper"})", R"("no")"},
      {R"({"op": "is_wrong_chain", "connection": {"chains": ["tarvel-1-out", "DIRECT"]}, "clear": "tarvel-1-out",
           "foreign": []})",
       "true"},
      {R"({"op": "is_wrong_chain", "connection": {"chains": ["REJECT"], "metadata": {"inboundName": "tarvel-2"}},
           "clear": "tarvel-1-out", "foreign": ["tarvel-2"]})",
       "false"},
      {R"({"op": "is_claude_connection", "connection": {"metadata": {"sniffHost": "Claude.AI."}}, "rules": []})", "true"},
      {R"({"op": "is_claude_connection", "connection": {"metadata": {"host": "corp.example"}},
           "rules": [["DOMAIN-SUFFIX", "corp.example"]]})",
       "true"},
      {R"({"op": "guard_inactive_verdict", "report": {"checked_at": 1000, "unavailable": true,
           "service_action": "install"}, "now": 1010})",
       R"("inactive")"},
      {R"({"op": "guard_inactive_verdict", "report": {"checked_at": 1000, "unavailable": true,
           "service_action": "retry"}, "now": 1010})",
       R"("undecided")"},
      {R"({"op": "guard_inactive_verdict", "report": {"checked_at": 1000, "unavailable": true,
           "service_action": "install"}, "now": 1121})",
       R"("undecided")"},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.command);
  std::vector<json::Value> values = session(commands);
  // The list from session() is as long as the list of commands, so the index holds even if the
  // child ended early.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(values[i], parsed(cases[i].value)) << cases[i].command;
  }
}

TEST(ClaudeHarness, FuseRecordEpisodes) {
  // Each step is a flag and a time. In the first list the flag is set from the beginning, which
  // makes the episode "startup", and it lasts 110 - 100 = 10. In the second it is set at 105 after
  // a clear step and cleared at 110: "recovered" after 5. In the third, 25 pass between the clear
  // step and the set one, and the answer is "unknown" without a duration.
  std::vector<json::Value> values = session({
      R"({"op": "update_fuse_record", "steps": [[1, 100], [1, 105], [0, 110]]})",
      R"({"op": "update_fuse_record", "steps": [[0, 100], [1, 105], [0, 110]]})",
      R"({"op": "update_fuse_record", "steps": [[0, 100], [1, 125]]})",
  });
  EXPECT_EQ(*values[0].get("state"), json::Value("startup"));
  EXPECT_EQ(*values[0].get("duration_secs"), json::Value(10.0));
  EXPECT_EQ(*values[1].get("state"), json::Value("recovered"));
  EXPECT_EQ(*values[1].get("duration_secs"), json::Value(5.0));
  EXPECT_EQ(values[2], parsed(R"({"state": "unknown"})"));
}

// A copy of Python named "claude", holding one connection to the server.
class ClaudeProcess {
 public:
  explicit ClaudeProcess(std::uint16_t port) {
    // A copy, because on Linux a link would show "claude" as the process name but still resolve to
    // Python as its executable. canonical() follows the link that /usr/bin/python3 often is.
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), dir_.path() + "/claude");
    // The doubled braces are for fmt and reach Python as single ones. The script keeps the socket
    // in a variable while it sleeps, so the connection stays open for up to 60 seconds after the
    // line is printed.
    auto started = ChildProcess::start(
        {dir_.path() + "/claude", "-u", "-c",
         fmt::format("import socket,time\ns=socket.create_connection(('127.0.0.1',{}))\n"
                     "print(f'local {{s.getsockname()[1]}} connected')\ntime.sleep(60)\n",
                     port)});
    if (started) process_ = std::move(*started);
  }
  // The local port once connected, else 0. Unbuffered Python writes each piece of a line
  // on its own, so the line counts only once its last word is there.
  std::uint16_t local_port() {
    if (!process_.wait_for_output(" connected", std::chrono::seconds(10))) return 0;
    std::string out = process_.output();
    std::size_t at = out.find("local ");
    // 6 is the length of "local "; stoi reads the digits after it and stops at the next space.
    return static_cast<std::uint16_t>(std::stoi(out.substr(at + 6)));
  }
  ChildProcess& process() { return process_; }

 private:
  // Declared before process_ and so destroyed after it: the directory with the executable outlasts
  // the process object.
  TempDir dir_;
  ChildProcess process_;
};

// The sample covers every process named "claude" on the machine, and tests beside this one
// run stand-ins of that name; only this test's process is looked at.
json::Array connections_of(const json::Value& sample, std::int64_t pid) {
  json::Array own;
  for (const json::Value& c : sample.get("connections")->as_array()) {
    // Entries keep the order of the sample; a process without connections gives an empty list.
    if (*c.get("pid") == json::Value(pid)) own.push_back(c);
  }
  return own;
}

TEST(ClaudeHarness, SampleSeesTheClaudeProcessConnection) {
  LoopbackHttpServer server;
  std::int64_t pid = 0;
  {
    ClaudeProcess claude(server.port());
    // Waiting for the port also makes sure the connection exists before the sample is taken.
    std::uint16_t local = claude.local_port();
    ASSERT_NE(local, 0) << claude.process().output();
    // Copied out of the block, because the second sample is searched for this id after the process
    // object is gone.
    pid = claude.process().pid();
    json::Value sample = session({R"({"op": "sample_process_tcp"})"})[0];
    EXPECT_EQ(*sample.get("status"), json::Value("complete")) << json::compact_json(sample, {});
    // The process reports its own local port, so the sample is compared with a number that does
    // not come from the code under test. The list must hold this one connection and nothing else.
    json::Value expected = json::Object{{"pid", pid},
                                        {"local", "127.0.0.1"},
                                        {"local_port", local},
                                        {"remote", "127.0.0.1"},
                                        {"remote_port", server.port()}};
    EXPECT_EQ(connections_of(sample, pid), json::Array{expected}) << json::compact_json(sample, {});
    claude.process().kill();
    // Waits for the end before the next sample; kill() alone only sends the signal, and the
    // process could still be seen.
    claude.process().wait(std::chrono::seconds(5));
  }
  json::Value after = session({R"({"op": "sample_process_tcp"})"})[0];
  // A vanished process must not make the sample incomplete: the status stays "complete" and only
  // the connections are gone.
  EXPECT_EQ(*after.get("status"), json::Value("complete")) << json::compact_json(after, {});
  EXPECT_TRUE(connections_of(after, pid).empty()) << json::compact_json(after, {});
}

// The stand-in core with the route's listener, its outlet and the Claude guard group; Claude's
// domain leads to the loopback server.
class GuardedCore : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = free_port();
    json::Object config = parsed(fmt::format(R"({{
      "listeners": [{{"name": "tarvel-1", "type": "mixed", "listen": "127.0.0.1", "port": {}, "udp": false}}],
      "hosts": {{"claude.ai": "127.0.0.1"}},
      "proxy-groups": [{{"name": "tarvel-1-out", "type": "select", "proxies": ["DIRECT"]}},
                       {{"name": "tarvel-claude-guard", "type": "select", "proxies": ["REJECT", "tarvel-1-out"]}},
                       {{"name": "tarvel-1-guard", "type": "select", "proxies": ["REJECT", "tarvel-1-out"]}}],
      "rules": ["MATCH,DIRECT"]}})",
                                             listener_))
                              .as_object();
    auto core = CoreProcess::start(config);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use core_
    // without a null check.
    ASSERT_TRUE(core) << core.error();
    core_ = std::make_unique<CoreProcess>(std::move(*core));
  }

  // Returns "?" for an error, another status or a missing name. As this is the name of no group
  // member, a comparison with REJECT or tarvel-1-out then fails and shows it.
  std::string selected(const std::string& group) {
    auto reply = core_->request("GET", fmt::format("/proxies/{}", group));
    if (!reply || reply->status != 200) return "?";
    json::Value body = parsed(reply->body);
    const json::Value* now = body.get("now");
    return now != nullptr && now->is_string() ? now->as_string() : "?";
  }

  // statuses is put in as raw JSON, a list of pairs of a time in seconds and a status text. clear
  // names the member the guard selects on release, and seconds is how long the monitor runs before
  // it answers.
  std::string monitor_command(const std::string& statuses, double seconds) {
    return fmt::format(R"({{"op": "run_claude_monitor", "port": {}, "secret": "{}", "route": "R", "clear": "tarvel-1-out",
        "listeners": {{"tarvel-1": {}}}, "foreign": [], "statuses": {}, "seconds": {}}})",
                       core_->controller_port(), core_->secret(), listener_, statuses, seconds);
  }

  // A connection through the listener to claude.ai, held open by the server.
  std::expected<sys::Socket, std::string> open_claude_connection() {
    // One deadline of 5 seconds covers the connect, the tunnel request and the first request
    // inside the tunnel.
    auto deadline = sys::deadline_in(std::chrono::seconds(5));
    auto socket = sys::tcp_connect("127.0.0.1", listener_, deadline);
    if (!socket) return std::unexpected(std::string("no connection to the listener"));
    std::string request = fmt::format("CONNECT claude.ai:{0} HTTP/1.1\r\nHost: claude.ai:{0}\r\n\r\n", server_.port());
    if (!socket->write_all(request, deadline)) return std::unexpected(std::string("write failed"));
    char buffer[256];
    auto got = socket->read_some(buffer, sizeof buffer, deadline);
    // An empty read contains no " 200" either, so a connection closed by the listener is also
    // reported as refused.
    if (!got || std::string_view(buffer, *got).find(" 200") == std::string_view::npos) {
      return std::unexpected(std::string("CONNECT refused"));
    }
    if (!socket->write_all("GET /hang HTTP/1.1\r\nHost: claude.ai\r\n\r\n", deadline)) {
      return std::unexpected(std::string("write failed"));
    }
    // The caller must keep the socket for as long as the connection should exist; dropping it
    // would close the tunnel from this side.
    return std::move(*socket);
  }

  LoopbackHttpServer server_;
  std::uint16_t listener_ = 0;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(GuardedCore, MonitorReleasesAVerifiedRoute) {
  // Records the closed starting point, so that the open group afterwards is known to be the
  // monitor's doing.
  EXPECT_EQ(selected("tarvel-claude-guard"), "REJECT");
  // The good status holds from second 0, and the call returns after the 6 seconds are over and the
  // monitor has stopped. The next check therefore also shows that stopping does not close a
  // released group again.
  json::Value value = session({monitor_command(R"([[0, "出口正常"]])", 6)})[0];
  EXPECT_EQ(selected("tarvel-claude-guard"), "tarvel-1-out");
  const json::Value& published = *value.get("published");
  ASSERT_TRUE(published.is_object()) << json::compact_json(value, {});
  EXPECT_EQ(*published.get("fuse"), json::Value("已放行"));
  EXPECT_EQ(*published.get("core_ok"), json::Value(true));
  // Null, which is neither true nor false: the command line gave the monitor nothing about a
  // tunnel.
  EXPECT_EQ(*published.get("tun_up"), json::Value());
  EXPECT_EQ(*published.get("route"), json::Value("R"));
  std::vector<std::string> keys;
  for (const auto& m : published.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"matched", "wrong", "rejected", "unknown", "bypass", "pending", "route",
                                            "checked_at", "core_ok", "os_ok", "tun_up", "fuse", "fuse_event"}));
  EXPECT_EQ(*published.get("fuse_event")->get("state"), json::Value("none"));
  // Compared as a whole list: the release is logged exactly once, and it counts 0 closed
  // connections because the test has opened none.
  EXPECT_EQ(*value.get("log"), parsed(R"([["INFO", "链路 R：Claude 已放行 · 已断开 0 条连接"]])"));
  for (const json::Value& name : value.get("threads_after_stop")->as_array()) {
    // Linux keeps 15 bytes of a thread name, which is just the length of the two names here, so
    // longer names would also appear in this form.
    EXPECT_NE(name, json::Value("tarvel-claude-m"));
    EXPECT_NE(name, json::Value("tarvel-claude-r"));
  }
}

TEST_F(GuardedCore, MonitorTripsAnUnverifiedRouteAndClosesClaudeConnections) {
  // Opened before the monitor starts, so there is an existing connection for it to close, not just
  // a new one to refuse.
  auto connection = open_claude_connection();
  ASSERT_TRUE(connection) << connection.error() << core_->log();
  // The core must have taken up the connection before the monitor runs; its log line is the sign
  // of that.
  ASSERT_TRUE(core_->wait_for_log("claude.ai", std::chrono::seconds(5)));
  json::Value value = session({monitor_command(R"([[0, "报警：出口无法核验"]])", 3)})[0];
  EXPECT_EQ(selected("tarvel-claude-guard"), "REJECT");
  const json::Value& published = *value.get("published");
  ASSERT_TRUE(published.is_object()) << json::compact_json(value, {});
  // Only the beginning is compared, as the text may go on after the reason.
  EXPECT_TRUE(published.get("fuse")->as_string().starts_with("已熔断 · 报警：出口无法核验"))
      << published.get("fuse")->as_string();
  // The route was bad from the first reading on, the case that FuseRecordEpisodes calls "startup".
  EXPECT_EQ(*published.get("fuse_event")->get("state"), json::Value("startup")) << json::compact_json(value, {});
  char byte;
  auto read = connection->read_some(&byte, 1, sys::deadline_in(std::chrono::seconds(3)));
  EXPECT_TRUE(!read || *read == 0) << "the Claude connection is closed";
  auto list = core_->request("GET", "/connections");
  ASSERT_TRUE(list);
  // Besides the client's end of the socket, the core's own list must no longer name the host.
  EXPECT_EQ(list->body.find("claude.ai"), std::string::npos) << list->body;
}

TEST_F(GuardedCore, RouteFuseFollowsTheExitGuard) {
  // R gets a good status at second 2 of 4, W never gets one. W is also marked exit_only, which
  // shows below as a different wording in its log line.
  std::string command = fmt::format(
      R"({{"op": "run_route_fuse", "port": {}, "secret": "{}",
          "entries": [{{"route": "R", "group": "tarvel-1-guard", "member": "tarvel-1-out"}},
                      {{"route": "W", "group": "tarvel-claude-guard", "member": "tarvel-1-out", "exit_only": true}}],
          "statuses": [[2, {{"R": "出口正常"}}]], "seconds": 4}})",
      core_->controller_port(), core_->secret());
  // Opens the group by hand first. It starts on REJECT anyway, so without this the check after one
  // second could not tell a fuse that closed the group from one that did nothing.
  auto preset = core_->request("PUT", "/proxies/tarvel-1-guard", R"({"name": "tarvel-1-out"})");
  ASSERT_TRUE(preset && preset->status == 204);
  TempDir home;
  // Started in the background, since session() would return only after the run, too late to see
  // the closed phase.
  auto run = ChildProcess::start({"env", fmt::format("TARVEL_HOME={}", home.path()), checks_tool(), "session"},
                                 one_line(command));
  ASSERT_TRUE(run) << run.error();
  // Before the route is verified its group is held on REJECT; then it opens.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(selected("tarvel-1-guard"), "REJECT");
  ASSERT_TRUE(run->wait(std::chrono::seconds(20)));
  EXPECT_EQ(selected("tarvel-1-guard"), "tarvel-1-out");
  // R's status must not open W's group, although both lead to the same member.
  EXPECT_EQ(selected("tarvel-claude-guard"), "REJECT");
  std::vector<json::Value> answers = answers_of(run->output());
  ASSERT_EQ(answers.size(), 1u) << run->output();
  const json::Value& value = *answers[0].get("value");
  // Both routes are logged as closed before R's release follows, and W has no further line. The
  // comparison includes the order.
  EXPECT_EQ(*value.get("log"), parsed(R"([["WARNING", "链路 R：Claude 已熔断 · 等待核验"],
                                          ["WARNING", "链路 W：整个端口 已熔断 · 等待核验"],
                                          ["INFO", "链路 R：Claude 已放行"]])"));
  EXPECT_EQ(*value.get("fuse_text"), parsed(R"({"R": "已放行", "W": "已熔断 · 等待核验"})"));
  EXPECT_EQ(*value.get("messages"), parsed(R"({"R": "已放行", "W": "已熔断 · 等待核验"})"));
}

}  // namespace
}  // namespace tarvel::testing

namespace tarvel::testing {
namespace {

// What GET /proxies/<group> shows of the group: (now, all).
std::pair<std::string, json::Value> group_of(std::uint16_t port, const std::string& secret, const std::string& group) {
  auto reply = http_exchange(port, fmt::format("GET /proxies/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                               "Connection: close\r\n\r\n",
                                               group, secret));
  // Any failure gives "?" and a null list, so a poll can call this again and again without
  // handling errors itself.
  if (!reply || reply->status != 200) return {"?", json::Value()};
  auto body = json::parse_json_text(reply->body);
  if (!body || !body->is_object() || body->get("now") == nullptr || !body->get("now")->is_string()) return {"?", json::Value()};
  const json::Value* all = body->get("all");
  return {body->get("now")->as_string(), all != nullptr ? *all : json::Value()};
}

TEST(GuardsOnTheRealEngine, TheGuardGroupsOpenOnceTheExitIsVerified) {
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  // Atomic because the test sets it while the server's handler reads it. The handler holds a
  // reference, so the flag is declared before the server and outlives it.
  std::atomic<bool> verified{false};
  ScriptedHttpsServer echo(ca, "127.0.0.5", 0, [&](const std::string&) {
    // Until the flag is set the exit cannot be confirmed; after that the answer is the address
    // both routes name as expected in the settings.
    return verified ? http_reply(200, "198.51.100.7\n") : http_reply(500, "not yet");
  });
  ASSERT_TRUE(echo.ok());
  auto entry = start_microsocks();
  auto exit = start_microsocks();
  ASSERT_TRUE(entry && exit);
  TempDir home;
  std::string data = home.path() + "/data";
  std::filesystem::create_directories(data);
  // The first address service leads to the scripted server; the other three names lead to loopback
  // addresses where the test itself starts nothing. The certificate file lets the program accept
  // the server's test certificate.
  std::ofstream(home.path() + "/endpoints.json") << fmt::format(
      R"({{"https_port": {}, "tls_ca_file": "{}", "check_hosts": {{"echo_v4_a": "127.0.0.5", "echo_v4_b": "127.0.0.6",)"
      R"( "split_cn": "127.0.0.7", "split_google": "127.0.0.8"}}}})",
      echo.port(), ca.ca_file());
  // The two routes differ only in name and port. R2 is the system proxy route, and it is the one
  // whose Claude release is looked for in the output at the end.
  std::ofstream(data + "/settings.json") << fmt::format(
      R"({{"nodes": {{"e1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                     "x1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}}}},
          "routes": [{{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": {},
                       "expected": "198.51.100.7"}},
                     {{"name": "R2", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": {},
                       "expected": "198.51.100.7"}}],
          "system_proxy_route": "R2", "system_proxy_enabled": false}})",
      entry->port, exit->port, free_port(), free_port());
  // The three commands go in together: start, ask for the controller, then wait, which keeps the
  // process running while the test looks at it.
  auto drive = ChildProcess::start(
      {"env", fmt::format("TARVEL_HOME={}", data), fmt::format("HOME={}", home.path()),
       fmt::format("TARVEL_TEST_ENDPOINTS={}/endpoints.json", home.path()),
       std::string(TARVEL_TOOLS_DIR) + "/tarvel-api", "drive", "--app-dir", TARVEL_STAGE_DIR, "--real-engine"},
      one_line(R"({"op": "start_core"})") + one_line(R"({"op": "controller"})") +
          one_line(R"({"op": "wait", "seconds": 40})"),
      Streams::output_and_error);
  ASSERT_TRUE(drive) << drive.error();
  // The controller's answer is the line with the secret; waiting for it first means the search
  // below finds a line to parse.
  ASSERT_TRUE(drive->wait_for_output("\"secret\"", std::chrono::seconds(30))) << drive->output();
  json::Value controller;
  std::istringstream lines(drive->output());
  for (std::string line; std::getline(lines, line);) {
    // Only this line is parsed, as the output also holds log text that is not JSON.
    if (line.find("\"secret\"") != std::string::npos) controller = parsed(line);
  }
  ASSERT_TRUE(controller.is_object()) << drive->output();
  auto port = static_cast<std::uint16_t>(controller.get("port")->as_u64());
  std::string secret = controller.get("secret")->as_string();

  auto [before, members] = group_of(port, secret, "tarvel-1-guard");
  EXPECT_EQ(before, "REJECT");
  ASSERT_TRUE(members.is_array() && members.as_array().size() == 2) << json::compact_json(members, {});
  // The group has two members, and their order is not assumed: the one that is not REJECT is the
  // member a release should select.
  std::string open = members.as_array()[0] == json::Value("REJECT") ? members.as_array()[1].as_string()
                                                                     : members.as_array()[0].as_string();
  // Two more seconds show that the group stays closed while the server answers 500, and does not
  // open merely because time passes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(group_of(port, secret, "tarvel-1-guard").first, "REJECT") << "still unverified";

  // Counted before the flag is set. In the other order, a request answered in between would
  // already be in the count, and the loop would wait for one more.
  std::size_t asked = echo.requests().size();
  verified = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (echo.requests().size() == asked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Separates two possible failures: no new question to the address server here, or a good answer
  // that does not open the group below.
  ASSERT_GT(echo.requests().size(), asked) << "the exit guard asks again\n" << drive->output();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string now = "?";
  // The time is tested first and the group is asked in the same condition, so now holds the last
  // state seen, both on success and when the 15 seconds run out.
  while (std::chrono::steady_clock::now() < deadline && (now = group_of(port, secret, "tarvel-1-guard").first) != open) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(now, open);
  // The Claude route's guard follows through the Claude monitor.
  auto [claude_now, claude_members] = group_of(port, secret, "tarvel-claude-guard");
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The first state was read before the loop, so a group that is already open costs no waiting.
  while (std::chrono::steady_clock::now() < deadline && claude_now == "REJECT") {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    claude_now = group_of(port, secret, "tarvel-claude-guard").first;
  }
  EXPECT_NE(claude_now, "REJECT") << json::compact_json(claude_members, {}) << drive->output();
  // The monitor switches the group first and logs the release after it.
  EXPECT_TRUE(drive->wait_for_output("链路 R2：Claude 已放行", std::chrono::seconds(10))) << drive->output();
  // The wait command could keep the process running for up to 40 seconds, so it is ended here,
  // while the proxies and the address server still exist.
  drive->kill();
}

}  // namespace
}  // namespace tarvel::testing
