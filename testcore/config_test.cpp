#include "testcore/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace tarvel::testcore {
namespace {

// A fresh home folder for configurations that name files.
struct HomeDir {
  HomeDir() {
    static int n = 0;
    path = (std::filesystem::temp_directory_path() / ("testcore-home-" + std::to_string(::getpid()) + "-" + std::to_string(n++)))
               .string();
    std::filesystem::create_directories(path);
  }
  ~HomeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path + "/" + name).parent_path());
    std::ofstream(path + "/" + name, std::ios::binary) << text;
  }
  std::string path;
};

struct Refusal {
  const char* what;
  const char* config;
  const char* message;
};

const Refusal kRefusals[] = {
    {"unknown type", R"({"proxies":[{"name":"a","type":"foo","server":"h","port":1}]})",
     "proxy 0: unsupported proxy type: foo"},
    {"missing server, index counts", R"({"proxies":[{"name":"a","type":"socks5","server":"h","port":1},
      {"name":"b","type":"http","port":1}]})", "proxy 1: missing server"},
    {"missing port", R"({"proxies":[{"name":"a","type":"socks5","server":"h"}]})", "proxy 0: missing port"},
    {"port zero", R"({"proxies":[{"name":"a","type":"socks5","server":"h","port":0}]})", "proxy 0: invalid port 0"},
    {"port text", R"({"proxies":[{"name":"a","type":"socks5","server":"h","port":"x1"}]})", "proxy 0: invalid port x1"},
    {"missing name", R"({"proxies":[{"type":"socks5","server":"h","port":1}]})", "proxy 0: missing name"},
    {"duplicate name", R"({"proxies":[{"name":"a","type":"socks5","server":"h","port":1},
      {"name":"a","type":"socks5","server":"h","port":2}]})", "proxy 1: duplicate proxy name \"a\""},
    {"built-in name", R"({"proxies":[{"name":"DIRECT","type":"socks5","server":"h","port":1}]})",
     "proxy 0: duplicate proxy name \"DIRECT\""},
    {"dialer names nothing", R"({"proxies":[{"name":"a","type":"socks5","server":"h","port":1,"dialer-proxy":"nope"}]})",
     "proxy 0: dialer-proxy \"nope\" not found"},
    {"dialer loop", R"({"proxies":[{"name":"a","type":"socks5","server":"h","port":1,"dialer-proxy":"b"},
      {"name":"b","type":"http","server":"h","port":1,"dialer-proxy":"a"}]})", "proxy 0: dialer-proxy loop: a -> b -> a"},
    {"dialer on itself", R"({"proxies":[{"name":"x","type":"socks5","server":"h","port":1},
      {"name":"a","type":"socks5","server":"h","port":1,"dialer-proxy":"a"}]})", "proxy 1: dialer-proxy loop: a -> a"},
    {"loop through a group", R"({"proxies":[{"name":"a","type":"socks5","server":"h","port":1,"dialer-proxy":"g"}],
      "proxy-groups":[{"name":"g","type":"select","proxies":["DIRECT","a"]}]})", "proxy 0: dialer-proxy loop: a -> g -> a"},
    {"group member names nothing", R"({"proxy-groups":[{"name":"g","type":"select","proxies":["DIRECT","x"]}]})",
     "proxy group 0: member \"x\" not found"},
    {"group of groups in a ring", R"({"proxy-groups":[{"name":"g","type":"select","proxies":["h"]},
      {"name":"h","type":"select","proxies":["g"]}]})", "proxy group 0: loop: g -> h -> g"},
    {"rule target names nothing", R"({"rules":["IN-NAME,x,DIRECT","MATCH,nope"]})", "rule 1: target \"nope\" not found"},
    {"rule without target", R"({"rules":["DOMAIN,example.com"]})", "rule 0: invalid rule \"DOMAIN,example.com\""},
    {"controller on all addresses", R"({"external-controller":"0.0.0.0:9090"})",
     "external-controller \"0.0.0.0:9090\": only loopback addresses are served"},
    {"controller without host", R"({"external-controller":":9090"})",
     "external-controller \":9090\": only loopback addresses are served"},
    {"controller bad port", R"({"external-controller":"127.0.0.1:99999"})",
     "external-controller \"127.0.0.1:99999\": invalid address"},
    {"listener off loopback", R"({"listeners":[{"name":"l","type":"mixed","listen":"0.0.0.0","port":7000}]})",
     "listener 0: listen address \"0.0.0.0\" is not a loopback address"},
    {"listener proxy names nothing", R"({"listeners":[{"name":"l","type":"mixed","port":7000,"proxy":"p"}]})",
     "listener 0: proxy \"p\" not found"},
    {"listener type", R"({"listeners":[{"name":"l","type":"tun","port":7000}]})",
     "listener 0: unsupported listener type: tun"},
    {"unknown log level", R"({"log-level":"loud"})", "log-level: unknown level loud"},
    {"not an object", R"([1])", "configuration is not an object"},
};

TEST(Config, RefusesWithTheReason) {
  for (const auto& c : kRefusals) {
    auto r = parse_config_text(c.config);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

TEST(Config, InvalidJsonIsRefused) {
  auto r = parse_config_text("{\"proxies\": [");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("configuration is not valid JSON: ", 0), 0u) << r.error().message;
}

TEST(Config, AcceptsWhatTheBuildersSendAndReadsIt) {
  // Members the core does not act on, node types it cannot dial and rule kinds it does not
  // match all pass.
  HomeDir home;
  home.write("geosite-cn.mrs", "");
  auto r = parse_config_text(R"({
    "mode": "rule", "log-level": "silent", "allow-lan": false, "unified-delay": true,
    "tun": {"enable": false}, "ipv6": true, "find-process-mode": "strict",
    "profile": {"store-selected": false},
    "sniffer": {"enable": true, "sniff": {"TLS": {"ports": [443]}}},
    "dns": {"enable": true, "enhanced-mode": "fake-ip", "nameserver": ["https://1.1.1.1/dns-query#tarvel-1-exit"]},
    "rule-providers": {"geosite-cn": {"type": "file", "behavior": "domain", "format": "mrs", "path": "./geosite-cn.mrs"}},
    "external-controller": "127.0.0.1:9090", "secret": "abc",
    "hosts": {"Router.LAN": "192.168.1.1", "multi": ["10.0.0.1", "10.0.0.2"]},
    "proxies": [
      {"name": "s", "type": "socks5", "server": "router.lan", "port": "1080", "username": "u", "password": "p"},
      {"name": "h", "type": "http", "server": "h.example", "port": 3128, "dialer-proxy": "s", "interface-name": "eth0"},
      {"name": "v", "type": "vmess", "server": "v.example", "port": 443, "uuid": "x"},
      {"name": "t", "type": "trojan", "server": "t.example", "port": 443},
      {"name": "y", "type": "hysteria2", "server": "y.example", "port": 443},
      {"name": "l", "type": "vless", "server": "l.example", "port": 443}
    ],
    "proxy-groups": [{"name": "g", "type": "select", "proxies": ["h", "DIRECT", "REJECT", "PASS"]}],
    "listeners": [{"name": "tarvel-1", "type": "mixed", "listen": "127.0.0.1", "port": 7890, "udp": false},
                  {"name": "exit-0", "type": "socks", "port": 7891, "proxy": "g"}],
    "rules": ["AND,((IN-NAME,tarvel-1),(NETWORK,UDP)),REJECT", "TARVEL-VERDICT,claude,g,REJECT",
              "RULE-SET,geosite-cn,DIRECT", "IN-NAME,tarvel-1,g", "MATCH,REJECT"]
  })", home.path);
  ASSERT_TRUE(r) << r.error().message;
  const Config& c = *r;
  EXPECT_EQ(c.log_level, LogLevel::Silent);
  EXPECT_TRUE(c.has_controller);
  EXPECT_EQ(c.controller_host, "127.0.0.1");
  EXPECT_EQ(c.controller_port, 9090);
  EXPECT_EQ(c.secret, "abc");
  ASSERT_EQ(c.proxies.size(), 6u);
  EXPECT_EQ(c.proxies[0].port, 1080);
  EXPECT_EQ(c.proxies[0].username, "u");
  EXPECT_EQ(c.proxies[1].dialer_proxy, "s");
  EXPECT_EQ(c.proxies[1].interface_name, "eth0");
  ASSERT_EQ(c.groups.size(), 1u);
  EXPECT_EQ(c.groups[0].members.size(), 4u);
  ASSERT_EQ(c.listeners.size(), 2u);
  EXPECT_EQ(c.listeners[1].listen, "127.0.0.1");
  EXPECT_EQ(c.listeners[1].proxy, "g");
  ASSERT_EQ(c.rules.size(), 5u);
  EXPECT_EQ(c.rules[0].type, "AND");
  EXPECT_EQ(c.rules[0].payload, "((IN-NAME,tarvel-1),(NETWORK,UDP))");
  EXPECT_EQ(c.rules[0].target, "REJECT");
  EXPECT_EQ(c.rules[3].payload, "tarvel-1");
  EXPECT_EQ(c.rules[4].target, "REJECT");
  EXPECT_EQ(c.hosts.at("router.lan"), std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(c.hosts.at("multi").size(), 2u);
}

TEST(Config, EmptyConfigurationIsValid) {
  auto r = parse_config_text("{}");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_controller);
  EXPECT_EQ(r->log_level, LogLevel::Info);
}

TEST(Config, YamlReadsLikeJson) {
  auto yaml = parse_config_text(R"(# a comment
mode: rule
proxies:
  - {name: s, type: ss, server: 127.0.0.1, port: 8388, cipher: AES-256-GCM, password: pw}
proxy-groups:
  - name: g
    type: select
    proxies: [s, DIRECT]
rules:
  - AND,((IN-NAME,a),(DOMAIN-REGEX,^x\(y\)$)),g
  - MATCH,g
)");
  ASSERT_TRUE(yaml) << yaml.error().message;
  EXPECT_EQ(yaml->proxies[0].cipher, "aes-256-gcm");
  EXPECT_EQ(yaml->groups[0].members, (std::vector<std::string>{"s", "DIRECT"}));
  ASSERT_EQ(yaml->rules.size(), 2u);
  EXPECT_EQ(yaml->rules[0].condition.children.size(), 2u);
  EXPECT_EQ(yaml->rules[1].type, "MATCH");
}

TEST(Config, ProvidersAndRuleSetsComeFromTheHomeFolder) {
  HomeDir home;
  home.write("ordinary.yaml", "proxies:\n- name: from-file\n  type: socks5\n  server: 127.0.0.1\n  port: 1\n");
  home.write("sets/list.txt", "# comment\n\n+.Example.ORG\nexact.test\n");
  home.write("sets/nets.yaml", "payload:\n  - 192.0.2.0/24\n  - '2001:db8::/32'\n");
  home.write("sets/classic.txt", "DOMAIN-SUFFIX,a.test\nIP-CIDR,10.0.0.0/8,no-resolve\n");
  home.write("sets/bin.mrs", "\x01\x02");
  std::string providers = R"("proxy-providers": {
      "file": {"type": "file", "path": "./ordinary.yaml", "payload": [{"name": "p", "type": "socks5", "server": "h", "port": 2}]},
      "absent": {"type": "file", "path": "./absent.yaml", "payload": [{"name": "p", "type": "socks5", "server": "h", "port": 2}]}},
    "rule-providers": {
      "list": {"type": "file", "behavior": "domain", "format": "text", "path": "./sets/list.txt"},
      "nets": {"type": "file", "behavior": "ipcidr", "path": "sets/nets.yaml"},
      "classic": {"type": "file", "behavior": "classical", "format": "text", "path": "./sets/classic.txt"},
      "bin": {"type": "file", "behavior": "domain", "format": "mrs", "path": "./sets/bin.mrs"}},
    "proxy-groups": [{"name": "g", "type": "select", "proxies": ["DIRECT"], "use": ["file", "absent"]}])";
  auto r = parse_config_text("{" + providers + "}", home.path);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->providers.size(), 2u);
  EXPECT_EQ(r->providers[0].proxies.at(0).name, "from-file");  // the file wins over the payload
  EXPECT_EQ(r->providers[1].proxies.at(0).name, "p");          // no file: the payload
  EXPECT_EQ(r->groups[0].use, (std::vector<std::string>{"file", "absent"}));
  EXPECT_EQ(r->rule_sets.at("list")->domains, (std::vector<std::string>{"+.example.org", "exact.test"}));
  EXPECT_EQ(r->rule_sets.at("nets")->prefixes.size(), 2u);
  EXPECT_EQ(r->rule_sets.at("classic")->rules.size(), 2u);
  EXPECT_TRUE(r->rule_sets.at("bin")->domains.empty());

  struct Case {
    std::string config;
    const char* message;
  } cases[] = {
      {R"({"proxy-providers": {"o": {"type": "file", "path": "./none.yaml"}}})",
       "proxy provider o: open ./none.yaml: no such file or directory"},
      {R"({"proxy-providers": {"o": {"type": "http", "path": "./x.yaml"}}})", "proxy provider o: unsupported type http"},
      {R"({"proxy-providers": {"o": {"type": "file", "path": "../x.yaml"}}})",
       "proxy provider o: path \"../x.yaml\" is outside the home folder"},
      {R"({"proxy-providers": {"o": {"type": "file", "path": "./x.yaml", "payload": [{"name": "p", "type": "socks5"}]}}})",
       "proxy provider o: payload proxy 0: missing server"},
      {R"({"proxy-groups": [{"name": "g", "type": "select", "use": ["nope"]}]})",
       "proxy group 0: proxy provider \"nope\" not found"},
      {R"({"rule-providers": {"s": {"type": "file", "behavior": "domain", "format": "text", "path": "./missing.txt"}}})",
       "rule provider s: open ./missing.txt: no such file or directory"},
      {R"({"rule-providers": {"s": {"type": "file", "behavior": "words", "path": "./sets/list.txt"}}})",
       "rule provider s: unsupported behavior words"},
      {R"({"rule-providers": {"s": {"type": "file", "behavior": "ipcidr", "format": "text", "path": "./sets/list.txt"}}})",
       "rule provider s: invalid prefix \"+.Example.ORG\""},
      {R"({"proxies": [{"name": "s", "type": "ss", "server": "h", "port": 1, "password": "p"}]})", "proxy 0: missing cipher"},
  };
  for (const auto& c : cases) {
    auto bad = parse_config_text(c.config, home.path);
    ASSERT_FALSE(bad) << c.config;
    EXPECT_EQ(bad.error().message.substr(0, std::string(c.message).size()), c.message) << bad.error().message;
  }
  // The file as the engine writes it when the ordinary node changes.
  home.write("ordinary.yaml", "proxies:\n- name: from-file\n  type: socks5\n");
  auto broken = parse_config_text("{" + providers + "}", home.path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "proxy provider file: proxy 0: missing server");
}

}  // namespace
}  // namespace tarvel::testcore
