/*
 * Checks check_route_chains with one fixed settings and configuration pair, varying only the log
 * output, and then with the proxies or the routes left out.
 */
#include "desktop/core/chain_errors.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace tarvel::core {
namespace {

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// The cases run from no usable line, through messages that stay as they are, to proxies whose name
// is kept or resolved to a route.
TEST(CheckRouteChains, ExplainsTheLastErrorLine) {
  json::Value settings = parse(R"({"routes": [
    {"name": "R1", "entry": "e1", "exit": "x1"},
    {"name": "R2", "front": "f2", "entry": "e2", "tunnel": "t2", "exit": "x2"}]})");
  // The cases pick proxies by their place here, so the order matters: index 0 resolves fully, 1
  // and 2 lie on either side of the valid route numbers, 3 has an unknown role, 4 is not a
  // generated name, 5 has no name, 6 names a role its route lacks, and 7 is not text.
  json::Value config = parse(R"({"proxies": [
    {"name": "tarvel-2-exit"}, {"name": "tarvel-0-exit"}, {"name": "tarvel-3-exit"}, {"name": "tarvel-2-hop"},
    {"name": "plain"}, {"server": "no name"}, {"name": "tarvel-1-tunnel"}, {"name": 7}]})");
  // Inserts msg without escaping, so a case that needs \" must contain the backslash itself.
  auto line = [](std::string_view level, std::string_view msg) {
    return "time=\"2025\" level=" + std::string(level) + " msg=\"" + std::string(msg) + "\"\n";
  };
  struct Case {
    std::string output;
    std::string explained;
  } cases[] = {
      {"", ""},
      {line("warning", "proxy 0: bad") + line("info", "x"), ""},
      {line("error", "proxy 0: first") + line("fatal", "proxy 0: unsupported proxy type: foo"),
       "链路「R2」的静态出口节点「x2」：unsupported proxy type: foo"},
      {line("error", R"(parse \"a\" failed \\n)"), R"(parse "a" failed \\n)"},
      {line("error", "proxy 9: beyond"), "proxy 9: beyond"},
      {line("error", "proxy 99999999999999999999999: huge"), "proxy 99999999999999999999999: huge"},
      {line("error", "proxy 01: zero route"), "tarvel-0-exit：zero route"},
      {line("error", "proxy 2: past the routes"), "tarvel-3-exit：past the routes"},
      {line("error", "proxy 3: odd role"), "tarvel-2-hop：odd role"},
      {line("error", "proxy 4: plain"), "plain：plain"},
      {line("error", "proxy 5: nameless"), "None：nameless"},
      {line("error", "proxy 6: no tunnel"), "链路「R1」的供应商隧道节点「None」：no tunnel"},
      {line("error", "proxy 7: number"), "7：number"},
      {"level=error msg=\"proxy 0: \xff bad\"", "链路「R2」的静态出口节点「x2」：\xEF\xBF\xBD bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_route_chains(c.output, settings, config), c.explained) << c.output;
  // Without proxies or routes the message or the proxy's name stands.
  EXPECT_EQ(check_route_chains(line("error", "proxy 0: x"), settings, parse("{}")), "proxy 0: x");
  // With no routes the count is zero, so even a well-formed generated name cannot be resolved.
  EXPECT_EQ(check_route_chains(line("error", "proxy 0: x"), parse("{}"), config), "tarvel-2-exit：x");
}

}  // namespace
}  // namespace tarvel::core
