#include <gtest/gtest.h>

#include <string>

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

TEST(CheckHosts, TestFileOverridesOnlyTheNamesItGives) {
  const auto& hosts = sys::outside_endpoints().check_hosts;
  EXPECT_EQ(hosts.size(), 24u);
  EXPECT_EQ(sys::check_host("variations"), "127.0.0.1");  // from this binary's test file
  EXPECT_EQ(sys::check_host("echo_v4_a"), bv::ip_echo_hosts[0]);
  EXPECT_EQ(sys::check_host("echo_v4_b"), bv::ip_echo_hosts[1]);
  for (const auto& [name, host] : bv::check_service_hosts) EXPECT_EQ(sys::check_host(name), host);
  EXPECT_EQ(sys::check_host("no_such_service"), "");
  EXPECT_NE(sys::outside_endpoints().https_port, 443);
}

}  // namespace
}  // namespace tarvel::checks
