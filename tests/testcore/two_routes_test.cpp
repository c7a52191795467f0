// Two routes of socks5 nodes, each with an entry and an exit node, in the shape the
// configuration build writes: with the diagnostic flag every route's port leads through
// that route's own nodes and no other; without it the configuration is accepted and runs;
// a bad proxy in route 2 is refused with its index. The same checks run on what
// tools/coreconfig-dump writes, once it writes whole configurations.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json/compact.h"
#include "common/yaml/reader.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/testcore/common.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

struct Nodes {
  ProxyServer entry1, exit1, entry2, exit2;
  std::uint16_t port1 = 0, port2 = 0;
};

std::expected<Nodes, std::string> start_nodes() {
  Nodes n;
  for (ProxyServer* s : {&n.entry1, &n.exit1, &n.entry2, &n.exit2}) {
    auto started = start_microsocks();
    if (!started) return std::unexpected(started.error());
    *s = std::move(*started);
  }
  n.port1 = free_port();
  n.port2 = free_port();
  return n;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The rule-set files a configuration names, empty, as the engine copies them into the run folder.
std::map<std::string, std::string> rule_set_files(const json::Object& cfg) {
  std::map<std::string, std::string> files;
  if (const auto* providers = cfg.find("rule-providers"); providers != nullptr && providers->is_object()) {
    for (const auto& m : providers->as_object()) {
      const auto* path = m.value.get("path");
      if (path != nullptr && path->is_string()) files[std::filesystem::path(path->as_string()).filename()] = "";
    }
  }
  return files;
}

RunResult validate(const json::Object& cfg) {
  TempDir home;
  for (const auto& [name, content] : rule_set_files(cfg)) write_text(home.path() + "/" + name, content);
  return run_command({core_program(), "-d", home.path(), "-f", "-", "-t"}, json::compact_json(cfg, {}), 10s);
}

void check_two_routes(const json::Object& diagnostic, const json::Object& full, Nodes& n) {
  LoopbackHttpServer http;
  {
    auto core = CoreProcess::start(diagnostic, "s3cret-token", true, rule_set_files(diagnostic));
    ASSERT_TRUE(core) << core.error();
    auto r1 = curl({"-x", fmt::format("http://127.0.0.1:{}", n.port1), http.url("/ok")});
    EXPECT_EQ(r1.output, "ok") << core->log();
    EXPECT_TRUE(n.entry1.saw(fmt::format("connected to 127.0.0.1:{}", n.exit1.port))) << n.entry1.process.output();
    EXPECT_TRUE(n.exit1.saw(fmt::format("connected to 127.0.0.1:{}", http.port()))) << n.exit1.process.output();
    EXPECT_EQ(count_of(n.entry2.process.output() + n.exit2.process.output(), "connected to"), 0);

    auto r2 = curl({"--socks5-hostname", fmt::format("127.0.0.1:{}", n.port2), http.url("/ok")});
    EXPECT_EQ(r2.output, "ok") << core->log();
    EXPECT_TRUE(n.entry2.saw(fmt::format("connected to 127.0.0.1:{}", n.exit2.port))) << n.entry2.process.output();
    EXPECT_TRUE(n.exit2.saw(fmt::format("connected to 127.0.0.1:{}", http.port()))) << n.exit2.process.output();
    EXPECT_EQ(count_of(n.entry1.process.output() + n.exit1.process.output(), "connected to"), 2);
    EXPECT_EQ(http.hits("/ok"), 2);
  }

  auto accepted = validate(full);
  EXPECT_EQ(accepted.exit_code, 0) << accepted.output;
  {
    auto core = CoreProcess::start(full, "s3cret-token", true, rule_set_files(full));
    ASSERT_TRUE(core) << core.error();
    // Loopback destinations meet the local-network rules here and go DIRECT.
    EXPECT_EQ(curl({"-x", fmt::format("http://127.0.0.1:{}", n.port1), http.url("/ok")}).output, "ok") << core->log();
    EXPECT_EQ(count_of(n.entry1.process.output(), "connected to"), 1);
  }

  // Route 2's exit node with a port no node can have.
  json::Object broken = full;
  json::Array proxies = broken.find("proxies")->as_array();
  std::size_t index = proxies.size();
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    if (proxies[i].get("name")->as_string().starts_with("tarvel-2-") && index == proxies.size()) index = i;
  }
  ASSERT_LT(index, proxies.size());
  json::Object bad = proxies[index].as_object();
  bad.set("port", 0);
  proxies[index] = bad;
  broken.set("proxies", proxies);
  auto refused = validate(broken);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.output.find(fmt::format("msg=\"proxy {}: invalid port 0\"", index)), std::string::npos) << refused.output;
}

json::Object from_template(const std::string& file, const Nodes& n) {
  std::string text = read_text(std::string(TARVEL_SOURCE_DIR) + "/tests/testcore/configs/" + file);
  std::pair<const char*, std::uint16_t> ports[] = {{"${ENTRY1}", n.entry1.port}, {"${EXIT1}", n.exit1.port},
                                                   {"${ENTRY2}", n.entry2.port}, {"${EXIT2}", n.exit2.port},
                                                   {"${PORT1}", n.port1},        {"${PORT2}", n.port2}};
  for (const auto& [mark, port] : ports) {
    for (auto p = text.find(mark); p != std::string::npos; p = text.find(mark)) text.replace(p, std::strlen(mark), std::to_string(port));
  }
  auto v = yaml::yaml_load(text);
  return v && v->is_object() ? v->as_object() : json::Object{};
}

TEST(CoreTwoRoutes, HandWrittenConfigurations) {
  auto n = start_nodes();
  ASSERT_TRUE(n) << n.error();
  json::Object diagnostic = from_template("two-routes-diagnostic.yaml", *n);
  json::Object full = from_template("two-routes.yaml", *n);
  ASSERT_TRUE(diagnostic.find("listeners") && full.find("rules"));
  check_two_routes(diagnostic, full, *n);
}

// The configuration tool's output, when it has a whole-configuration mode; the arguments
// tried are the ones the tool is expected to take.
TEST(CoreTwoRoutes, ConfigurationsFromTheDumpTool) {
  std::string tool = std::string(TARVEL_TOOLS_DIR) + "/coreconfig-dump";
  auto n = start_nodes();
  ASSERT_TRUE(n) << n.error();
  auto node = [](std::uint16_t port) { return json::Object{{"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}}; };
  json::Object settings{
      {"nodes", json::Object{{"e1", node(n->entry1.port)}, {"x1", node(n->exit1.port)}, {"e2", node(n->entry2.port)},
                             {"x2", node(n->exit2.port)}}},
      {"routes", json::Array{json::Object{{"name", "r1"}, {"mode", "VPN直连"}, {"entry", "e1"}, {"exit", "x1"}, {"port", n->port1}},
                             json::Object{{"name", "r2"}, {"mode", "VPN直连"}, {"entry", "e2"}, {"exit", "x2"}, {"port", n->port2}}}}};
  std::string input = json::compact_json(settings, {});
  auto build = [&](std::vector<std::string> args) -> std::optional<json::Object> {
    args.insert(args.begin(), tool);
    auto r = run_command(args, input, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    auto v = json::parse_json_text(r.output);
    if (!v || !v->is_object() || !v->get("listeners")) return std::nullopt;
    return v->as_object();
  };
  auto diagnostic = build({"--diagnostic"});
  auto full = build({});
  ASSERT_TRUE(diagnostic && full);
  check_two_routes(*diagnostic, *full, *n);
}

}  // namespace
}  // namespace tarvel::testing
