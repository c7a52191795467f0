/*
 * Tests the counting in two layers. The CountBindingConnections tests pass literal JSON straight
 * to count_binding_connections and check the matching rules and the error texts. The BindingCheck
 * tests go through a CoreEngine whose service session talks to ScriptedLink, so they cover where
 * the connection list comes from and which failure is reported first. A test sets the link's
 * replies, calls start() to install the session, and then asks the engine.
 */
#include "desktop/core/app_bindings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "desktop/core/connections.h"
#include "desktop/core/engine.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::core {
namespace {

// Dereferences the result unchecked, so the text given here must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// Connections as the core lists them: metadata and chains.
std::string tun(std::string_view process, std::string_view path, std::string_view chains = R"(["tarvel-1-exit"])",
                std::string_view type = "Tun", std::string_view network = "tcp") {
  // The arguments are pasted in unescaped: a backslash in a path has to arrive already doubled,
  // and chains is raw JSON, such as [] or null.
  return fmt::format(R"({{"metadata": {{"type": "{}", "network": "{}", "process": "{}", "processPath": "{}"}},
                         "chains": {}}})",
                     type, network, process, path, chains);
}

// Every case shares the same two routes. R1 has no mode and its outlet is expected as
// tarvel-1-exit; the mode of R2 moves its outlet to tarvel-2-entry.
TEST(CountBindingConnections, MatchesTheBoundProgramsCapturedConnections) {
  // The raw string keeps both backslashes of each pair, and the JSON parser later reduces them to
  // one.
  const std::string chrome_path = R"(C:\\Program Files\\Google\\Chrome\\chrome.exe)";
  const std::string name_and_path = fmt::format(R"([{{"kind": "name", "process": "chrome.exe", "route": "R1"}},
      {{"kind": "path", "process": "{}", "route": "R2"}}])", chrome_path);
  const std::string routes = R"("routes": [{"name": "R1"}, {"name": "R2", "mode": "前置+VPN"}])";
  // In the first case the connection from chrome_path belongs to the path binding and is skipped,
  // the D: one with the default chains is on the route, and the D: one with empty chains is off
  // it, which gives {1, 1}.
  struct Case {
    const char* what;
    std::string bindings;
    std::size_t position;
    std::vector<std::string> connections;
    AppBindingCounts counts;
  } cases[] = {
      {"a path binding claims its connections from a name binding",
       name_and_path,
       0,
       {tun("chrome.exe", chrome_path), tun("chrome.exe", R"(D:\\chrome.exe)"), tun("chrome.exe", R"(D:\\chrome.exe)", "[]")},
       {1, 1}},
      {"the path binding counts them against its own outlet",
       name_and_path,
       1,
       {tun("chrome.exe", chrome_path, R"(["tarvel-2-entry"])"), tun("CHROME.EXE", chrome_path)},
       {1, 1}},
      {"letter case does not matter, Unicode included",
       R"([{"kind": "name", "process": "ÄPFEL.exe", "route": "R1"}])", 0,
       {tun("äpfel.EXE", "x"), tun("Äpfel.exe", "y", "null")},
       {1, 1}},
      {"only TCP connections the TUN adapter took count",
       R"([{"kind": "name", "process": "curl.exe", "route": "R1"}])", 0,
       {tun("curl.exe", "p", R"(["tarvel-1-exit"])", "Mixed"), tun("curl.exe", "p", R"(["tarvel-1-exit"])", "Tun", "udp"),
        tun("curl.exe", "p", R"(["tarvel-1-exit"])", "TUN", "TCP")},
       {1, 0}},
      {"a connection without chains is off the route; entries that are not objects are skipped",
       R"([{"kind": "name", "process": "curl.exe", "route": "R1"}])", 0,
       {R"({"metadata": {"type": "tun", "network": "tcp", "process": "curl.exe"}})", "7", R"({"metadata": null})"},
       {0, 1}},
      {"another kind matches by name",
       R"([{"kind": 3, "process": "curl.exe", "route": "R1"}])", 0, {tun("curl.exe", "p")}, {1, 0}},
      {"no matching connection", R"([{"kind": "path", "process": "nothing", "route": "R1"}])", 0,
       {tun("curl.exe", "p")}, {0, 0}},
  };
  for (const Case& c : cases) {
    json::Value settings = parse(fmt::format(R"({{"bindings": {}, {}}})", c.bindings, routes));
    auto counts = count_binding_connections(settings, c.position,
                                            parse(fmt::format("[{}]", fmt::join(c.connections, ","))).as_array());
    // Stops at a failed case, since the next line dereferences counts.
    ASSERT_TRUE(counts) << c.what << ": " << counts.error().message;
    EXPECT_EQ(*counts, c.counts) << c.what << ": " << counts->on_route << "/" << counts->off_route;
  }
}

// Covers the lookup of the route and the order of the checks: bindings, then position, then
// routes, then the route's name. The expected messages are part of the contract and are compared
// in full.
TEST(CountBindingConnections, RoutesAndErrorsReadLikePython) {
  // The only chain element is the outlet of the second route, so a result of {1, 0} proves that
  // the route at index 1 was chosen, not merely that some route matched.
  json::Array one = parse(fmt::format("[{}]", tun("a.exe", "p", R"(["tarvel-2-exit"])"))).as_array();
  struct Case {
    const char* settings;
    std::size_t position;
    std::expected<AppBindingCounts, AppError> result;
  } cases[] = {
      {R"({"bindings": [{"process": "a.exe"}], "routes": [{"name": "R1"}, {}]})", 0, AppBindingCounts{1, 0}},
      {R"({"bindings": [{"process": "a.exe"}], "routes": [{"name": null}]})", 0,
       std::unexpected(AppError::internal("StopIteration"))},
      {R"({"bindings": [{"process": "a.exe", "route": null}], "routes": [{}, {"name": null}]})", 0,
       AppBindingCounts{1, 0}},
      {R"({"bindings": [{"process": "a.exe", "route": "R9"}], "routes": [{"name": "R1"}]})", 0,
       std::unexpected(AppError::internal("StopIteration"))},
      {R"({"bindings": [{"process": "a.exe"}], "routes": [{"name": "R1"}]})", 1,
       std::unexpected(AppError::internal("IndexError: list index out of range"))},
      {R"({"bindings": {}, "routes": []})", 0, std::unexpected(AppError::internal("KeyError: 'bindings'"))},
      {R"([])", 0, std::unexpected(AppError::internal("KeyError: 'bindings'"))},
      {R"({"bindings": [{}]})", 0, std::unexpected(AppError::internal("KeyError: 'routes'"))},
  };
  // Compares the whole expected, so a wrong error text fails just as a wrong count does.
  for (const Case& c : cases) {
    EXPECT_EQ(count_binding_connections(parse(c.settings), c.position, one), c.result) << c.settings;
  }
}

// The service's side of a session: the core's connections through "controller", the guard
// core's through "guard_connections".
struct ScriptedLink : platform::TunServiceLink {
  json::Value core_connections = parse("[]");
  // Holds either a reply or an error, so a test can script a failing service as well as a
  // malformed answer.
  std::expected<json::Value, AppError> guard = parse("[]");
  // Records each operation in call order, which lets a test show that the guard was not asked.
  std::vector<std::string> ops;
  std::expected<json::Value, AppError> request(platform::TunServiceSession&, std::string_view op,
                                               const json::Object&) override {
    ops.emplace_back(op);
    // The controller answer is a pair of HTTP status and body text, so the list is serialized here
    // and parsed again by the reader.
    if (op == "controller") {
      std::string body = json::compact_json(json::Value(json::Object{{"connections", core_connections}}), {});
      return json::Value(json::Array{json::Value(200), json::Value(body)});
    }
    return guard;
  }
  std::expected<void, AppError> read_log(platform::TunServiceSession&) override { return {}; }
  void follow_log(std::shared_ptr<platform::TunServiceSession>) override {}
};

// Gives each test an engine that believes a service-run core is up, with no real process or
// service behind it.
class BindingCheck : public ::testing::Test {
 protected:
  // May be called again within a test to swap in a session with another guard setting; the link
  // and its scripted replies carry over.
  void start(bool system_guard) {
    ServiceCoreSession::Parts parts;
    parts.connection = std::make_shared<platform::TunServiceSession>();
    parts.link = link_;
    parts.pid = 4242;
    parts.system_guard = system_guard;
    // Stands in for the process query and reports a value whatever the pid.
    parts.query_alive = [](std::uint32_t) { return std::optional<std::uint64_t>{9}; };
    auto session = std::make_shared<ServiceCoreSession>(std::move(parts));
    engine_.set_session(session);
    engine_.record_process(session);
    // The endpoint refers to the session rather than to a network address, which sends the core's
    // connection query through link_.
    engine_.set_endpoint(ControllerEndpoint{"", ControllerEndpoint::Session(session)});
    engine_.set_app_binding(true);
    // Without this, a list read under an earlier session could answer the next check.
    invalidate_connections_cache();
  }
  // Releases the endpoint, the process record and the session before the engine is destroyed, and
  // drops the cached list so that it does not reach the next test.
  void TearDown() override {
    engine_.set_endpoint(std::nullopt);
    engine_.record_process(std::nullopt);
    (void)engine_.take_session();
    invalidate_connections_cache();
  }

  // Declaration order matters: the directory must exist before the override takes its path, and
  // the override must be in place before the engine is built. Destruction runs the other way
  // round.
  testing::TempDir home_;
  settings::ScopedDataDirOverride data_{home_.path()};
  std::shared_ptr<ScriptedLink> link_ = std::make_shared<ScriptedLink>();
  CoreEngine engine_{nullptr};
  json::Value settings_ = parse(R"({"bindings": [{"kind": "name", "process": "a.exe", "route": "R1"}],
                                    "routes": [{"name": "R1"}]})");
};

// Without the guard the core's single on-route connection is counted and guard_connections is
// never requested.
TEST_F(BindingCheck, TheGuardCoresConnectionsReplaceTheCores) {
  link_->core_connections = parse(fmt::format("[{}]", tun("a.exe", "p")));
  start(false);
  EXPECT_EQ(engine_.check_app_bindings(settings_, 0), (AppBindingCounts{1, 0}));
  EXPECT_EQ(std::count(link_->ops.begin(), link_->ops.end(), "guard_connections"), 0);

  start(true);
  // The same off-route connection twice. The expected {0, 2} shows replacement, because adding the
  // core's list would give {1, 2}.
  link_->guard = parse(fmt::format("[{0},{0}]", tun("a.exe", "p", "[]")));
  EXPECT_EQ(engine_.check_app_bindings(settings_, 0), (AppBindingCounts{0, 2}));
  // An object is refused even though it wraps an array; the guard must reply with the bare list.
  link_->guard = parse(R"({"connections": []})");
  EXPECT_EQ(engine_.check_app_bindings(settings_, 0), std::unexpected(AppError::internal("TUN 服务回复格式无效。")));
  // The service's own error has to come back unchanged.
  link_->guard = std::unexpected(AppError::refused("服务忙"));
  EXPECT_EQ(engine_.check_app_bindings(settings_, 0), std::unexpected(AppError::refused("服务忙")));
}

// Position 3 of a one-element list would be an index error, but the unusable guard reply must win.
TEST_F(BindingCheck, ConnectionsAreReadBeforeTheSettings) {
  start(true);
  link_->guard = parse("7");
  // The reply is judged before the binding position, which is out of range here.
  EXPECT_EQ(engine_.check_app_bindings(settings_, 3), std::unexpected(AppError::internal("TUN 服务回复格式无效。")));
  // With the flag off, the check refuses before any list is read, although the session and
  // endpoint are still set.
  engine_.set_app_binding(false);
  EXPECT_EQ(engine_.check_app_bindings(settings_, 0),
            std::unexpected(AppError::refused("请先启动 Tarvel 并启用应用绑定。")));
}

}  // namespace
}  // namespace tarvel::core
