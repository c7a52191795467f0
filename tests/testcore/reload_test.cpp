// Changing a running core: a whole new configuration through PUT /configs, a proxy provider
// read again, PATCH /configs and the DNS cache flush.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json/compact.h"
#include "common/yaml/writer.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/testcore/common.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// Starts a core with one configuration, changes it over the controller's HTTP interface, and sends
// curl requests through the listeners to see which route applies before and after.
// LoopbackHttpServer is the target; since a direct request and one through a node both return
// "ok", the connection lines of the microsocks nodes tell them apart. The steps of a test build on
// each other, as listeners, nodes and hit counts carry over from one change to the next. via gives
// the proxy address of a loopback listener.
std::string via(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// compact_json escapes the line breaks and quotes of the YAML text. The body is therefore valid
// JSON even when the YAML is broken, and the error then comes from the YAML reader instead of
// being "Body invalid".
std::string reload_body(const std::string& payload) {
  return json::compact_json(json::Object{{"payload", payload}}, {});
}

TEST(CoreReload, YamlPayloadRebindsListenersAndKeepsTheController) {
  LoopbackHttpServer http;
  auto ms = start_microsocks();
  ASSERT_TRUE(ms);
  // kept is in both configurations, dropped only in the first and added only from the second on.
  std::uint16_t kept = free_port(), dropped = free_port(), added = free_port();
  json::Object cfg = parse_object(R"({"log-level":"info","rules":["MATCH,DIRECT"]})");
  cfg.set("listeners", json::Array{mixed_listener("kept", kept), mixed_listener("dropped", dropped)});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  // Shows that the listener works now, so that finding its port closed later is the effect of the
  // reload.
  EXPECT_EQ(curl({"-x", via(dropped), http.url("/ok")}).output, "ok");

  // What a switch sends: YAML text, the same controller, one listener more and one less,
  // and the old port kept.
  std::string yaml = fmt::format(R"(mode: rule
log-level: info
external-controller: 127.0.0.1:{}
secret: {}
proxies:
- name: node
  type: socks5
  server: 127.0.0.1
  port: {}
listeners:
- name: kept
  type: mixed
  listen: 127.0.0.1
  port: {}
- name: added
  type: mixed
  listen: 127.0.0.1
  port: {}
rules:
- IN-NAME,added,node
- MATCH,DIRECT
)",
                                 core->controller_port(), core->secret(), ms->port, kept, added);
  auto put = core->request("PUT", "/configs?force=false", reload_body(yaml));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204) << put->body;
  // There is no wait after the answer: once the 204 is in, the new listener has to accept
  // connections.
  EXPECT_EQ(curl({"-x", via(added), http.url("/ok")}).output, "ok") << core->log();
  // The IN-NAME rule sends traffic from added through the node, while kept falls through to
  // MATCH,DIRECT. Only this line proves the difference.
  EXPECT_TRUE(ms->saw(fmt::format("connected to 127.0.0.1:{}", http.port())));
  EXPECT_EQ(curl({"-x", via(kept), http.url("/ok")}).output, "ok");
  EXPECT_FALSE(wait_port_open(dropped, 200ms));
  EXPECT_EQ(core->request("GET", "/proxies/node")->status, 200);
  // Without the secret the controller still answers 401, so the reload has not opened it.
  EXPECT_EQ(core->request("GET", "/version", {}, false)->status, 401);

  // The text the engine sends is the YAML writer's; escapes inside logic rules survive it.
  std::uint16_t third = free_port();
  // After JSON unescaping the pattern is ^local\(?host\)?$, which matches "localhost". Its escaped
  // parentheses sit inside those of the AND rule, so both the YAML writer and the rule parser have
  // to keep them apart.
  json::Object next = parse_object(R"({"mode":"rule","log-level":"info","rules":[
    "AND,((IN-NAME,third),(DOMAIN-REGEX,^local\\(?host\\)?$)),node","IN-NAME,third,REJECT","MATCH,DIRECT"]})");
  next.set("proxies", json::Array{socks_node("node", ms->port)});
  next.set("listeners", json::Array{mixed_listener("kept", kept), mixed_listener("added", added), mixed_listener("third", third)});
  // next names neither a controller nor a secret, and the requests further down still get their
  // answers from the same core.
  ASSERT_EQ(core->request("PUT", "/configs?force=false", reload_body(yaml::yaml_dump(next)))->status, 204);
  EXPECT_EQ(curl({"-x", via(third), fmt::format("http://localhost:{}/ok", http.port())}).output, "ok") << core->log();
  EXPECT_TRUE(ms->saw(fmt::format("connected to localhost:{}", http.port())));
  EXPECT_NE(curl({"-x", via(third), http.url("/ok")}).exit_code, 0);
  // The rule for added is gone from this configuration, so its traffic now ends at MATCH,DIRECT.
  EXPECT_EQ(curl({"-x", via(added), http.url("/ok")}).output, "ok");

  // A refused payload changes nothing.
  struct Bad {
    std::string body;
    const char* message;
  } bad[] = {
      {reload_body("rules:\n- MATCH,nowhere\n"), R"("rule 0: target \"nowhere\" not found")"},
      {reload_body("proxies: [\n"), R"("configuration is not valid YAML: )"},
      {R"({"payload":""})", R"("Body invalid")"},
      {"not json", R"("Body invalid")"},
  };
  for (const auto& b : bad) {
    auto r = core->request("PUT", "/configs?force=false", b.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << b.body;
    EXPECT_NE(r->body.find(b.message), std::string::npos) << r->body;
  }
  EXPECT_EQ(curl({"-x", via(added), http.url("/ok")}).output, "ok");
}

TEST(CoreReload, ProviderFileIsReadAgainOnRequest) {
  LoopbackHttpServer http;
  // Both nodes will be used under the same node name, on different ports. The one that logs a
  // connection shows which definition the core holds.
  auto first = start_microsocks();
  auto second = start_microsocks();
  ASSERT_TRUE(first && second);
  std::uint16_t smart = free_port();
  // The ordinary node as the engine hands it over: a payload for the start, ordinary.yaml
  // for every later change.
  json::Object cfg = parse_object(R"({"log-level":"info","rules":["IN-NAME,tarvel-smart,tarvel-ordinary","MATCH,REJECT"],
    "proxy-groups":[{"name":"tarvel-ordinary","type":"select","use":["ordinary"]}]})");
  json::Object node = socks_node("ordinary-node", first->port).as_object();
  // The path is relative to the core's home folder, where the test writes the file only later.
  // Until then the payload supplies the node.
  cfg.set("proxy-providers",
          json::Object{{"ordinary", json::Object{{"type", "file"}, {"path", "./ordinary.yaml"}, {"payload", json::Array{node}}}}});
  cfg.set("listeners", json::Array{mixed_listener("tarvel-smart", smart)});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(curl({"-x", via(smart), http.url("/ok")}).output, "ok") << core->log();
  EXPECT_TRUE(first->saw("connected to 127.0.0.1"));
  // The group lists the nodes that its provider supplies, not the name of the provider.
  auto group = json::parse_json_text(core->request("GET", "/proxies/tarvel-ordinary")->body);
  ASSERT_TRUE(group);
  EXPECT_EQ(*group->get("all"), json::Value(json::Array{"ordinary-node"}));
  auto provider = json::parse_json_text(core->request("GET", "/providers/proxies/ordinary")->body);
  ASSERT_TRUE(provider && provider->get("proxies"));
  EXPECT_EQ(*provider->get("proxies")->as_array().at(0).get("name"), json::Value("ordinary-node"));

  std::string file = core->home() + "/ordinary.yaml";
  write_text(file, fmt::format("proxies:\n- name: ordinary-node\n  type: socks5\n  server: 127.0.0.1\n  port: {}\n", second->port));
  // Written, but not read until asked.
  EXPECT_EQ(curl({"-x", via(smart), http.url("/ok")}).output, "ok");
  // Waits 200 ms for a line that must not come: the request just made still went to the first
  // node.
  EXPECT_FALSE(second->saw("connected to", 200ms));
  ASSERT_EQ(core->request("PUT", "/providers/proxies/ordinary")->status, 204);
  EXPECT_EQ(curl({"-x", via(smart), http.url("/ok")}).output, "ok");
  EXPECT_TRUE(second->saw(fmt::format("connected to 127.0.0.1:{}", http.port()))) << second->process.output();

  // A broken file is refused and the node read last stays.
  write_text(file, "proxies:\n- name: ordinary-node\n  type: socks5\n");
  auto refused = core->request("PUT", "/providers/proxies/ordinary");
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("proxy 0: missing server"), std::string::npos) << refused->body;
  EXPECT_EQ(core->request("PUT", "/providers/proxies/nothing")->status, 404);
  EXPECT_EQ(curl({"-x", via(smart), http.url("/ok")}).output, "ok");
  // Four requests went through the listener: at the start, after the file was written, after it
  // was read again, and after the broken file was refused.
  EXPECT_EQ(http.hits("/ok"), 4);
}

TEST(CoreReload, PatchAndDnsFlushAreAccepted) {
  LoopbackHttpServer http;
  std::uint16_t l = free_port();
  json::Object cfg = parse_object(R"({"log-level":"info","tun":{"enable":false},"rules":["MATCH,REJECT"]})");
  // The core resolves named.test from this entry, so the test needs no DNS server.
  cfg.set("hosts", json::Object{{"named.test", "127.0.0.1"}});
  cfg.set("listeners", json::Array{mixed_listener("in", l)});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  // The last two rows must leave the mode as it is, for the next step relies on the rules still
  // being in force.
  struct Call {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } calls[] = {
      {"PATCH", "/configs", R"({"tun":{"enable":false}})", 204},
      {"POST", "/cache/dns/flush", "", 204},
      {"GET", "/cache/dns/flush", "", 405},
      {"PATCH", "/configs", "[1]", 400},
      {"PATCH", "/configs", R"({"mode":"sideways"})", 400},
  };
  for (const auto& c : calls) EXPECT_EQ(core->request(c.method, c.path, c.body)->status, c.status) << c.method << c.path;
  // The mode changes in place: direct skips the rules.
  EXPECT_NE(curl({"-x", via(l), "http://named.test:" + std::to_string(http.port()) + "/ok"}).exit_code, 0);
  ASSERT_EQ(core->request("PATCH", "/configs", R"({"mode":"direct"})")->status, 204);
  EXPECT_EQ(curl({"-x", via(l), "http://named.test:" + std::to_string(http.port()) + "/ok"}).output, "ok");
  auto configs = json::parse_json_text(core->request("GET", "/configs")->body);
  EXPECT_EQ(*configs->get("mode"), json::Value("direct"));
}

}  // namespace
}  // namespace tarvel::testing
