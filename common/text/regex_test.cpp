/*
 * Tests the regex wrapper on small patterns: matching a whole subject, flags, named groups and a
 * refused pattern. The refused one goes through compile, which hands back the message, while must
 * would treat it as fatal.
 */
#include "common/text/regex.h"

#include <gtest/gtest.h>

namespace tarvel::text {
namespace {

TEST(Regex, FullMatchAnchorsBothEnds) {
  Regex r = Regex::must("^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?$");
  EXPECT_TRUE(r.full_match("example.com"));
  EXPECT_FALSE(r.full_match("example.com."));
  EXPECT_FALSE(r.full_match("example.com\n"));  // no dollar-before-newline slip
  Regex alt = Regex::must("a|ab");
  EXPECT_TRUE(alt.full_match("ab"));
  EXPECT_FALSE(alt.full_match("abc"));
  EXPECT_TRUE(alt.contains_match("xabc"));
}

TEST(Regex, FlagsAndGroups) {
  Regex r = Regex::must(R"((?i)[/\\](claude|claude-code)[/\\])");
  EXPECT_TRUE(r.contains_match(R"(C:\Users\x\AppData\Local\CLAUDE\claude.exe)"));
  EXPECT_FALSE(r.contains_match("/opt/claudex/bin"));

  Regex g = Regex::must("(?<host>[^:]+)(:(?<port>\\d+))?");
  auto m = g.search("example.org");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(*g.group_number("host")), "example.org");
  // The port group exists but took no part in the match, so it has a number and no text; a name
  // the pattern lacks has no number either.
  EXPECT_FALSE(m->group(*g.group_number("port")).has_value());
  EXPECT_FALSE(g.group_number("missing").has_value());

  RegexFlags flags;
  flags.case_insensitive = true;
  flags.multi_line = true;
  // Both flags are needed: multi_line lets ^ and $ match at the inner line ends, and
  // case_insensitive lets b match B.
  EXPECT_TRUE(Regex::must("^b$", flags).contains_match("a\nB\nc"));
  flags = {};
  flags.dot_all = true;
  EXPECT_TRUE(Regex::must("a.b", flags).full_match("a\nb"));
  EXPECT_FALSE(Regex::must("a.b").full_match("a\nb"));
}

TEST(Regex, UnicodeAndBadInput) {
  // One dot takes all three bytes of the character, because patterns run in UTF mode.
  EXPECT_TRUE(Regex::must("^.$").full_match("中"));
  EXPECT_FALSE(Regex::must("abc").contains_match("ab\xFF"));
  auto bad = Regex::compile("a(b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("offset"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::text
