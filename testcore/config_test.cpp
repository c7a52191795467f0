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

}  // namespace
}  // namespace tarvel::testcore
