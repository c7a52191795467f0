/*
 * Pins the guarded section down to its exact member order, then the YAML it renders to and the way
 * a block is spliced into text. Sections are compared as compact JSON strings, so a member in the
 * wrong place fails as surely as a wrong value. Expected resolver lists are put together from the
 * build's own values, which keeps the tests independent of the actual URLs.
 */
#include "desktop/import/dns_section.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/yaml/reader.h"
#include "tarvel/build_values.h"

namespace tarvel::imports {
namespace {

// Expected lists name exactly these two entries, so the tests hold only while the build defines
// exactly two resolvers.
const std::string_view kA = build_values::public_doh_resolvers[0];
const std::string_view kB = build_values::public_doh_resolvers[1];

// Dereferences the result without a check, so each text passed in must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }
std::string compact(const json::Value& value) { return json::compact_json(value, {}); }
// Writes both resolvers as a compact JSON array with the fragment appended to each, as with("#P")
// does for group P.
std::string with(std::string_view fragment) {
  return fmt::format(R"(["{}{}","{}{}"])", kA, fragment, kB, fragment);
}

// Spaces and emoji stay raw until a '#' or '%' appears; then the whole name is escaped. "中#" shows
// this by bytes: the character is E4 B8 AD in UTF-8, so it gives three escapes before the %23.
TEST(DnsSection, EncodesTheGroupFragmentOnlyWhenItHoldsHashOrPercent) {
  const struct {
    std::string group;
    std::string fragment;
  } cases[] = {{"Proxy", "#Proxy"},           {"节点 选择 🚀", "#节点 选择 🚀"},
               {"A#B", "#A%23B"},             {"50% off", "#50%25%20off"},
               {"a/b%", "#a%2Fb%25"},         {"中#", "#%E4%B8%AD%23"},
               {"x-._~#", "#x-._~%23"}};
  for (const auto& c : cases) {
    // A null section leaves only the generated members, so the nameserver list shows the fragment
    // alone.
    json::Value section = build_dns_section(json::Value(), c.group, false);
    EXPECT_EQ(compact(*section.get("nameserver")), with(c.fragment)) << c.group;
  }
}

TEST(DnsSection, BuildsTheGuardedSection) {
  const std::string plain = fmt::format(R"(["{}","{}"])", kA, kB);
  const struct {
    std::string dns;
    // When true, the result must also hold a "geosite:cn,private" policy, added with the group's
    // resolvers unless the input already has its own.
    bool geosite;
    std::string section;
  } cases[] = {
      {"null", false, R"({"enable":true,"nameserver":)" + with("#P") + R"(,"proxy-server-nameserver":)" + plain + "}"},
      {"[1]", true,
       R"({"enable":true,"nameserver":)" + with("#P") + R"(,"proxy-server-nameserver":)" + plain +
           R"(,"nameserver-policy":{"geosite:cn,private":)" + with("#P") + "}}"},
      // Existing members keep their places; a one-text fallback becomes a list.
      {R"({"ipv6": false, "nameserver": ["223.5.5.5"], "enable": false, "fallback": "tls://9.9.9.9"})", false,
       R"({"ipv6":false,"nameserver":)" + with("#P") + R"(,"enable":true,"fallback":["tls://9.9.9.9#P"],)" +
           R"("proxy-server-nameserver":)" + plain + "}"},
      {R"({"fallback": ["a#x", 5, "b"]})", false,
       R"({"fallback":["a#x","5#P","b#P"],"enable":true,"nameserver":)" + with("#P") + R"(,"proxy-server-nameserver":)" +
           plain + "}"},
      {R"({"fallback": {"k1": 1, "k2": 2}})", false,
       R"({"fallback":["k1#P","k2#P"],"enable":true,"nameserver":)" + with("#P") + R"(,"proxy-server-nameserver":)" +
           plain + "}"},
      {R"({"fallback": []})", false,
       R"({"fallback":[],"enable":true,"nameserver":)" + with("#P") + R"(,"proxy-server-nameserver":)" + plain + "}"},
      {R"({"fallback": 0})", false,
       R"({"fallback":0,"enable":true,"nameserver":)" + with("#P") + R"(,"proxy-server-nameserver":)" + plain + "}"},
      // The program's own proxy server resolvers stay, and so does everything around them.
      {R"({"proxy-server-nameserver": ["x"], "nameserver-policy": {"a.com": "1.1.1.1"}})", false,
       R"({"proxy-server-nameserver":["x"],"nameserver-policy":{"a.com":"1.1.1.1"},"enable":true,"nameserver":)" +
           with("#P") + "}"},
      // Only plain domain policies are kept for proxy server names.
      {R"({"nameserver-policy": {"a.com": "8.8.4.4", "geosite:x": "1.1.1.1", "b.com": ["1.1.1.1", "c#G"], "c.com": []},)"
       R"( "proxy-server-nameserver-policy": {"a.com": "own"}, "default-nameserver": ["114.114.114.114"]})",
       false,
       R"({"nameserver-policy":{"a.com":"8.8.4.4","geosite:x":"1.1.1.1","b.com":["1.1.1.1","c#G"],"c.com":[]},)"
       R"("proxy-server-nameserver-policy":{"a.com":"own"},"default-nameserver":["114.114.114.114"],"enable":true,)"
       R"("nameserver":)" + with("#P") + R"(,"proxy-server-nameserver":)" + plain + "}"},
      {R"({"nameserver-policy": {"a.com": ["8.8.4.4"], "geosite:cn": "x"}})", true,
       R"({"nameserver-policy":{"a.com":["8.8.4.4"],"geosite:cn":"x","geosite:cn,private":)" + with("#P") +
           R"(},"enable":true,"nameserver":)" + with("#P") + R"(,"proxy-server-nameserver-policy":{"a.com":["8.8.4.4"]},)" +
           R"("default-nameserver":)" + plain + R"(,"proxy-server-nameserver":)" + plain + "}"},
      {R"({"nameserver-policy": {"geosite:cn,private": "own"}})", true,
       R"({"nameserver-policy":{"geosite:cn,private":"own"},"enable":true,"nameserver":)" + with("#P") +
           R"(,"proxy-server-nameserver":)" + plain + "}"},
  };
  for (const auto& c : cases) {
    // All cases use group P, so "#P" in an expected text marks a resolver that was given the
    // fragment.
    EXPECT_EQ(compact(build_dns_section(parse(c.dns), "P", c.geosite)), c.section) << c.dns;
  }
}

TEST(DnsSection, RendersABlockTheYamlReaderReadsBack) {
  json::Value section = build_dns_section(json::Value(), "Proxy", true);
  std::string block = render_dns_block(section);
  // Fixes the two-space indent and the member order at the start of the block, which reading it
  // back would not reveal.
  EXPECT_TRUE(block.starts_with("dns:\n  enable: true\n  nameserver:\n")) << block;
  auto back = yaml::yaml_load(block);
  ASSERT_TRUE(back);
  // Loading the block must give the same section under "dns", so values containing '#' have to
  // survive as text and not turn into YAML comments.
  EXPECT_EQ(compact(*back), compact(json::Object{{"dns", section}}));
}

// Besides plain blocks, the cases cover a value on the header line, CRLF text, similar key names,
// a missing final newline and a duplicate block, of which the second stays. In the last case
// U+2028 must count as a line break: it leaves a blank line and an indented one, both removed, and
// the empty block turns into a single newline.
TEST(DnsSection, ReplacesOnlyTheFirstTopLevelBlock) {
  const std::string block = "dns:\n  enable: true\n";
  const struct {
    std::string text;
    std::string block;
    // In the CRLF case the kept lines retain their "\r\n" while the new block uses "\n", and the
    // column-zero "- y" goes with the old block.
    std::string result;
  } cases[] = {
      {"port: 1\nmode: rule\ndns:\n  a: 1\n  b:\n    - x\n\nrules:\n  - MATCH,P\n", block,
       fmt::format("port: 1\nmode: rule\n{}rules:\n  - MATCH,P\n", block)},
      {"dns: {enable: false} # old\n# note\nproxies: []\n", block, block + "proxies: []\n"},
      {"a: 1\r\ndns:\r\n  x: 1\r\n- y\r\nb: 2\r\nc: 3\r\n", block, fmt::format("a: 1\r\n{}b: 2\r\nc: 3\r\n", block)},
      {"  dns:\n  x\ndnsx: 1\ndns-hijack: 2", block, fmt::format("  dns:\n  x\ndnsx: 1\ndns-hijack: 2\n{}", block)},
      {"", block, block},
      {"a: 1\n", "dns: {}", "a: 1\ndns: {}\n"},
      {"a: 1\ndns:\n  x: 1\ndns:\n  y: 2\n", block, fmt::format("a: 1\n{}dns:\n  y: 2\n", block)},
      {"dns:\n  x: 1", block, block},
      {"dns:\n\u2028  x: 1\n", "", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_dns_block(c.text, c.block), c.result) << c.text;
}

}  // namespace
}  // namespace tarvel::imports
