// Session cores the service runs for a desktop, in a network namespace of the test's own
// with microsocks nodes and a loopback web server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "common/text/base64.h"
#include "tests/helpers/core_process.h"
#include "tests/service/service_tree.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One connection of the desktop program: the requests go one by one, and at each "wait"
// step it holds until the test releases it.
class Session {
 public:
  // Turns each "wait" step into an argument naming a file, numbered from 0 in the order of the
  // steps: {start, "wait", stop, "wait"} waits for release-0, then release-1. release() creates
  // the files in the same order. The names depend on the tree's root alone, so a second Session on
  // the same tree would meet files that already exist.
  Session(ServiceTree& tree, const std::vector<std::string>& steps) : tree_(tree) {
    std::vector<std::string> args;
    int waits = 0;
    for (const std::string& s : steps) {
      args.push_back(s == "wait" ? fmt::format("wait={}/release-{}", tree.root(), waits++) : s);
    }
    auto child = ChildProcess::start(tree.pipeCommand(args));
    if (child) child_ = std::move(*child);
  }
  // The n-th reply (from 1), waiting for it.
  std::string reply(std::size_t n, std::chrono::milliseconds timeout = 30s) {
    // Running out of time yields a text such as "(no reply 3)" instead of a failure. valueOf()
    // then makes a string of it, so a caller's type check fails and its message shows which reply
    // was missing.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::string> lines = replies();
      if (lines.size() >= n) return lines[n - 1];
      std::this_thread::sleep_for(20ms);
    }
    return "(no reply " + std::to_string(n) + ")";
  }
  // Splits the whole output afresh on each call. Lines that do not begin with "{" are skipped, so
  // other text the program prints does not shift the numbering that reply() relies on.
  std::vector<std::string> replies() {
    std::vector<std::string> lines;
    std::istringstream in(child_.output());
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("{")) lines.push_back(line);
    }
    return lines;
  }
  // Opening the stream is what creates the file. released_ counts up like the constructor's own
  // counter, so the n-th call frees the n-th "wait" step.
  void release() { std::ofstream(fmt::format("{}/release-{}", tree_.root(), released_++)) << ""; }
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s) { return child_.wait(timeout); }

 private:
  ServiceTree& tree_;
  ChildProcess child_;
  int released_ = 0;
};

// Doubled braces are literal ones for fmt. routeJSON("R1", "n1", 7001) names n1 both as the whole
// chain and as the one combination, with port 7001. The arguments go in unescaped, so they must
// hold no quotes or backslashes.
std::string routeJSON(const std::string& name, const std::string& node, int port) {
  return fmt::format(R"({{"name":"{}","mode":"自定义链路","chain":["{}"],"combos":[["{}"]],"port":{}}})", name, node, node,
                     port);
}

// Three separate SOCKS servers, so that a test can tell by which one saw a connection which route
// carried it. In settingsJSON() they become n1, n2 and plain.
struct Nodes {
  ProxyServer first;
  ProxyServer second;
  ProxyServer ordinary;
};

// Throws because the function returns a value: the ASSERT macros of GoogleTest work only in
// functions returning void. The exception makes the calling test fail.
Nodes startNodes() {
  auto a = start_microsocks();
  auto b = start_microsocks();
  auto c = start_microsocks();
  if (!a || !b || !c) throw std::runtime_error("microsocks did not start");
  return Nodes{std::move(*a), std::move(*b), std::move(*c)};
}

// Builds the settings of a start or reload request. The smart route's default is fixed to "R1", so
// the routes passed in must include one of that name. The server address applies to all three
// nodes, which is how a guarded session gets nodes on the veth address.
std::string settingsJSON(const Nodes& n, const std::vector<std::string>& routes, bool capture, int smartPort,
                         const std::string& server = "127.0.0.1") {
  std::string list;
  for (const std::string& r : routes) list += (list.empty() ? "" : ",") + r;
  return fmt::format(
      R"({{"nodes":{{"n1":{{"type":"socks5","server":"{}","port":{}}},"n2":{{"type":"socks5","server":"{}","port":{}}},)"
      R"("plain":{{"type":"socks5","server":"{}","port":{}}}}},"routes":[{}],"app_capture":{},"tun_scope":"all",)"
      R"("smart_routing":{{"enabled":true,"port":{},"ordinary_node":"plain","default":"R1"}}}})",
      server, n.first.port, server, n.second.port, server, n.ordinary.port, list, capture ? "true" : "false", smartPort);
}

// The namespace's own address on the veth that carries the default route: a guarded
// session's core sends its own traffic out through that interface only.
constexpr const char* kVethAddress = "192.0.2.2";

// Does the work of start_microsocks() for a server bound to the veth address. It asks ss for a
// listening TCP socket on exactly that address and port, up to 100 times with 20 ms between, so
// that a core does not dial the node before it listens.
ProxyServer vethNode() {
  ProxyServer node;
  node.port = free_port();
  auto child = ChildProcess::start({"/usr/bin/microsocks", "-i", kVethAddress, "-p", std::to_string(node.port)});
  if (!child) throw std::runtime_error("microsocks did not start");
  node.process = std::move(*child);
  for (int i = 0; i < 100; ++i) {
    if (run_command({"ss", "-Hltn", fmt::format("src {}:{}", kVethAddress, node.port)}).output.find("LISTEN") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return node;
}

// A web server on an address outside the local ranges (the namespace puts it on lo), so
// that the routes carry traffic to it instead of sending it direct.
constexpr const char* kWebAddress = "203.0.113.7";

class OutsideWeb {
 public:
  OutsideWeb() : port_(free_port()) {
    // The standard server looks its own name up when it binds, which waits for DNS.
    const std::string script =
        "import http.server, os, socketserver, sys\n"
        "os.chdir(sys.argv[3])\n"
        "class Server(http.server.ThreadingHTTPServer):\n"
        "    def server_bind(self):\n"
        "        socketserver.TCPServer.server_bind(self)\n"
        "        self.server_name, self.server_port = 'web', self.server_address[1]\n"
        "server = Server((sys.argv[1], int(sys.argv[2])), http.server.SimpleHTTPRequestHandler)\n"
        "print('Serving HTTP', flush=True)\n"
        "server.serve_forever()\n";
    // With -c, sys.argv[0] is "-c" itself, so the address, port and folder arrive as sys.argv[1]
    // to [3]. The file "ok" may be written after the start because the handler opens it when a
    // request comes.
    auto child = ChildProcess::start({"/usr/bin/python3", "-c", script, kWebAddress, std::to_string(port_), dir_.path()});
    if (child) server_ = std::move(*child);
    std::ofstream(dir_.path() + "/ok") << "ok";
    // Waits up to 250 times 20 ms, about 5 seconds. The script prints the line after the server
    // object is built, hence after the port is bound, and flushes it, since Python would otherwise
    // hold back output to a pipe.
    for (int i = 0; i < 250 && !server_.wait_for_output("Serving HTTP", 20ms); ++i) {
    }
  }
  int port() const { return port_; }
  std::string url() const { return fmt::format("http://{}:{}/ok", kWebAddress, port_); }
  // The text to look for in a node's output. It carries this server's address and port, so a
  // connection to something else does not match.
  std::string seen() const { return fmt::format("connected to {}:{}", kWebAddress, port_); }

 private:
  // Members are destroyed in reverse order, so server_ goes before the folder it serves from.
  TempDir dir_;
  int port_;
  ChildProcess server_;
};

// The settings go in as a JSON object, not as a quoted string, so they must already be valid JSON
// text.
std::string startRequest(const std::string& settings) { return R"({"op":"start","settings":)" + settings + "}"; }

// With socks5h the proxy resolves host names, not curl. A failure comes back as text such as
// "(curl 28: )", so comparing the result with "ok" also reports curl's exit code.
std::string curlThrough(int port, const std::string& url) {
  RunResult r = run_command({"curl", "-s", "--max-time", "10", "-x", fmt::format("socks5h://127.0.0.1:{}", port), url});
  return r.exit_code == 0 ? r.output : fmt::format("(curl {}: {})", r.exit_code, r.output);
}

// The value of a reply.
json::Value valueOf(const std::string& reply) {
  // An error reply has no "value" member and becomes a string holding the whole reply, so a check
  // such as is_u64() fails with the service's own words at hand. A reply of {"value":null} does
  // have the member and gives a null value.
  auto v = json::parse_json_text(reply);
  if (!v || !v->is_object() || v->as_object().find("value") == nullptr) return json::Value("(not a value: " + reply + ")");
  return *v->as_object().find("value");
}

std::string procFile(std::uint64_t pid, const char* name) { return readFile(fmt::format("/proc/{}/{}", pid, name)); }

// A process that has ended but was not yet reaped by its parent keeps its /proc entry with state Z
// after the name in parentheses, as in "812 (mihomo) Z". It counts as gone, as does a pid whose
// stat reads as empty.
bool gone(std::uint64_t pid) {
  std::string stat = procFile(pid, "stat");
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

// The condition is tried once more after the deadline, so a last sleep that overruns does not lose
// a change that has just happened. It may be called many times and must bear repeating.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 5s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(ServiceSession, StartsARestrictedCoreThatRoutesAndStopsIt) {
  ServiceTree tree;
  // Both variables are planted in the service's environment to be found or missed later: the
  // checks on the core's environ expect neither value to reach it.
  ASSERT_TRUE(tree.start({"CLASH_CONFIG_STRING=inherited", "TARVEL_RULE_CACHE=/elsewhere"}));
  Nodes nodes = startNodes();
  OutsideWeb web;
  const int port = free_port();
  const std::string settings = settingsJSON(nodes, {routeJSON("R1", "n1", port)}, true, free_port());

  // The "wait" steps give no reply, so the numbers run: 1 start, 2 timings, 3 the second start, 4
  // stop, 5 the start after the stop, 6 the last stop. The first wait keeps the core running while
  // its process and its route are examined.
  Session s(tree, {startRequest(settings), "wait", R"({"op":"timings"})", startRequest(settings), R"({"op":"stop"})",
                   "wait", startRequest(settings), R"({"op":"stop"})"});
  json::Value pid = valueOf(s.reply(1));
  ASSERT_TRUE(pid.is_u64()) << s.reply(1);
  const std::uint64_t core = pid.as_u64();

  // Arguments in /proc cmdline each end in a NUL byte, built here as std::string(1, '\0') because
  // a "\0" literal would convert to an empty string. The final "-f -" has the core read its
  // configuration from standard input, so the settings appear in no argument.
  std::string cmdline = procFile(core, "cmdline");
  auto runs = tree.runFolders();
  ASSERT_EQ(runs.size(), 1u);
  const std::string run = tree.sessions() + "/" + runs[0];
  EXPECT_EQ(cmdline, tree.app() + "/core/mihomo" + std::string(1, '\0') + "-d" + std::string(1, '\0') + run +
                         std::string(1, '\0') + "-f" + std::string(1, '\0') + "-" + std::string(1, '\0'));
  std::string environ = procFile(core, "environ");
  // The NUL in front makes the match start at a variable's name, and the NUL straight after "="
  // proves that its value is empty.
  EXPECT_NE(environ.find(std::string(1, '\0') + "CLASH_CONFIG_STRING=" + std::string(1, '\0')), std::string::npos);
  EXPECT_NE(environ.find("TARVEL_RULE_CACHE=" + tree.sessions() + "/mail-verdicts" + std::string(1, '\0')),
            std::string::npos);
  EXPECT_EQ(environ.find("inherited"), std::string::npos);
  EXPECT_EQ(environ.find("/elsewhere"), std::string::npos);
  std::string status = procFile(core, "status");
  // 0x3400 has bits 10, 12 and 13 set: CAP_NET_BIND_SERVICE, CAP_NET_ADMIN and CAP_NET_RAW. The
  // same mask as bounding set, together with NoNewPrivs, keeps the core from gaining further
  // rights by running another program.
  EXPECT_NE(status.find("CapEff:\t0000000000003400\n"), std::string::npos) << status;
  EXPECT_NE(status.find("CapBnd:\t0000000000003400\n"), std::string::npos);
  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos);
  // The rule sets in the run folder must equal the installed ones. The check for non-empty content
  // is needed too, since two files that both read as empty would compare equal.
  for (const char* set : {"geosite-cn", "geosite-google", "geoip-cn"}) {
    EXPECT_EQ(readFile(fmt::format("{}/{}.mrs", run, set)), readFile(fmt::format("{}/assets/{}.mrs", tree.app(), set)));
    EXPECT_FALSE(readFile(fmt::format("{}/{}.mrs", run, set)).empty());
  }

  // The answer alone would not prove the route, as the core could have fetched the page directly.
  // The first node's output shows that the request passed through n1.
  EXPECT_EQ(curlThrough(port, web.url()), "ok");
  EXPECT_TRUE(nodes.first.saw(web.seen()));

  s.release();
  json::Value timings = valueOf(s.reply(2));
  ASSERT_TRUE(timings.is_object()) << s.reply(2);
  std::vector<std::string> steps;
  // Each entry is a pair of a step's name and an integer. The names are compared as a whole list,
  // so a step that is missing, added or out of order fails the test.
  for (const json::Value& step : timings.as_object().find("worker")->as_array()) {
    steps.push_back(step.as_array()[0].as_string());
    EXPECT_TRUE(step.as_array()[1].is_integer());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"防火墙检查", "生成配置", "解析节点域名", "配置校验", "启动进程", "等待监听"}));
  // A second start on a connection whose core is running is refused and leaves that core alone:
  // the stop after it still succeeds.
  EXPECT_EQ(s.reply(3), R"({"error":"会话已启动"})");
  EXPECT_EQ(s.reply(4), R"({"value":null})");
  EXPECT_TRUE(eventually([&] { return gone(core); }));

  // The second wait holds back the new start until the first core is seen to be gone. The new
  // start uses the same settings, so the old core must have given up its ports by then.
  s.release();
  json::Value again = valueOf(s.reply(5));
  ASSERT_TRUE(again.is_u64()) << s.reply(5);
  EXPECT_EQ(s.reply(6), R"({"value":null})");
  EXPECT_EQ(s.wait(), 0);
  EXPECT_TRUE(eventually([&] { return gone(again.as_u64()) && tree.runFolders().empty(); }));
}

TEST(ServiceSession, RefusedStartsStartNoCore) {
  ServiceTree tree;
  Nodes nodes = startNodes();
  const std::string settings = settingsJSON(nodes, {routeJSON("R1", "n1", free_port())}, true, free_port());

  // Without capture, guard or the proxy-worker role the service does nothing: the core,
  // which would leave a mark for any run, is never run.
  ASSERT_TRUE(tree.start());
  tree.replaceCore("#!/bin/sh\necho run >> " + tree.root() + "/core-ran\nexit 1\n");
  // Here app_capture is false. The log request on the same connection must still be answered, with
  // an empty value, since no core has run and written anything.
  RunResult off = tree.pipe({startRequest(settingsJSON(nodes, {routeJSON("R1", "n1", free_port())}, false, free_port())),
                             R"({"op":"log","offset":0})"});
  EXPECT_EQ(off.output, R"({"error":"TUN 服务仅用于已启用接管的配置"})" "\n" R"({"value":""})" "\n");
  EXPECT_FALSE(fs::exists(tree.root() + "/core-ran"));

  // A core that refuses the configuration under -t: its words stay in core.log.
  tree.replaceCore("#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -t ] && { echo 'proxy 0: refused by the test core'; exit 1; }; done\n"
                   "sleep 30\n");
  // This core refuses as soon as it finds -t among its arguments. The two replies come one per
  // line: the error first, then the log, asked for from offset 0.
  RunResult refused = tree.pipe({startRequest(settings), R"({"op":"log","offset":0})"});
  std::istringstream lines(refused.output);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, R"({"error":"服务内核配置校验失败，请查看内核日志"})");
  // The log travels as base64 inside the JSON value, so the core's words can be compared only
  // after decoding, including the newline that echo adds.
  std::string log = valueOf(second).is_string() ? valueOf(second).as_string() : "";
  auto decoded = text::base64_decode(log);
  ASSERT_TRUE(decoded) << second;
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "proxy 0: refused by the test core\n");
}

TEST(ServiceSession, CorePortTroubleEndsTheConnection) {
  ServiceTree tree;
  Nodes nodes = startNodes();
  const std::string settings = settingsJSON(nodes, {routeJSON("R1", "n1", free_port())}, true, free_port());
  ASSERT_TRUE(tree.start());

  // A core that passes the test and then never listens.
  tree.replaceCore("#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -t ] && exit 0; done\necho $$ > " + tree.root() +
                   "/silent.pid\nexec sleep 60\n");
  // The time is measured to show that the service waits for the ports before giving up. The fake
  // core sleeps for 60 seconds, so an end within 20 cannot come from the core exiting by itself.
  auto begun = std::chrono::steady_clock::now();
  RunResult silent = tree.pipe({startRequest(settings), R"({"op":"hello"})"});
  auto took = std::chrono::steady_clock::now() - begun;
  // One line of output means that the hello sent after the failed start got no answer.
  EXPECT_EQ(silent.output, R"({"error":"服务内核端口尚未就绪"})" "\n");
  EXPECT_EQ(silent.exit_code, 1);  // the connection closed after that reply
  EXPECT_GT(took, 9s);
  EXPECT_LT(took, 20s);
  // exec replaces the shell but keeps its pid, so the number written by "echo $$" is that of the
  // sleeping process, the core itself.
  std::uint64_t silentPid = std::stoull(readFile(tree.root() + "/silent.pid"));
  EXPECT_TRUE(eventually([&] { return gone(silentPid); }));

  // A core whose ports a process it started holds instead.
  tree.replaceCore(
      "#!/usr/bin/python3\n"
      "import json, os, socket, sys, time\n"
      "if '-t' in sys.argv: sys.exit(0)\n"
      "config = json.load(sys.stdin)\n"
      "ports = [l['port'] for l in config['listeners']] + [int(config['external-controller'].split(':')[1])]\n"
      "if os.fork() == 0:\n"
      "    held = []\n"
      "    for p in ports:\n"
      "        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "        s.bind(('127.0.0.1', p)); s.listen(); held.append(s)\n"
      "    open('" + tree.root() + "/holder.pid', 'w').write(str(os.getpid()))\n"
      "    time.sleep(60)\n"
      "else:\n"
      "    time.sleep(60)\n");
  RunResult held = tree.pipe({startRequest(settings), R"({"op":"hello"})"});
  EXPECT_EQ(held.output, R"({"error":"本地端口不属于服务启动的内核，已拒绝连接"})" "\n");
  EXPECT_EQ(held.exit_code, 1);
  ASSERT_TRUE(fs::exists(tree.root() + "/holder.pid"));
  // The holder writes its pid once all ports are bound. It would sleep for 60 seconds after its
  // parent is killed, so its end within the polling time shows that the service stops the
  // processes its core started as well.
  std::uint64_t holder = std::stoull(readFile(tree.root() + "/holder.pid"));
  EXPECT_TRUE(eventually([&] { return gone(holder); }));
}

TEST(ServiceSession, ControllerOrdinaryNodeAndReload) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  Nodes nodes = startNodes();
  OutsideWeb web;
  const int port1 = free_port();
  const int port2 = free_port();
  const int smart = free_port();
  // Both settings share the smart port and R1 with its port, so the reload from one to two adds R2
  // and leaves the rest as it was.
  const std::string one = settingsJSON(nodes, {routeJSON("R1", "n1", port1)}, true, smart);
  const std::string two = settingsJSON(nodes, {routeJSON("R1", "n1", port1), routeJSON("R2", "n2", port2)}, true, smart);
  // Percent-encoded so that the address stays one value inside the query of a controller path.
  const std::string url = "https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204";
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";

  // The body is pasted in as JSON text. A string body therefore needs its own quotes and escapes,
  // and R"("")" sends an empty string while the default argument leaves the member out altogether.
  auto controller = [](const std::string& method, const std::string& path, const std::string& body = "") {
    return fmt::format(R"({{"op":"controller","method":"{}","path":"{}"{}}})", method, path,
                       body.empty() ? "" : ",\"body\":" + body);
  };
  // Near misses of requests the service does accept: a query where none belongs, timeouts of 0 and
  // 10001, a repeated url, an extra member in the body, no body, and an id that is no UUID. Adding
  // an entry needs no other change, since the replies are counted from the list's length.
  std::vector<std::string> refused = {
      controller("GET", "/connections?x=1"),
      controller("GET", "/proxies/tarvel-1-exit/delay?timeout=0&url=" + url),
      controller("GET", "/proxies/tarvel-1-exit/delay?timeout=10001&url=" + url),
      controller("GET", "/proxies/tarvel-1-exit/delay?timeout=5000&url=" + url + "&url=" + url),
      controller("PUT", "/proxies/tarvel-selected-route", R"("{\"name\":\"PASS\",\"x\":\"y\"}")"),
      controller("PUT", "/proxies/tarvel-selected-route"),
      controller("POST", "/cache/dns/flush", R"("")"),
      controller("DELETE", "/connections/abc"),
  };
  std::vector<std::string> steps = {startRequest(one), controller("GET", "/connections")};
  steps.insert(steps.end(), refused.begin(), refused.end());
  std::vector<std::string> reaching = {
      controller("GET", "/proxies/tarvel-1-exit/delay?timeout=5000&expected=204&url=" + url),
      controller("PUT", "/proxies/tarvel-selected-route", R"("{\"name\":\"PASS\"}")"),
      controller("DELETE", "/connections/" + uuid),
  };
  steps.insert(steps.end(), reaching.begin(), reaching.end());
  steps.push_back(R"({"op":"ordinary","node":{"name":"mine","type":"socks5","server":"127.0.0.1","port":)" +
                  std::to_string(nodes.ordinary.port) + "}}");
  steps.push_back(R"({"op":"ordinary"})");
  steps.push_back("wait");
  steps.push_back(R"({"op":"reload","settings":)" + two + "}");
  // The last wait holds the connection open while curl uses the reloaded routes.
  steps.push_back("wait");
  Session s(tree, steps);

  ASSERT_TRUE(valueOf(s.reply(1)).is_u64()) << s.reply(1);
  json::Value connections = valueOf(s.reply(2));
  ASSERT_TRUE(connections.is_array()) << s.reply(2);
  // A controller reply is a pair of the HTTP status and the body as text, and for this path the
  // text is itself JSON.
  EXPECT_EQ(connections.as_array()[0], json::Value(200));
  EXPECT_TRUE(json::parse_json_text(connections.as_array()[1].as_string()));
  // Replies 1 and 2 are used up. The eight refused requests take 3 to 10, the three reaching ones
  // 11 to 13, the two ordinary requests 14 and 15, and the reload 16.
  std::size_t n = 3;
  for (const std::string& r : refused) EXPECT_EQ(s.reply(n++), R"({"error":"不支持此控制操作"})") << r;
  // Whatever status comes back passes, as it depends on the network and on the core's connections.
  // What matters is the pair instead of an error: the request got as far as the controller.
  for (const std::string& r : reaching) {
    json::Value v = valueOf(s.reply(n++));
    ASSERT_TRUE(v.is_array()) << r << " " << s.reply(n - 1);
    EXPECT_TRUE(v.as_array()[0].is_integer());
    EXPECT_TRUE(v.as_array()[1].is_string());
  }
  EXPECT_EQ(s.reply(n++), R"({"value":null})");
  EXPECT_EQ(s.reply(n++), R"({"error":"缺少普通代理节点"})");
  auto runs = tree.runFolders();
  ASSERT_EQ(runs.size(), 1u);
  // JSON is also valid YAML, so the file can be read with the JSON parser. It is read after the
  // request without a node was refused, which shows that the refusal left the stored node in
  // place.
  auto ordinary = json::parse_json_text(readFile(tree.sessions() + "/" + runs[0] + "/ordinary.yaml"));
  ASSERT_TRUE(ordinary);
  const json::Value& node = ordinary->as_object().find("proxies")->as_array().at(0);
  // The request called the node "mine". The stored name is a fixed one instead.
  EXPECT_EQ(*node.as_object().find("name"), json::Value("ordinary-node"));

  s.release();
  EXPECT_EQ(s.reply(n++), R"({"value":null})");
  // R2's port appears in the second settings alone, so an answer through it proves the reload. R1
  // is tried afterwards to show that it still works.
  EXPECT_EQ(curlThrough(port2, web.url()), "ok");
  EXPECT_TRUE(nodes.second.saw(web.seen()));
  EXPECT_EQ(curlThrough(port1, web.url()), "ok");
  EXPECT_TRUE(nodes.first.saw(web.seen()));
  s.release();
  EXPECT_EQ(s.wait(), 0);
}

// The configuration each live core of the guard folder or a run folder was given last.
json::Value dumpedConfig(const std::string& dumps, std::uint64_t pid) {
  // A missing or half-written file gives a null value, not an exception, so callers test
  // is_object() first and a polling caller can simply try again.
  auto v = json::parse_json_text(readFile(fmt::format("{}/{}.json", dumps, pid)));
  return v ? *v : json::Value();
}

// Session cores and the guard core dump into the same folder under their pids. The guard's is
// recognised by the guard folder in its command line, and dumps of ended processes are passed
// over. 0 means none was found.
std::uint64_t guardCorePid(const ServiceTree& tree, const std::string& dumps) {
  for (const auto& e : fs::directory_iterator(dumps)) {
    std::uint64_t pid = std::stoull(e.path().stem().string());
    if (procFile(pid, "cmdline").find(tree.sessions() + "/guard") != std::string::npos && !gone(pid)) return pid;
  }
  return 0;
}

// Takes lists of plain strings, such as rules, as well as lists of objects with a "name", such as
// proxies, and keeps their order.
std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.push_back(v.is_string() ? v.as_string() : v.as_object().find("name")->as_string());
  return out;
}

TEST(ServiceSession, AGuardedSessionFeedsTheGuard) {
  ServiceTree tree;
  const std::string dumps = tree.root() + "/dumps";
  fs::create_directories(dumps);
  std::ofstream(tree.root() + "/knobs.json") << R"({"dump_dir":")" + dumps + "\"}";
  ASSERT_TRUE(tree.start({"TARVEL_TESTCORE_KNOBS=" + tree.root() + "/knobs.json"}));
  Nodes nodes{vethNode(), vethNode(), vethNode()};
  OutsideWeb web;
  const std::string policy =
      R"({"account":"","bindings":[],"rules":[{"kind":"DOMAIN","value":"one.test","target":"R1"},{"kind":"DOMAIN","value":"two.test","target":"R2"}]})";
  // The policy is installed over a connection of its own, before the session begins. Its rules
  // name R1 and then R2, which become guard-route-0 and guard-route-1 in the guard core.
  RunResult installed = tree.pipe({R"({"op":"guard_set","spec":)" + policy + "}"});
  ASSERT_NE(installed.output.find("\"active\":true"), std::string::npos) << installed.output;

  const std::string settings =
      settingsJSON(nodes, {routeJSON("R1", "n1", free_port()), routeJSON("R2", "n2", free_port())}, true, free_port(),
                   kVethAddress);
  // The replies are 1 start, 2 guard_connections, 3 guard_close and 4 stop. The final wait keeps
  // the connection open after the stop, so what the guard core does next is due to the stop and
  // not to a disconnect.
  Session s(tree, {startRequest(settings), "wait", R"({"op":"guard_connections"})",
                   R"({"op":"guard_close","id":"abc"})", R"({"op":"stop"})", "wait"});
  json::Value pid = valueOf(s.reply(1));
  ASSERT_TRUE(pid.is_u64()) << s.reply(1);

  json::Value session = dumpedConfig(dumps, pid.as_u64());
  ASSERT_TRUE(session.is_object());
  const auto& c = session.as_object();
  // The settings ask for capture, yet the session core's own tun is off while a guard is
  // installed.
  EXPECT_EQ(*c.find("tun"), *json::parse_json_text(R"({"enable":false})"));
  EXPECT_EQ(*c.find("find-process-mode"), json::Value("always"));
  EXPECT_EQ(*c.find("interface-name"), json::Value("veth-t"));
  std::map<std::string, std::pair<int, std::string>> privateListeners;
  for (const auto& l : c.find("listeners")->as_array()) {
    const auto& o = l.as_object();
    std::string name = o.find("name")->as_string();
    // The routes' ordinary listeners are in the same list and are skipped. One private listener is
    // left for each of the two routes and one for the smart route.
    if (!name.starts_with("guard-in-")) continue;
    const auto& user = o.find("users")->as_array().at(0).as_object();
    EXPECT_EQ(*user.find("username"), json::Value("tarvel-guard"));
    EXPECT_EQ(user.find("password")->as_string().size(), 43u);
    privateListeners[name] = {static_cast<int>(o.find("port")->as_u64()), user.find("password")->as_string()};
  }
  ASSERT_EQ(privateListeners.size(), 3u);
  EXPECT_TRUE(privateListeners.contains("guard-in-tarvel-1"));
  EXPECT_TRUE(privateListeners.contains("guard-in-tarvel-2"));
  EXPECT_TRUE(privateListeners.contains("guard-in-tarvel-smart"));

  std::uint64_t guardPid = guardCorePid(tree, dumps);
  ASSERT_NE(guardPid, 0u);
  json::Value guarded = dumpedConfig(dumps, guardPid);
  std::vector<std::string> proxies = texts(*guarded.as_object().find("proxies"));
  EXPECT_EQ(proxies, (std::vector<std::string>{"guard-route-0", "guard-route-1", "guard-default", "guard-dns"}));
  // The guard counts routes from 0 and the session's listeners from 1, so guard-route-0 must carry
  // the port and password of guard-in-tarvel-1. If the two configurations disagreed, the guard
  // core could not log in to the session core.
  const char* feeding[] = {"guard-in-tarvel-1", "guard-in-tarvel-2"};
  for (int i = 0; i < 2; ++i) {
    const auto& route = guarded.as_object().find("proxies")->as_array()[i].as_object();
    EXPECT_EQ(static_cast<int>(route.find("port")->as_u64()), privateListeners[feeding[i]].first) << feeding[i];
    EXPECT_EQ(route.find("password")->as_string(), privateListeners[feeding[i]].second) << feeding[i];
  }
  std::vector<std::string> rules = texts(*guarded.as_object().find("rules"));
  ASSERT_GE(rules.size(), 2u);
  // The core takes the first rule that matches, so the order matters: UDP that no earlier rule
  // claimed is rejected before the last rule sends everything else to guard-default.
  EXPECT_EQ(rules[rules.size() - 2], "NETWORK,UDP,REJECT");
  EXPECT_EQ(rules.back(), "MATCH,guard-default");

  auto [port, password] = privateListeners["guard-in-tarvel-1"];
  RunResult with = run_command({"curl", "-s", "--max-time", "10", "-x",
                                fmt::format("socks5h://tarvel-guard:{}@127.0.0.1:{}", password, port), web.url()});
  EXPECT_EQ(with.output, "ok") << with.exit_code;
  // The same port without the user name and password must fail, since other local programs can
  // reach the loopback address too.
  RunResult without = run_command({"curl", "-s", "--max-time", "10", "-x", fmt::format("socks5h://127.0.0.1:{}", port), web.url()});
  EXPECT_NE(without.exit_code, 0);

  s.release();
  EXPECT_TRUE(valueOf(s.reply(2)).is_array()) << s.reply(2);
  EXPECT_EQ(s.reply(3), R"({"error":"连接标识无效"})");
  EXPECT_EQ(s.reply(4), R"({"value":null})");
  // The dump is looked up by the guard core's old pid, so the change has to reach the process that
  // is already running. Its route proxies must disappear along with the session core that served
  // them, and traffic no rule claims goes direct.
  EXPECT_TRUE(eventually([&] {
    json::Value after = dumpedConfig(dumps, guardPid);
    if (!after.is_object()) return false;
    std::vector<std::string> left = texts(*after.as_object().find("proxies"));
    std::vector<std::string> r = texts(*after.as_object().find("rules"));
    return std::none_of(left.begin(), left.end(), [](const std::string& p) { return p.starts_with("guard-route-"); }) &&
           !r.empty() && r.back() == "MATCH,DIRECT";
  }));
  s.release();
  EXPECT_EQ(s.wait(), 0);
}

TEST(ServiceSession, FirewallProbeDecidesTheStart) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  Nodes nodes = startNodes();
  const std::string settings = settingsJSON(nodes, {routeJSON("R1", "n1", free_port())}, true, free_port());
  const std::string probe = tree.root() + "/firewall-probe";
  // With prefix set, body's reply is compared only up to the colon, because the text that follows
  // it is left open. The other replies must match in full.
  struct Case {
    std::string body;
    std::string reply;
    bool prefix;
  } cases[] = {
      {"exit 3", R"({"error":"检测到已有的显式代理保险丝规则，请先解除规则"})", false},
      {"exit 1", R"({"error":"无法运行防火墙检查程序，请检查 /etc/tarvel/tun-service.json 中的 firewall_probe 及其执行权限：)", true},
      {"sleep 40", R"({"error":"防火墙检查程序超时，请稍后重试"})", false},
  };
  for (const Case& c : cases) {
    std::ofstream(probe) << "#!/bin/sh\n" << c.body << "\n";
    ::chmod(probe.c_str(), 0755);
    tree.configure(ownSession(), "\"firewall_probe\": \"" + probe + "\"");
    auto begun = std::chrono::steady_clock::now();
    RunResult r = tree.pipe({startRequest(settings)});
    auto took = std::chrono::steady_clock::now() - begun;
    if (c.prefix) {
      EXPECT_TRUE(r.output.starts_with(c.reply)) << r.output;
    } else {
      EXPECT_EQ(r.output, c.reply + "\n");
    }
    // The service has to give up on the probe by itself. The upper bound of 39 seconds lies below
    // the probe's 40, so merely waiting for the script to finish would fail.
    if (c.body == "sleep 40") {
      EXPECT_GT(took, 34s);
      EXPECT_LT(took, 39s);
    }
    // A refused start must leave no run folder behind, though its removal may come shortly after
    // the reply.
    EXPECT_TRUE(tree.runFolders().empty() || eventually([&] { return tree.runFolders().empty(); }));
  }
}

// A guarded session core and the guard core running for a held connection, with a filter
// for one protected program.
struct GuardedService {
  // Declared first because the paths below are built from it and the session keeps a reference to
  // it: it is constructed before them and destroyed after them.
  ServiceTree tree;
  std::string dumps = tree.root() + "/dumps";
  std::string locked = tree.root() + "/Locked.exe";
  std::string policy;
  std::optional<Nodes> nodes;
  std::optional<Session> session;
  std::uint64_t core = 0;
  std::uint64_t guard = 0;

  // Installs the policy first and then starts the session, so that the session is a guarded one
  // from the beginning. It returns false instead of asserting, as ASSERT macros need a void
  // function, and callers must stop on false because core and guard may still be 0.
  bool start() {
    fs::create_directories(dumps);
    std::ofstream(tree.root() + "/knobs.json") << R"({"dump_dir":")" + dumps + "\"}";
    std::ofstream(locked) << "x";
    if (!tree.start({"TARVEL_TESTCORE_KNOBS=" + tree.root() + "/knobs.json"})) return false;
    nodes.emplace(Nodes{vethNode(), vethNode(), vethNode()});
    policy = R"({"account":"","bindings":[{"kind":"path","process":")" + locked +
             R"(","route":"R1"}],"rules":[{"kind":"DOMAIN","value":"one.test","target":"R1"}]})";
    RunResult installed = tree.pipe({R"({"op":"guard_set","spec":)" + policy + "}"});
    if (installed.output.find("\"active\":true") == std::string::npos) {
      ADD_FAILURE() << installed.output;
      return false;
    }
    const std::string settings = settingsJSON(*nodes, {routeJSON("R1", "n1", free_port())}, true, free_port(), kVethAddress);
    // The session stops at the wait with its connection open. The hello behind it serves as a
    // probe: its outcome after release() tells whether the connection survived.
    session.emplace(tree, std::vector<std::string>{startRequest(settings), "wait", R"({"op":"hello"})"});
    json::Value pid = valueOf(session->reply(1));
    if (!pid.is_u64()) {
      ADD_FAILURE() << session->reply(1);
      return false;
    }
    core = pid.as_u64();
    guard = guardCorePid(tree, dumps);
    return guard != 0 && tree.runFolders().size() == 1;
  }
};

TEST(ServiceHost, ATermEndsTheConnectionThenTheCoresAndKeepsTheGuardsState) {
  GuardedService g;
  ASSERT_TRUE(g.start());
  // Saved before the service ends, and checked to name the protected program, so that the later
  // comparison cannot pass on an empty table.
  const std::string filters = readFile(g.tree.filterTable());
  ASSERT_NE(filters.find(g.locked), std::string::npos);

  EXPECT_EQ(g.tree.terminate(), 0);
  // Checked at once, without polling: both cores and the run folder must be gone by the time the
  // service has exited.
  EXPECT_TRUE(gone(g.core));
  EXPECT_TRUE(gone(g.guard));
  EXPECT_TRUE(g.tree.runFolders().empty());
  EXPECT_EQ(readFile(g.tree.statusFile()), fmt::format(R"({{"state":1,"pid":{},"exit_code":0,"controls":0,"wait_hint":0}})",
                                                     g.tree.process().pid()));
  // The policy and the filter table must be unchanged byte for byte, so the protected program
  // stays filtered while no service runs.
  EXPECT_EQ(readFile(g.tree.sessions() + "/guard/policy.json"), g.policy);
  EXPECT_EQ(readFile(g.tree.filterTable()), filters);
  // The held connection is gone: the desktop's next request fails.
  g.session->release();
  EXPECT_EQ(g.session->wait(10s), 1);
}

TEST(ServiceHost, AKilledServiceTakesItsCoresWithIt) {
  GuardedService g;
  ASSERT_TRUE(g.start());
  // SIGKILL cannot be caught, so the service gets no chance to clean up and the cores have to end
  // without its help.
  ASSERT_EQ(::kill(g.tree.process().pid(), SIGKILL), 0);
  g.tree.process().wait(5s);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(gone(g.core));
  EXPECT_TRUE(gone(g.guard));
  // Lets the desktop program move on from its wait step.
  g.session->release();
}

}  // namespace
}  // namespace tarvel::testing
