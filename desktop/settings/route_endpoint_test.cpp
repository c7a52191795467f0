#include "desktop/settings/route_endpoint.h"

#include <gtest/gtest.h>

#include "desktop/settings/route_chains.h"
#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::parse;

TEST(RouteEndpointTest, BuiltFromTheRoute) {
  struct Case {
    const char* route;
    const char* name;
    int port;  // 0: fails
  };
  const Case cases[] = {
      {R"({"name": "r", "port": 7901})", "r", 7901},
      {R"({"name": "r", "port": "7901"})", "r", 7901},
      {R"({"name": 5, "port": 80})", "", 80},
      {R"({"port": 80})", "", 80},
      {R"({"name": "r", "port": "abc"})", "", 0},
      {R"({"name": "r", "port": 0})", "", 0},
      {R"({"name": "r"})", "", 0},
      {R"("r")", "", 0},
  };
  for (const Case& c : cases) {
    auto e = route_endpoint(parse(c.route), std::nullopt, 4);
    if (c.port == 0) {
      ASSERT_FALSE(e.has_value()) << c.route;
      EXPECT_EQ(e.error(), "端口必须是 1 到 65535 之间的整数。");
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.route;
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->generation, 4u);
  }
  // A route without a name has an empty endpoint name but the account name "None".
  json::Value doc = parse(R"({"routes": [{"port": 80, "expected": "1.2.3.4"}]})");
  EXPECT_EQ(route_endpoint(doc.get("routes")->as_array()[0], std::nullopt, 0)->name, "");
  EXPECT_EQ(account_route_name(doc), "None");
}

struct NoCalls : ServiceSessionCalls {
  std::expected<json::Value, AppError> session_request(std::string_view, const json::Object&) override {
    return json::Value();
  }
};

TEST(RouteEndpointTest, Sameness) {
  auto session = std::make_shared<NoCalls>();
  auto other = std::make_shared<NoCalls>();
  ControllerEndpoint tcp{"s", std::uint16_t{9090}};
  ControllerEndpoint via_service{"s", ControllerEndpoint::Session(session)};
  json::Value route = parse(R"({"name": "r", "port": 7901})");
  RouteEndpoint base = *route_endpoint(route, tcp, 1);
  EXPECT_EQ(base, *route_endpoint(route, tcp, 1));
  EXPECT_NE(base, *route_endpoint(route, tcp, 2));
  EXPECT_NE(base, *route_endpoint(route, ControllerEndpoint{"t", std::uint16_t{9090}}, 1));
  EXPECT_NE(base, *route_endpoint(route, ControllerEndpoint{"s", std::uint16_t{9091}}, 1));
  EXPECT_NE(base, *route_endpoint(route, std::nullopt, 1));
  EXPECT_NE(base, *route_endpoint(parse(R"({"name": "r", "port": 7902})"), tcp, 1));
  EXPECT_EQ(*route_endpoint(route, via_service, 1), *route_endpoint(route, via_service, 1));
  EXPECT_NE(*route_endpoint(route, via_service, 1),
            *route_endpoint(route, ControllerEndpoint{"s", ControllerEndpoint::Session(other)}, 1));
  EXPECT_EQ(*route_endpoint(route, std::nullopt, 1), *route_endpoint(route, std::nullopt, 1));
}

}  // namespace
}  // namespace tarvel::settings
