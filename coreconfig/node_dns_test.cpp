#include "coreconfig/node_dns.h"

#include <gtest/gtest.h>

#include "tarvel/build_values.h"

namespace coreconfig {
namespace {

namespace json = tarvel::json;

NodeOptions nodeWith(std::string_view server, json::Array resolvers) {
  NodeOptions n{{"type", "ss"}, {"server", std::string(server)}, {"port", 443.0}};
  n.push_back("x-tarvel-resolvers", std::move(resolvers));
  return n;
}

TEST(NetworkResolver, AcceptedSchemesAndForms) {
  struct Case {
    std::string_view url;
    bool ok;
  } cases[] = {
      {"https://dns.example/dns-query?a=1", true},
      {"HTTPS://DNS.example:443/x", true},
      {"https://223.5.5.5/dns-query", true},
      {"https://dns.example:/dns-query", true},
      {"tls://dns.example", true},
      {"tls://dns.example:853", true},
      {"quic://dns.example", true},
      {"tcp://[2001:db8::53]:53", true},
      {"tcp://203.0.113.53", true},
      {"tls://dns.example/path", false},
      {"tls://dns.example/", false},
      {"tls://dns.example?", false},
      {"tls://dns.example:", false},
      {"tls://dns.example:0", false},
      {"tls://dns.example:70000", false},
      {"tls://dns.example:8x", false},
      {"udp://dns.example", false},
      {"https://user@dns.example/q", false},
      {"https:dns.example", false},
      {"dns.example", false},
      {"https://", false},
      {"https://:443/q", false},
      {"https://dns example/q", false},
      {"https://dns.example/q#frag", false},
      {"https://dns_ok.example/q", true},
      {"https://dnś.example/q", false},
      {"tcp://[fe80::1%25eth0]:53", false},
      {"tcp://[203.0.113.1]:53", true},
      {"tls://[dns.example]", true},
      {"tls://[dns.example", false},
      {"tls://[::1]x", false},
      {"tls://a:b:853", false},
      {"tls://::1", false},
      {"https://dns.example/%zz", false},
      {"https://dns.example/\x01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(networkResolver(c.url), c.ok) << c.url;
  EXPECT_FALSE(networkResolver("https://dns.example/" + std::string(2030, 'a')));
  EXPECT_TRUE(networkResolver("https://dns.example/" + std::string(2028, 'a')));
}

TEST(ApplyNodeDNS, KeepsSixteenAndPrefersTheNonTcpResolvers) {
  json::Array twenty, tcpOnly, mixed;
  for (int i = 0; i < 20; ++i) twenty.push_back("https://dns" + std::to_string(i) + ".example/dns-query");
  for (int i = 0; i < 3; ++i) tcpOnly.push_back("TCP://203.0.113." + std::to_string(i + 1));
  tcpOnly.push_back("tcp://203.0.113.1");  // repeated
  mixed = {"tcp://203.0.113.9", 5, "tls://dot.example", "udp://x.example", "tls://dot.example", "quic://q.example"};
  NodeOptions a = nodeWith("Many.Example.", twenty);
  NodeOptions b = nodeWith("tcp.example", tcpOnly);
  NodeOptions c = nodeWith("mixed.example", mixed);
  json::Object dns;
  ASSERT_TRUE(ApplyNodeDNS(dns, {&a, &b, &c}).has_value());
  const json::Object& policy = dns.find("proxy-server-nameserver-policy")->as_object();
  ASSERT_EQ(policy.size(), 3u);
  const json::Array& many = policy.find("many.example")->as_array();
  ASSERT_EQ(many.size(), 16u);
  EXPECT_EQ(many.front(), twenty.front());
  EXPECT_EQ(many.back(), twenty[15]);
  EXPECT_EQ(*policy.find("tcp.example"),
            json::Value(json::Array{"TCP://203.0.113.1", "TCP://203.0.113.2", "TCP://203.0.113.3", "tcp://203.0.113.1"}));
  EXPECT_EQ(*policy.find("mixed.example"), json::Value(json::Array{"tls://dot.example", "quic://q.example"}));
  json::Array bootstrap;
  for (const char* url : tarvel::build_values::bootstrap_doh) bootstrap.push_back(url);
  EXPECT_EQ(*dns.find("default-nameserver"), json::Value(bootstrap));
  for (const NodeOptions* n : {&a, &b, &c}) EXPECT_EQ(n->find("x-tarvel-resolvers"), nullptr);
  EXPECT_TRUE(HasNodeDNS(dns, a));
  EXPECT_FALSE(HasNodeDNS(dns, nodeWith("other.example", {})));
}

TEST(ApplyNodeDNS, NodesWithoutUsableListsLeaveNoTrace) {
  NodeOptions ip = nodeWith("203.0.113.7", {"https://dns.example/q"});
  NodeOptions bad = nodeWith("bad.example", {"udp://dns.example", 7});
  NodeOptions empty = nodeWith("empty.example", {});
  NodeOptions spaced = nodeWith("a b.example", {"https://dns.example/q"});
  NodeOptions none{{"server", "plain.example"}};
  json::Object dns{{"default-nameserver", json::Array{"https://mine.example/q"}}};
  ASSERT_TRUE(ApplyNodeDNS(dns, {&ip, &bad, &empty, &spaced, &none}).has_value());
  EXPECT_EQ(dns.find("proxy-server-nameserver-policy"), nullptr);
  EXPECT_EQ(*dns.find("default-nameserver"), json::Value(json::Array{"https://mine.example/q"}));
  for (const NodeOptions* n : {&ip, &bad, &empty, &spaced}) EXPECT_EQ(n->find("x-tarvel-resolvers"), nullptr);
}

TEST(ApplyNodeDNS, OneServerNameWithTwoDifferentListsConflicts) {
  NodeOptions a = nodeWith("same.example", {"https://one.example/q"});
  NodeOptions twin = nodeWith("SAME.example.", {"https://one.example/q"});
  NodeOptions b = nodeWith("same.example", {"https://two.example/q"});
  NodeOptions later = nodeWith("later.example", {"https://one.example/q"});
  json::Object dns;
  auto problem = ApplyNodeDNS(dns, {&a, &twin, &b, &later});
  ASSERT_FALSE(problem.has_value());
  EXPECT_EQ(problem.error().message, "所选节点的同一入口域名指定了不同的 DNS");
  const json::Object& policy = dns.find("proxy-server-nameserver-policy")->as_object();
  EXPECT_EQ(policy.size(), 1u);
  EXPECT_NE(later.find("x-tarvel-resolvers"), nullptr);

  // An existing entry that is no list of texts is simply replaced.
  json::Object other{{"proxy-server-nameserver-policy", json::Object{{"same.example", 5}}}};
  NodeOptions c = nodeWith("same.example", {"https://one.example/q"});
  EXPECT_TRUE(ApplyNodeDNS(other, {&c}).has_value());
}

TEST(NodeHost, DropsOneTrailingDotAndLowers) {
  EXPECT_EQ(nodeHost(NodeOptions{{"server", "Node.Example."}}), "node.example");
  EXPECT_EQ(nodeHost(NodeOptions{{"server", "node.example.."}}), "node.example.");
  EXPECT_EQ(nodeHost(NodeOptions{{"server", 5}}), "");
  EXPECT_EQ(BootstrapDoH().size(), 2u);
}

}  // namespace
}  // namespace coreconfig
