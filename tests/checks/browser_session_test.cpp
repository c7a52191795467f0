// The browser leak check of tarvel-checks session with stand-in check browsers (small
// scripts named google-chrome on the session's PATH): the headless run's arguments, exit
// codes, time-outs and clean-up, and the page server's answers on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/process.h"
#include "common/sys/socket.h"
#include "tests/checks/browser_session.h"
#include "tests/helpers/child_process.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the browser leak check from outside, with a fake google-chrome that leaves traces in
// files. The fixture's start() writes the fake and the endpoint settings, then launches the
// session; commands go through ask() and open(), while starts(), page_url() and lines_of() read
// what the fake recorded. With the page address from the fake's last argument and the viewer
// address from the answer, the tests talk to the page server directly over HTTP. Browser starts,
// exits and clean-up happen beside the commands, so most of those checks poll with eventually()
// instead of looking once.
const char* const kNoBrowser = "链路浏览器检测需要安装 Chrome、Edge 或 Chromium。";

// A browser that appends its arguments (one start a line, arguments split by tabs) and
// the process id of its group to files beside it, then runs `body`.
void write_fake(const fs::path& bin, const std::string& body) {
  fs::create_directories(bin);
  const fs::path script = bin / "google-chrome";
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // can be run; Linux refuses to execute a file that is open for writing. dirname is called by its
  // full path because the session's PATH names only the bin directory.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "here=$(/usr/bin/dirname \"$0\")\n"
                        << "line=\"\"; for a in \"$@\"; do line=\"$line$a\t\"; done\n"
                        << "echo \"$line\" >> \"$here/starts\"\n"
                        << "echo $$ >> \"$here/pids\"\n"
                        << body << "\n";
  // Adds the execute permission, which a newly written file lacks and without which the script
  // could not be started.
  fs::permissions(script, fs::perms::owner_all);
}

std::vector<std::string> lines_of(const fs::path& file) {
  // A file that does not exist yet gives an empty list, so callers can poll for a trace before the
  // fake has written it.
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> parts;
  std::istringstream in(line);
  // The fake puts a tab after each argument, the last one included. getline yields no empty part
  // after a final tab, so "a\tb\t" gives exactly a and b, and back() is the last real argument.
  for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
  return parts;
}

// Signal 0 delivers nothing and only asks whether the target exists; the negative number addresses
// the whole process group. One remaining member is enough for true, and a process that has ended
// but was not yet reaped still counts.
bool group_alive(int pgid) { return ::kill(-pgid, 0) == 0; }

// Calls the condition every 50 ms until it holds or the limit is over, and once more after that,
// so a change during the last sleep still counts. The condition runs at least once even with a
// limit of 0, and a slow condition can stretch the total time beyond the limit.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A test calls start() once before anything that asks the session, because session_ is null until
// then. Each test has its own directories, so traces and profiles of one test are not seen by
// another.
class BrowserSession : public ::testing::Test {
 protected:
  // An empty fake_body writes no script, which leaves either an empty bin directory or the browser
  // a test has put there itself. Both files must be in place before the session is created, as it
  // is started with their paths.
  void start(const std::string& fake_body, const std::string& endpoints = "{}") {
    if (!fake_body.empty()) write_fake(bin_, fake_body);
    fs::create_directories(bin_);
    std::ofstream(dir_.path() + "/endpoints.json") << endpoints;
    // PATH names bin_ alone, so a lookup there finds the fake or nothing, whatever the machine has
    // installed. TMPDIR and XDG_DATA_HOME both lead to data_, where profiles() looks for left-over
    // profile directories.
    session_ = std::make_unique<CheckSession>(std::vector<sys::EnvVar>{
        {"PATH", bin_.string()},
        {"XDG_DATA_HOME", data_.path()},
        {"TMPDIR", data_.path()},
        {"TARVEL_HOME", home_.path()},
        {"TARVEL_TEST_ENDPOINTS", dir_.path() + "/endpoints.json"}});
  }
  json::Value ask(const std::string& line) { return session_->ask(line); }
  // The command is built as JSON values and then dumped, so names with quotes, angle brackets or
  // non-ASCII letters are escaped properly. The port, 1, turns up again in the browser's
  // --proxy-server argument. A test that expects the command to fail must use ask() instead, since
  // this expects ok to be true.
  json::Value open(const std::string& route, const std::string& expected, bool inline_check = true) {
    json::Value answer = ask(json::py_json_dumps(
        json::Object{{"op", "run_browser_check"}, {"route", route}, {"port", 1}, {"expected", expected},
                     {"inline", inline_check}},
        {}));
    EXPECT_TRUE(answer.get("ok")->as_bool()) << json::py_json_dumps(answer, {});
    return *answer.get("value");
  }
  std::vector<std::string> starts() { return lines_of(bin_ / "starts"); }
  // The page URL the n-th start was given.
  std::string page_url(std::size_t n) {
    // Counts from 0, so n = 1 waits until two starts are recorded. The URL is the last argument of
    // the line.
    EXPECT_TRUE(eventually([&] { return starts().size() > n; }, 10s));
    std::vector<std::string> args = split_tabs(starts().at(n));
    return args.back();
  }
  // Each entry is an object whose key names the kind of call, such as "record" with a list of two
  // words or "open" with a URL.
  std::vector<json::Value> calls() {
    json::Value answer = ask(R"({"op":"browser_check_calls"})");
    return answer.get("value")->as_array();
  }
  std::vector<fs::path> profiles() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data_.path())) {
      // Only names with this prefix count, as other data of the session may lie in the same
      // directory.
      if (entry.path().filename().string().starts_with("tarvel-browser-")) found.push_back(entry.path());
    }
    return found;
  }

  TempDir dir_;
  TempDir home_;
  TempDir data_;
  // Built from dir_.path(), so dir_ has to stay declared above it: members are initialised in the
  // order of their declaration.
  fs::path bin_ = fs::path(dir_.path()) / "bin";
  // Declared last and therefore destroyed first: the child is waited for while its directories
  // still exist.
  std::unique_ptr<CheckSession> session_;
};

TEST_F(BrowserSession, NoCheckBrowserGivesTheErrorReport) {
  start("");
  json::Value result = open("R", "1.2.3.4");
  // An inline check answers with via, expected and url only; the detail text belongs to the answer
  // of a check that is not inline.
  EXPECT_EQ(result.as_object().size(), 3u);
  EXPECT_EQ(result.get("via")->as_string(), "R");
  EXPECT_EQ(result.get("expected")->as_string(), "1.2.3.4");
  PageUrl viewer(result.get("url")->as_string());
  // The viewer's path with "/result" appended gives the report as JSON. The Host line must carry
  // the address and port, because the server answers other hosts with 403.
  HttpAnswer answer = http_request(viewer.port, fmt::format("GET {}/result HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                                             viewer.path, viewer.port));
  // Stops the test here on another status, before a body that may not be JSON is parsed and
  // dereferenced.
  ASSERT_EQ(answer.status, 200) << answer.raw;
  json::Value report = *json::parse_json_text(answer.body);
  std::vector<std::string> keys;
  for (const auto& member : report.as_object()) keys.push_back(member.key);
  // Compared as a list, so the order of the keys is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"opened_at", "expected", "via", "status", "summary", "timed_out"}));
  EXPECT_EQ(report.get("status")->as_string(), "error");
  EXPECT_EQ(report.get("summary")->as_string(), kNoBrowser);
  EXPECT_FALSE(report.get("timed_out")->as_bool());
  EXPECT_EQ(report.get("via")->as_string(), "R");
  // The same report must be reachable by command as well as through the page server.
  EXPECT_EQ(ask(R"({"op":"browser_report_or_waiting"})").get("value")->get("summary")->as_string(), kNoBrowser);
  std::vector<json::Value> recorded = calls();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.front(), json::Value(json::Object{{"record", json::Array{"check.browser", "check_failed"}}}));
}

TEST_F(BrowserSession, TheViewerPageShowsTheStoredReport) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium missing";
  start("");
  // The route name carries a character special to HTML and one outside ASCII; both must come out
  // as text in the page.
  json::Value result = open("a<b美", "1.2.3.4");
  TempDir profile;
  // --dump-dom prints the page as it stands after its scripts have run, and the virtual time
  // budget gives them 4000 ms of browser time for that. The output is serialised HTML, so a "<"
  // that is plain text in the page appears as "&lt;" below. Chromium will not start as root
  // without --no-sandbox.
  RunResult dom = run_command({"/usr/bin/chromium", "--headless=new", "--no-sandbox", std::string("--user-data-dir=") + profile.path(),
                               "--virtual-time-budget=4000", "--dump-dom", result.get("url")->as_string()},
                              {}, 60s, Streams::output_and_error);
  EXPECT_NE(dom.output.find("链路：a&lt;b美　预期出口：1.2.3.4"), std::string::npos) << dom.output;
  EXPECT_NE(dom.output.find(kNoBrowser), std::string::npos) << dom.output;
  EXPECT_NE(dom.output.find("检测失败"), std::string::npos);
}

TEST_F(BrowserSession, EarlyExitReportsItsCodeAndLeavesNoProfile) {
  start("exit 3");
  json::Value result = open("R", "1.2.3.4");
  PageUrl viewer(result.get("url")->as_string());
  page_url(0);
  const std::vector<std::string> args = split_tabs(starts().at(0));
  // The profile directory has a new name on each run, so the second argument is taken over from
  // the real list and checked by itself further down. The size test keeps a short list from being
  // read out of range; the comparison then fails with a readable message.
  std::vector<std::string> expected{"--headless=new", args.size() > 1 ? args[1] : "", "--proxy-server=http://127.0.0.1:1",
                                    "--no-first-run", "--no-default-browser-check", "--disable-background-networking"};
  // Run as root, the browser gets one more argument, placed between the fixed ones and the URL.
  // The expected list must follow the user running the test.
  if (::geteuid() == 0) expected.push_back("--no-sandbox");
  expected.push_back(args.back());
  EXPECT_EQ(args, expected);
  ASSERT_TRUE(args.size() > 1 && args[1].starts_with("--user-data-dir="));
  const fs::path profile = args[1].substr(std::string("--user-data-dir=").size());
  EXPECT_EQ(profile.filename().string().rfind("tarvel-browser-", 0), 0u);
  // The page for the browser and the viewer are served from the same port and differ by path only.
  EXPECT_TRUE(args.back().starts_with(fmt::format("http://127.0.0.1:{}/", viewer.port)));
  json::Value report;
  // The report answers "waiting" until the exit has been noticed, so the command is repeated; the
  // last answer stays in report for the check after the loop.
  ASSERT_TRUE(eventually([&] {
    report = *ask(R"({"op":"browser_report_or_waiting"})").get("value");
    return report.get("status")->as_string() == "error";
  }, 10s));
  EXPECT_EQ(report.get("summary")->as_string(), "链路检测浏览器在回传报告前退出（退出码 3），请重新检测。");
  // The report can be there before the profile directory is removed, hence a wait of its own.
  EXPECT_TRUE(eventually([&] { return !fs::exists(profile); }, 10s)) << profile;
  EXPECT_TRUE(profiles().empty());
}

TEST_F(BrowserSession, PageServerAnswers) {
  start("exit 3");
  json::Value result = open("R", "1.2.3.4");
  PageUrl viewer(result.get("url")->as_string());
  PageUrl page(page_url(0));
  const std::uint16_t port = page.port;
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  const std::string& t2 = page.path;

  // Asked with HTTP/1.1 and no "Connection: close", the server must still end the connection after
  // its answer, since http_request reads until the end.
  HttpAnswer check_page = http_request(port, fmt::format("GET {} HTTP/1.1\r\n{}\r\n", t2, host));
  EXPECT_EQ(check_page.status, 200);
  ASSERT_FALSE(check_page.headers.empty());
  EXPECT_EQ(check_page.headers.front(), "Server: Tarvel");
  EXPECT_TRUE(check_page.header("Content-Security-Policy").starts_with("default-src 'none'; script-src 'unsafe-inline';"));
  // The check page may load images from https hosts, which the viewer's policy, compared in full
  // below, does not allow.
  EXPECT_NE(check_page.header("Content-Security-Policy").find("img-src https://*."), std::string::npos);
  EXPECT_NE(check_page.body.find("\"1.2.3.4\""), std::string::npos);
  HttpAnswer viewer_page = http_request(port, fmt::format("GET {} HTTP/1.0\r\n{}\r\n", viewer.path, host));
  EXPECT_EQ(viewer_page.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
            "base-uri 'none'; form-action 'none'; connect-src 'self'");

  // A case passes when the status is equal and body_part occurs anywhere in the body.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body_part;
  };
  const std::string length = "Content-Length: ";
  // Each request goes out byte for byte, so malformed ones are possible. The length cases are
  // decided from the header: 65537 is refused with 413 although no body follows, 0 and a missing
  // length get the same answer, while a sign without digits is a 400. "not an object" names the
  // page's own origin and a correct length of 2, so it gets as far as the evaluation and fails
  // there with 500. It has to stay last, because the stored report checked after the loop is the
  // one it leaves behind.
  const std::vector<Case> cases = {
      {"another host", fmt::format("GET {} HTTP/1.0\r\nHost: localhost:{}\r\n\r\n", t2, port), 403, "<p>Error code: 403</p>"},
      {"no host", fmt::format("GET {} HTTP/1.0\r\n\r\n", t2), 403, "<p>Message: Forbidden.</p>"},
      {"lower-case method", fmt::format("get {} HTTP/1.0\r\n{}\r\n", t2, host), 501, "<p>Error code: 501</p>"},
      {"a query is no page", fmt::format("GET {}?x HTTP/1.0\r\n{}\r\n", t2, host), 404, "<p>Error code: 404</p>"},
      {"four words", fmt::format("GET {} HTTP/1.0 x\r\n{}\r\n", t2, host), 400, "<p>Error code: 400</p>"},
      {"nothing sent", "", 400, "Bad Request"},
      {"fix", fmt::format("POST {}/fix HTTP/1.0\r\n{}\r\n", t2, host), 400,
       R"({"ok": false, "error": "当前检测路径没有可自动修复的代理软件。"})"},
      {"empty body", fmt::format("POST {}/report HTTP/1.0\r\n{}{}0\r\n\r\n", t2, host, length), 413, "Content Too Large"},
      {"no length", fmt::format("POST {}/report HTTP/1.0\r\n{}\r\n", t2, host), 413, "Content Too Large"},
      {"lone sign", fmt::format("POST {}/report HTTP/1.0\r\n{}{}-\r\n\r\n", t2, host, length), 400, "Bad Request"},
      {"too long", fmt::format("POST {}/report HTTP/1.0\r\n{}{}65537\r\n\r\n", t2, host, length), 413, "Content Too Large"},
      {"origin null", fmt::format("POST {}/report HTTP/1.0\r\n{}Origin: null\r\n{}2\r\n\r\n[]", t2, host, length), 403,
       "Forbidden"},
      {"unknown token", fmt::format("POST /nope/report HTTP/1.0\r\n{}{}2\r\n\r\n[]", host, length), 403, "Forbidden"},
      {"not an object", fmt::format("POST {}/report HTTP/1.0\r\n{}Origin: http://127.0.0.1:{}\r\n{}2\r\n\r\n[]", t2, host, port, length),
       500, R"({"error": "检测结果处理失败，请重新检测。"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = http_request(port, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_NE(answer.body.find(c.body_part), std::string::npos) << answer.raw;
  }
  // The failed evaluation became the stored report.
  json::Value stored = *ask(R"({"op":"browser_report_or_waiting"})").get("value");
  EXPECT_EQ(stored.get("summary")->as_string(), "检测结果处理失败，请重新检测。");
}

TEST_F(BrowserSession, IdleConnectionsAreBoundedAndTheServerKeepsGoing) {
  start("exit 3");
  PageUrl viewer(open("R", "1.2.3.4").get("url")->as_string());
  const std::string result = fmt::format("GET {}/result HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", viewer.path, viewer.port);
  std::vector<sys::Socket> idle;
  // 40 connections are 8 more than the 32 the server holds at a time.
  for (int i = 0; i < 40; ++i) {
    auto socket = sys::tcp_connect("127.0.0.1", viewer.port, sys::deadline_in(2s));
    ASSERT_TRUE(socket);
    idle.push_back(std::move(*socket));
  }
  // The connections past the bound are closed without an answer, and so is a new request.
  int closed = 0;
  // Indexes 32 to 39 are the 8 connections over the bound; the first 32 are still held open and
  // are not read.
  for (std::size_t i = 32; i < idle.size(); ++i) {
    char byte;
    auto got = idle[i].read_some(&byte, 1, sys::deadline_in(5s));
    // A count of 0 is an orderly close without a byte. A read that fails or runs out of time has
    // no value and is not counted.
    if (got && *got == 0) ++closed;
  }
  EXPECT_EQ(closed, 8);
  // Status 0 means that no response head came back at all, so the new request was dropped like the
  // idle connections.
  EXPECT_EQ(http_request(viewer.port, result).status, 0);
  // Dropping the sockets frees the places. The server needs a moment to notice, so the next
  // request is repeated until it gets through.
  idle.clear();
  EXPECT_TRUE(eventually([&] { return http_request(viewer.port, result).status == 200; }, 5s));
}

TEST_F(BrowserSession, RecheckStartsANewCycleOnlyAfterTheReport) {
  // The 2 seconds keep the first cycle open long enough for the early recheck to arrive during it.
  // sleep needs its full path because PATH holds only the fake's directory.
  start("/bin/sleep 2; exit 3");
  json::Value result = open("R", "1.2.3.4");
  PageUrl viewer(result.get("url")->as_string());
  const std::string first = page_url(0);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", viewer.port);
  const std::string recheck = fmt::format("POST {}/recheck HTTP/1.0\r\n{}\r\n", viewer.path, host);
  // While the cycle runs, a recheck starts nothing.
  HttpAnswer early = http_request(viewer.port, recheck);
  EXPECT_EQ(json::parse_json_text(early.body)->get("status")->as_string(), "waiting") << early.raw;
  ASSERT_TRUE(eventually([&] {
    return ask(R"({"op":"browser_report_or_waiting"})").get("value")->get("status")->as_string() == "error";
  }, 15s));
  // Still a single start after the first cycle has ended: the early recheck was neither carried
  // out nor queued for later.
  EXPECT_EQ(starts().size(), 1u);

  HttpAnswer again = http_request(viewer.port, recheck);
  json::Value waiting = *json::parse_json_text(again.body);
  EXPECT_EQ(waiting.get("status")->as_string(), "waiting") << again.raw;
  EXPECT_EQ(waiting.get("via")->as_string(), "R");
  // Index 1 waits for a second start, which proves that the recheck launched a browser again.
  const std::string second = page_url(1);
  EXPECT_NE(second, first);
  PageUrl old_page(first);
  // In the format string "{{}}" becomes "{}", the 2 bytes the length announces. The new cycle has
  // a page path of its own, so the old one can neither deliver a report (403) nor be loaded again
  // (404).
  HttpAnswer stale = http_request(viewer.port, fmt::format("POST {}/report HTTP/1.0\r\n{}Content-Length: 2\r\n\r\n{{}}",
                                                            old_page.path, host));
  EXPECT_EQ(stale.status, 403) << stale.raw;
  HttpAnswer stale_page = http_request(viewer.port, fmt::format("GET {} HTTP/1.0\r\n{}\r\n", old_page.path, host));
  EXPECT_EQ(stale_page.status, 404);
}

TEST_F(BrowserSession, AwaitedReportTimesOutAndEndsTheBrowserGroup) {
  // The shell starts a child, writes the child's id to a file and waits, so the group has two
  // members that would last 600 seconds. The report deadline is cut to 3000 ms to keep the test
  // short.
  start("/bin/sleep 600 &\necho $! >> \"$here/children\"\nwait", R"({"browser_report_deadline_ms": 3000})");
  // The answer comes only when the report is settled, here after the deadline, so the checks below
  // need no polling for it.
  json::Value answer = ask(R"({"op":"await_browser_report","route":"R","port":1,"expected":"1.2.3.4"})");
  ASSERT_TRUE(answer.get("ok")->as_bool()) << json::py_json_dumps(answer, {});
  const json::Value& value = *answer.get("value");
  const json::Value* report = value.get("report");
  ASSERT_NE(report, nullptr) << json::py_json_dumps(value, {});
  EXPECT_EQ(report->get("summary")->as_string(), "等待链路检测浏览器回传报告超时，请重新检测。");
  EXPECT_TRUE(report->get("timed_out")->as_bool());
  const std::vector<std::string> pids = lines_of(bin_ / "pids");
  ASSERT_EQ(pids.size(), 1u);
  // Looked at once, without waiting: the group must be gone by the time the answer arrives.
  EXPECT_FALSE(group_alive(std::stoi(pids[0])));
  const std::vector<std::string> children = lines_of(bin_ / "children");
  ASSERT_EQ(children.size(), 1u);
  // The sleeping child is checked separately, as ending the shell alone would leave it running.
  EXPECT_FALSE(sys::process_alive(static_cast<std::uint32_t>(std::stoi(children[0]))));
  std::vector<json::Value> recorded = calls();
  // Searched for anywhere in the list, since other calls may be recorded before or after it.
  EXPECT_NE(std::find(recorded.begin(), recorded.end(),
                      json::Value(json::Object{{"record", json::Array{"check.browser", "timeout"}}})),
            recorded.end());
  EXPECT_TRUE(eventually([&] { return profiles().empty(); }, 5s));
}

TEST_F(BrowserSession, ARelaunchedBrowserIsFoundAndWatchedInPlaceOfTheStartedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "the relaunch search runs only elevated";
  // start() gets an empty body here, so it leaves the program copied into bin_ as it is; the
  // directory must exist before the copy.
  fs::create_directories(bin_);
  fs::copy_file(std::string(TARVEL_TOOLS_DIR) + "/tarvel-fake-browser", bin_ / "google-chrome");
  start("", R"({"browser_report_deadline_ms": 3000})");
  json::Value answer = ask(R"({"op":"await_browser_report","route":"R","port":1,"expected":"1.2.3.4"})");
  // Both lookups are tested for null, so a failed command ends in the assertion below with its
  // answer printed instead of a crash.
  const json::Value* report = answer.get("value") != nullptr ? answer.get("value")->get("report") : nullptr;
  ASSERT_NE(report, nullptr) << json::py_json_dumps(answer, {});
  // Watched until the deadline rather than taken for an early exit with code 0.
  EXPECT_EQ(report->get("summary")->as_string(), "等待链路检测浏览器回传报告超时，请重新检测。");
  ASSERT_EQ(lines_of(bin_ / "relaunched").size(), 1u);
  EXPECT_FALSE(sys::process_alive(static_cast<std::uint32_t>(std::stoi(lines_of(bin_ / "relaunched")[0]))));
  // Waits for the complete list of one entry before reading index 0. The helper has to survive the
  // clean-up, so the test itself must end it afterwards.
  ASSERT_TRUE(eventually([&] { return lines_of(bin_ / "helper").size() == 1; }, 2s));
  const int helper = std::stoi(lines_of(bin_ / "helper")[0]);
  EXPECT_TRUE(sys::process_alive(static_cast<std::uint32_t>(helper)));  // never taken for the browser
  ::kill(helper, SIGKILL);
}

TEST_F(BrowserSession, ARelaunchedBrowserThatEndsEarlyGivesNoExitCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "the relaunch search runs only elevated";
  fs::create_directories(bin_);
  fs::copy_file(std::string(TARVEL_TOOLS_DIR) + "/tarvel-fake-browser", bin_ / "google-chrome");
  // This file and the longer deadline are the only differences from the setup of the test above.
  std::ofstream(bin_ / "relaunched-exits").close();
  // A deadline of 60 seconds lets the early end decide the result; a time-out would give another
  // summary and set timed_out.
  start("", R"({"browser_report_deadline_ms": 60000})");
  json::Value answer = ask(R"({"op":"await_browser_report","route":"R","port":1,"expected":"1.2.3.4"})");
  const json::Value* report = answer.get("value") != nullptr ? answer.get("value")->get("report") : nullptr;
  ASSERT_NE(report, nullptr) << json::py_json_dumps(answer, {});
  // The relaunched copy is watched through its handle alone: its end has no exit code.
  EXPECT_EQ(report->get("summary")->as_string(), "链路检测浏览器在回传报告前退出（退出码 None），请重新检测。");
  EXPECT_FALSE(report->get("timed_out")->as_bool());
  ASSERT_EQ(lines_of(bin_ / "relaunched").size(), 1u);
}

TEST_F(BrowserSession, ANewCheckOrAStopEndsTheRunningOne) {
  start("/bin/sleep 600 &\nwait");
  PageUrl first(open("R", "1.2.3.4").get("url")->as_string());
  ASSERT_TRUE(eventually([&] { return lines_of(bin_ / "pids").size() == 1; }, 10s));
  // The fake records its shell's process id, which serves here as the id of its process group.
  const int first_group = std::stoi(lines_of(bin_ / "pids")[0]);
  PageUrl second(open("R", "1.2.3.4").get("url")->as_string());
  // Tried only once: when the second check has answered, the first one's port must already be
  // closed. The browser group may take longer to end and gets up to 8 seconds.
  EXPECT_FALSE(sys::tcp_connect("127.0.0.1", first.port, sys::deadline_in(1s)).has_value());
  EXPECT_TRUE(eventually([&] { return !group_alive(first_group); }, 8s));
  ASSERT_TRUE(eventually([&] { return lines_of(bin_ / "pids").size() == 2; }, 10s));
  const int second_group = std::stoi(lines_of(bin_ / "pids")[1]);
  // Makes sure the second browser really runs, so that its end further down is the effect of the
  // stop command.
  EXPECT_TRUE(group_alive(second_group));
  EXPECT_TRUE(ask(R"({"op":"stop_previous_browser_check"})").get("ok")->as_bool());
  EXPECT_FALSE(sys::tcp_connect("127.0.0.1", second.port, sys::deadline_in(1s)).has_value());
  EXPECT_TRUE(eventually([&] { return !group_alive(second_group); }, 8s));
  EXPECT_TRUE(eventually([&] { return profiles().empty(); }, 5s));
}

TEST_F(BrowserSession, NamesAndAddressesReachThePageSafely) {
  start("/bin/sleep 600 &\nwait");
  // The last argument makes this a check that is not inline: the answer gains a detail text, and
  // the opening of the viewer URL appears among the recorded calls.
  json::Value result = open("a<b美", "2001:0DB8::0001", false);
  // The answer repeats the address as it was typed. The page and the waiting report use the short
  // form instead: 0DB8 becomes db8, 0001 becomes 1, and the double colon stays.
  EXPECT_EQ(result.get("expected")->as_string(), "2001:0DB8::0001");
  EXPECT_EQ(result.get("detail")->as_string(), "已用默认浏览器打开「a<b美」的链路检测报告。");
  PageUrl page(page_url(0));
  HttpAnswer check_page = http_request(page.port, fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", page.path, page.port));
  EXPECT_NE(check_page.body.find(R"("a\u003cb\u7f8e")"), std::string::npos);
  EXPECT_NE(check_page.body.find(R"("2001:db8::1")"), std::string::npos);
  EXPECT_EQ(check_page.body.find("a<b"), std::string::npos);
  std::vector<json::Value> recorded = calls();
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), json::Value(json::Object{{"open", *result.get("url")}})),
            recorded.end());
  json::Value opening = *ask(R"({"op":"browser_report_or_waiting"})").get("value");
  EXPECT_EQ(opening.get("status")->as_string(), "waiting");
  EXPECT_EQ(opening.get("expected")->as_string(), "2001:db8::1");
  // The fake would sleep for 600 seconds, so the check is stopped before the session closes.
  EXPECT_TRUE(ask(R"({"op":"stop_previous_browser_check"})").get("ok")->as_bool());
}

TEST_F(BrowserSession, BadExpectedAddressesFailTheTask) {
  start("exit 0");
  // One address has a leading zero in its first part, the other a space at the end; neither is
  // trimmed or repaired. The command goes through ask(), because open() expects success.
  for (const char* expected : {"01.2.3.4", "1.2.3.4 "}) {
    json::Value answer = ask(json::py_json_dumps(
        json::Object{{"op", "run_browser_check"}, {"route", "R"}, {"port", 1}, {"expected", expected}, {"inline", true}}, {}));
    EXPECT_FALSE(answer.get("ok")->as_bool());
    EXPECT_EQ(answer.get("error")->as_string(), fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", expected));
  }
  // The address is refused before a browser is launched, so the fake never created its starts file
  // and the list is empty.
  EXPECT_TRUE(starts().empty());
}

}  // namespace
}  // namespace tarvel::testing
