#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sys/outside_endpoints.h"
#include "tarvel/build_values.h"

namespace tarvel::checks {
namespace {

namespace bv = build_values;

bool sent_through_route(const std::string& host) {
  for (const char* exact : bv::check_exact_hosts) {
    if (host == exact) return true;
  }
  for (std::string condition : bv::ip_check_conditions) {
    if (condition == "DOMAIN," + host) return true;
    if (condition.starts_with("DOMAIN-SUFFIX,")) {
      std::string domain = condition.substr(14);
      if (host == domain || host.ends_with("." + domain)) return true;
    }
  }
  for (std::string domain : bv::check_suffix_domains) {
    if (host == domain || host.ends_with("." + domain)) return true;
  }
  for (std::string domain : bv::dns_leak_domains) {
    if (host == domain || host.ends_with("." + domain)) return true;
  }
  return false;
}

// The route rules that send check traffic through a route name the very hosts the
// checks ask; a host changed in one list and not the other would leak around the route.
TEST(CheckHosts, BuiltInCheckHostsAreTheOnesTheRouteRulesSendThroughTheRoute) {
  for (const char* host : bv::ip_echo_hosts) EXPECT_TRUE(sent_through_route(host)) << host;
  for (const auto& [name, host] : bv::check_service_hosts) {
    std::string service = name;
    // The AI platforms go by the catalog's own rules; no rule group holds the purity service.
    if (service == "chatgpt" || service == "anthropic" || service == "antigravity" || service == "purity") continue;
    EXPECT_TRUE(sent_through_route(host)) << service << " " << host;
  }
}

// A lookup of one family asks that family's single-family hosts: the IP check conditions
// list them first (IPv4 of the two echo services, then their IPv6), while the exactly
// matched dual-stack echo host could answer an IPv4 lookup with an IPv6 address.
TEST(CheckHosts, EachFamilysEchoLookupsAskThatFamilysOwnHosts) {
  std::vector<std::string> family_hosts;
  for (std::string condition : bv::ip_check_conditions) {
    if (condition.starts_with("DOMAIN,")) family_hosts.push_back(condition.substr(7));
  }
  ASSERT_GE(family_hosts.size(), 4u);
  const char* names[] = {"echo_v4_a", "echo_v4_b", "echo_v6_a", "echo_v6_b"};
  for (std::size_t i = 0; i < 4; ++i) {
    std::string host = sys::check_host(names[i]);
    EXPECT_EQ(host, family_hosts[i]) << names[i];
    for (const char* exact : bv::check_exact_hosts) EXPECT_NE(host, exact) << names[i];
  }
}

TEST(CheckHosts, TestFileOverridesOnlyTheNamesItGives) {
  const auto& hosts = sys::outside_endpoints().check_hosts;
  EXPECT_EQ(hosts.size(), 24u);
  EXPECT_EQ(sys::check_host("variations"), "127.0.0.1");  // from this binary's test file
  for (const auto& [name, host] : bv::check_service_hosts) EXPECT_EQ(sys::check_host(name), host);
  EXPECT_EQ(sys::check_host("no_such_service"), "");
  EXPECT_NE(sys::outside_endpoints().https_port, 443);
}

}  // namespace
}  // namespace tarvel::checks
