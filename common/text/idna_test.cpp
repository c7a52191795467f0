/*
 * Runs tables of names and labels through the UTS #46 conversion and the Punycode pair. The domain
 * tests cover the default options first and then single switches. The Punycode tests compare both
 * directions on the same samples, so encoder and decoder cannot drift apart unnoticed.
 */
#include "common/text/idna.h"

#include <gtest/gtest.h>

namespace tarvel::text {
namespace {

TEST(Uts46, NonTransitionalLookupWithStd3Rules) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  } cases[] = {
      {"faß.de", "xn--fa-hia.de"},
      {"βόλος.com", "xn--nxasmm1c.com"},
      {"Bücher.Example", "xn--bcher-kva.example"},
      {"ＥＸＡＭＰＬＥ．ｃｏｍ", "example.com"},  // full-width letters and dot are mapped
      {"例子。测试", "xn--fsqu00a.xn--0zwm56d"},
      {"XN--FA-HIA.de", "xn--fa-hia.de"},
      {"a..b", "a..b"},                   // empty labels are a length matter, not checked here
      {"a\u200Db.com", std::nullopt},     // joiner outside its context
      {"ab\u05D0.com", std::nullopt},     // mixed directions in one label
      {"under_score.com", std::nullopt},  // STD3
      {"https://x.com", std::nullopt},
      {"-lead.com", std::nullopt},
      {"ab--cd.com", std::nullopt},
      {"xn--a.com", std::nullopt},        // not valid Punycode
      {"中文 空格.com", std::nullopt},
  };
  // An expected value of nothing means that the name must be refused. got is asserted first,
  // because the comparison after it dereferences got.
  for (const Case& c : cases) {
    auto got = uts46_to_ascii(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << got.value_or("");
    }
  }
}

TEST(Uts46, OptionsSwitchChecks) {
  Uts46Options transitional;
  transitional.transitional = true;
  EXPECT_EQ(uts46_to_ascii("faß.de", transitional), "fass.de");
  Uts46Options loose;
  loose.check_hyphens = false;
  // The same name is refused in the table above, where check_hyphens keeps its default of true.
  EXPECT_EQ(uts46_to_ascii("ab--cd.com", loose), "ab--cd.com");
  Uts46Options strict;
  strict.verify_dns_length = true;
  EXPECT_FALSE(uts46_to_ascii("a..b", strict).has_value());
  // A label may have 63 characters at most, so 64 is the shortest that fails, and only with the
  // length check on.
  EXPECT_FALSE(uts46_to_ascii(std::string(64, 'a') + ".com", strict).has_value());
  EXPECT_TRUE(uts46_to_ascii(std::string(64, 'a') + ".com").has_value());
}

// Sample strings of RFC 3492, section 7.1.
TEST(Punycode, RfcSamplesBothWays) {
  struct Case {
    std::string_view unicode, puny;
  } cases[] = {
      {"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
      {"почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
      {"PorquénopuedensimplementehablarenEspañol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
      {"MajiでKoiする5秒前", "MajiKoi5-783gue6qz075azm5e"},
      {"abc", "abc-"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(punycode_encode(c.unicode), c.puny) << c.unicode;
    EXPECT_EQ(punycode_decode(c.puny), c.unicode) << c.puny;
  }
}

TEST(Punycode, RefusesBrokenText) {
  // Each text breaks in its own way. "!" is no digit, and "a-b-ü" has a non-ASCII character after
  // its last hyphen. In the run of nines each digit is worth 35, and the eighth would carry the
  // sum past 32 bits.
  for (std::string_view bad : {"ihqwcrb4cv8a8dqg056pqjy!", "a-b-ü", "99999999999", "zzzzzzzzzzzzzz"}) {
    EXPECT_FALSE(punycode_decode(bad).has_value()) << bad;
  }
  // 0xFF cannot occur in UTF-8, so the encoder gives nothing.
  EXPECT_FALSE(punycode_encode("a\xFF").has_value());
}

}  // namespace
}  // namespace tarvel::text
