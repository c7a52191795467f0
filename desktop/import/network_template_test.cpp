#include "desktop/import/network_template.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::imports {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  if (!v) ADD_FAILURE() << "bad fixture: " << text;
  return v ? *v : json::Value();
}

std::string text_of(const json::Value& v) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(v, options);
}

// An exported template read back into settings that already hold the same network gives
// the routes again under new names and ports, and reuses every node.
TEST(NetworkTemplate, ExportReadsBackIntoTheSameSettings) {
  json::Value settings = parse(R"x({"nodes":{"A":{"type":"ss","server":"s","port":1,"_tarvel":{"roles":["exit"]}},
    "B":{"type":"ss","server":"t","port":2,"dialer-proxy":"A"}},
    "routes":[{"name":"R","port":7901,"front":"B","exit":"A","pools":["p"]}],
    "smart_routing":{"enabled":true,"port":7900,"default":"R","rules":[{"target":"R"}],"ordinary_node":"A"},
    "bindings":[{"name":"b","kind":"app","process":"x.exe","route":"R"}],"system_proxy_route":"R"})x");
  auto document = export_network_template(settings, true);
  ASSERT_TRUE(document.has_value());
  auto merged = import_network_template(settings, *document);
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  // B's dialer-proxy is written but not read, so B comes back as a node of its own.
  EXPECT_EQ(text_of(*merged->settings.get("nodes")),
            R"x({"A":{"type":"ss","server":"s","port":1,"_tarvel":{"roles":["exit"]}},)x"
            R"x("B":{"type":"ss","server":"t","port":2,"dialer-proxy":"A"},"B (2)":{"type":"ss","server":"t","port":2}})x");
  EXPECT_EQ(text_of(merged->settings.get("routes")->as_array()[1]),
            R"x({"name":"R (2)","port":7902,"front":"B (2)","exit":"A"})x");
  EXPECT_EQ(text_of(*merged->settings.get("smart_routing")),
            R"x({"enabled":true,"port":7900,"default":"R (2)","rules":[{"target":"R (2)"}]})x");
  EXPECT_EQ(text_of(*merged->settings.get("bindings")), R"x([{"name":"b","kind":"app","process":"x.exe","route":"R (2)"}])x");
  EXPECT_EQ(text_of(*merged->settings.get("system_proxy_route")), R"x("R (2)")x");
  EXPECT_EQ(merged->summary, "已导入模板：1 条链路、2 个节点、1 条分流规则、1 个应用绑定。");
}

TEST(NetworkTemplate, PortsAndSettingsAtTheEdges) {
  struct Case {
    const char* settings;
    const char* document;
    const char* routes_or_error;
  };
  const Case cases[] = {
      // A port at the top of the 64-bit range steps past it instead of wrapping.
      {R"x({"nodes":{},"routes":[{"name":"X","port":9223372036854775807}]})x",
       R"x({"tarvel-template":1.0,"routes":[{"port":9223372036854775807}]})x",
       R"x([{"name":"X","port":9223372036854775807},{"port":9223372036854775808,"name":"导入链路"}])x"},
      {R"x({"nodes":[],"routes":[]})x", R"x({"tarvel-template":true})x", "KeyError: 'nodes'"},
      {R"x({"nodes":{},"routes":{}})x", R"x({"tarvel-template":true})x", "KeyError: 'routes'"},
      {R"x(7)x", R"x({"tarvel-template":true,"routes":[null]})x", R"x([{"name":"导入链路","port":7901}])x"},
      {R"x({})x", R"x({"tarvel-template":1,"routes":[{"port":"x1"}]})x", "invalid literal for int() with base 10: 'x1'"},
      // Content the merge cannot take is refused for what it is, not for the version.
      {R"x({})x", R"x({"tarvel-template":1,"routes":[null,{},"R"]})x", "模板中的第 3 条链路格式不正确。"},
      {R"x({})x", R"x({"tarvel-template":1,"routes":[5]})x", "模板中的第 1 条链路格式不正确。"},
      {R"x({})x", R"x({"tarvel-template":1,"smart-routing":[1]})x", "模板中的智能分流设置格式不正确。"},
      {R"x({})x", R"x({"tarvel-template":1,"smart-routing":"on"})x", "模板中的智能分流设置格式不正确。"},
      {R"x({})x", R"x({"tarvel-template":1,"smart-routing":0,"routes":[]})x", "[]"},
  };
  for (const Case& c : cases) {
    auto merged = import_network_template(parse(c.settings), parse(c.document));
    std::string got = merged ? text_of(*merged->settings.get("routes")) : merged.error().message;
    EXPECT_EQ(got, c.routes_or_error) << c.settings << " + " << c.document;
  }
}

// Names that are lists are written as str() writes them, non-ASCII as is, and the route
// still finds its node under that text.
TEST(NetworkTemplate, NamesThatAreListsKeepTheirCharacters) {
  auto merged = import_network_template(parse("{}"), parse(R"({"tarvel-template":1,
      "proxies":[{"name":["é"],"server":"s","port":1,"type":"ss"}],"routes":[{"name":["é"],"exit":["é"]}]})"));
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_NE(merged->settings.get("nodes")->get(R"(["é"])"), nullptr);
  EXPECT_EQ(merged->settings.get("routes")->as_array().at(0).get("name")->as_string(), R"(["é"])");
}

}  // namespace
}  // namespace tarvel::imports
