/*
 * Covers category inference, the replacement of preset rules, the filling of missing categories
 * and the text behind a reference. The first three run against the catalog that
 * load_service_catalog returns, so an edit to its domains can change the expected answers.
 */
#include "desktop/api/snapshot/rule_annotation.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

// Leaves category out, so the rule counts as uncategorised. The target plays no part in inference.
json::Value rule(std::string_view kind, std::string_view value, std::string_view target = "X") {
  return json::Object{{"kind", kind}, {"value", value}, {"target", target}};
}

TEST(RuleCategory, LongestCatalogMatchWins) {
  struct Case {
    std::string_view kind, value;
    bool mail_flag;
    std::string_view category;
  };
  // Only the exact kind "IP-CIDR" skips the domain search, so "ip-cidr" with claude.ai is still
  // claude. For google.com the mail offer comes after the google one with the same 10 characters
  // and loses; the flag makes it return mail before lengths are compared.
  const Case cases[] = {
      {"DOMAIN-SUFFIX", "claude.ai", false, "claude"},
      {"DOMAIN-SUFFIX", "api.Claude.AI", false, "claude"},
      {"DOMAIN-SUFFIX", "notclaude.ai", false, "auxiliary"},  // a suffix only after a dot
      {"IP-CIDR", "claude.ai", false, "auxiliary"},
      {"ip-cidr", "claude.ai", false, "claude"},
      {"DOMAIN", "chat.openai.com", false, "gpt"},
      {"DOMAIN-SUFFIX", "stripe.com", false, "gpt"},
      {"DOMAIN-SUFFIX", "aistudio.google.com", false, "google"},
      {"DOMAIN-SUFFIX", "gemini.google.com", false, "auxiliary"},  // longer than google.com
      {"DOMAIN-SUFFIX", "x.mail.google.com", false, "mail"},       // longer mail domain
      // Equal lengths keep the earlier step, unless the mail flag makes a gmail domain win.
      {"DOMAIN-SUFFIX", "google.com", false, "google"},
      {"DOMAIN-SUFFIX", "google.com", true, "mail"},
      {"DOMAIN-SUFFIX", "www.gstatic.com", false, "auxiliary"},
      {"DOMAIN-SUFFIX", "www.gstatic.com", true, "mail"},
      {"DOMAIN-SUFFIX", "accounts.google.com", false, "google"},
      {"DOMAIN-SUFFIX", "example.org", false, "auxiliary"},
      // Unicode white space at either end is trimmed, as the core builder trims it.
      {"DOMAIN-SUFFIX", "claude.ai\u3000", false, "claude"},
      {"DOMAIN-SUFFIX", "\u00a0\u2003.claude.ai\u0085", false, "claude"},
      {"DOMAIN-SUFFIX", " \t.claude.ai\r\n", false, "claude"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infer_rule_category(rule(c.kind, c.value), c.mail_flag), c.category) << c.value << " " << c.mail_flag;
  }
  // A numeric value normalises to empty text, so the default category remains.
  EXPECT_EQ(infer_rule_category(parse(R"({"kind": "DOMAIN", "value": 5})"), false), "auxiliary");
}

TEST(RuleAnnotation, PresetRulesOfTheSystemProxyRouteBecomeReferences) {
  struct Case {
    const char* rule;
    bool reference;
  };
  // Each false case breaks one condition. The wildcard value fails under DOMAIN-SUFFIX because of
  // its asterisk, openai.com is looked up only among claude's services, category 5 is no string,
  // and target "r" differs from route "R" in case.
  const Case cases[] = {
      {R"({"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "target": "R"})", true},
      {R"({"kind": "DOMAIN-SUFFIX", "value": "gemini.google.com", "target": "R"})", true},
      {R"({"kind": "DOMAIN-SUFFIX", "value": "gmail.com", "target": "R", "category": "mail"})", true},
      {R"({"kind": "DOMAIN", "value": "substrate.office.com", "target": "R", "category": "mail"})", true},
      {R"({"kind": "DOMAIN-WILDCARD", "value": "ci*.googleusercontent.com", "target": "R", "category": "mail"})", true},
      {R"({"kind": "DOMAIN-SUFFIX", "value": "ci*.googleusercontent.com", "target": "R", "category": "mail"})", false},
      {R"({"kind": "DOMAIN", "value": "claude.ai", "target": "R"})", false},           // no exact list
      {R"({"kind": "DOMAIN-SUFFIX", "value": "openai.com", "target": "R", "category": "claude"})", false},
      {R"({"kind": "DOMAIN-SUFFIX", "value": " claude.ai", "target": "R"})", false},  // raw value compared
      {R"({"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "target": "R", "category": 5})", false},
      {R"({"value": "claude.ai", "target": "R"})", false},
      {R"({"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "target": "r"})", false},
  };
  for (const Case& c : cases) {
    // Kept aside because annotation overwrites the rule in the list, while the expected digest
    // must come from the unedited one.
    json::Value original = parse(c.rule);
    json::Array rules{original};
    annotate_smart_routing_rules(rules, std::string("R"));
    if (c.reference) {
      EXPECT_EQ(dump(rules[0]), dump(json::Object{{"builtin_ref", builtin_ref(original)}})) << c.rule;
      // A SHA-256 digest has 32 bytes, hence 64 hex digits.
      EXPECT_EQ(rules[0].get("builtin_ref")->as_string().size(), 64u);
    } else {
      EXPECT_EQ(rules[0].get("builtin_ref"), nullptr) << c.rule;
    }
  }
}

TEST(RuleAnnotation, CategoriesAreAddedOnlyWhereNoneIsStored) {
  // The last rule has no category and normalises to gmail.com, so it raises the mail flag for the
  // whole list, including rules before it. That makes accounts.google.com mail here, though it is
  // google without the flag. The null category counts as missing; the empty string and 7 count as
  // stored.
  json::Array rules = parse(R"([
    5,
    {"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "category": null, "target": "R"},
    {"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "target": "R", "category": ""},
    {"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "target": "R", "category": 7},
    {"kind": "DOMAIN-SUFFIX", "value": "accounts.google.com", "target": "X"},
    {"kind": "DOMAIN-SUFFIX", "value": " Gmail.com", "target": "X", "note": 1}
  ])").as_array();
  // Without a route no rule can become a reference, so even the claude.ai rules aimed at R stay
  // whole.
  annotate_smart_routing_rules(rules, std::nullopt);
  // Comparing the printed text also checks positions: a null category is replaced where it stands,
  // a new one goes to the end.
  EXPECT_EQ(dump(json::Value(rules)), dump(parse(R"([
    5,
    {"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "category": "claude", "target": "R"},
    {"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "target": "R", "category": ""},
    {"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "target": "R", "category": 7},
    {"kind": "DOMAIN-SUFFIX", "value": "accounts.google.com", "target": "X", "category": "mail"},
    {"kind": "DOMAIN-SUFFIX", "value": " Gmail.com", "target": "X", "note": 1, "category": "mail"}
  ])")));
}

TEST(RuleAnnotation, ReferenceTextKeepsOrderAndEscapesOnlyControls) {
  // In this raw literal the JSON parser, not C++, decodes the escapes, so the value really holds a
  // quote, a backslash, a line feed and the byte 0x01. All four must come back escaped, while é,
  // the slash and <&> stay as they are.
  json::Value rule = parse(R"({"value": "a/é<&>\"\\\n\u0001", "n": 1.5, "k": [true, null, -3]})");
  EXPECT_EQ(builtin_ref_text(rule), "{\"value\":\"a/é<&>\\\"\\\\\\n\\u0001\",\"n\":1.5,\"k\":[true,null,-3]}");
  json::Value reordered = parse(R"({"n": 1.5, "value": "a/é<&>\"\\\n\u0001", "k": [true, null, -3]})");
  // The same members in another order must give another reference, which fails if the writer ever
  // sorts keys.
  EXPECT_NE(builtin_ref(rule), builtin_ref(reordered));
}

}  // namespace
}  // namespace tarvel::api
