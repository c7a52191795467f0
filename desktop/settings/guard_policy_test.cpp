/*
 * Checks the guard policy as text: settings go in as JSON, and the policy, or the error's code and
 * message, is compared as a string, so member order counts as well as content. One table covers
 * normalize_routing. Smaller tests cover reordered categories, the capture check, the two helpers
 * and the commit comparison, which meets a failing policy on the old side and on the new side.
 */
#include "desktop/settings/guard_policy.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;

// The ids that may appear in `disabled_categories`. "5" serves the case where a numeric id and its
// string form meet; "mine" and "null" are absent, so the cases that switch them off must not list
// them in the policy.
const std::set<std::string> kCatalog = {"claude", "gpt", "google", "mail", "auxiliary", "5"};

// Folds both outcomes into one string, so that successes and failures can share a table.
std::string policy_text(const char* settings) {
  auto policy = normalize_routing(parse(settings), kCatalog);
  if (!policy) return "error " + std::string(error_code_text(policy.error().code)) + ": " + policy.error().message;
  return dump(*policy);
}

// In the row on texts of ids, the category "x" is not an object and counts as "null", which drops
// the rule whose category is the string "null", while the rule with "None" stays.
TEST(GuardPolicy, Policies) {
  struct Case {
    const char* settings;
    const char* policy;
  };
  // An array as the document, a falsy `smart_routing` or a string for `bindings` is read as empty,
  // not as an error. An element of the wrong kind inside `rules` or `bindings` does fail, since
  // its required members cannot be found.
  const Case cases[] = {
      {"{}", R"({"rules": [], "bindings": [], "account": ""})"},
      {"[1]", R"({"rules": [], "bindings": [], "account": ""})"},
      {R"({"smart_routing": false, "bindings": "x"})", R"({"rules": [], "bindings": [], "account": ""})"},
      {R"({"smart_routing": 0})", R"({"rules": [], "bindings": [], "account": ""})"},
      {R"({"smart_routing": {}})", R"({"rules": [], "bindings": [], "account": ""})"},
      {R"({"smart_routing": null, "routes": [{"name": "r", "expected": "1"}]})",
       R"({"rules": [], "bindings": [], "account": "r"})"},
      // Rules in force keep their order and exact values; "claude" alone carries its category.
      {R"({"smart_routing": {"rules": [
            {"target": "t", "kind": 7, "value": "a.com", "category": "claude", "x": 1},
            {"kind": "K", "value": "b", "target": "t", "category": "Claude"},
            {"kind": "K", "value": "c", "target": "t", "category": "gpt"}],
          "categories": [{"id": "gpt", "enabled": true}, {"id": "claude", "enabled": 1}]},
          "bindings": [{"route": "r", "process": "a.exe", "kind": "name", "name": "A"}]})",
       R"({"rules": [{"kind": 7, "value": "a.com", "target": "t", "category": "claude"}, )"
       R"({"kind": "K", "value": "b", "target": "t"}, {"kind": "K", "value": "c", "target": "t"}], )"
       R"("bindings": [{"kind": "name", "process": "a.exe", "route": "r"}], "account": ""})"},
      // Switched-off categories: no `enabled`, a falsy one, duplicates, ids outside the catalog, sorted.
      {R"({"smart_routing": {"categories": [{"id": "mail"}, {"id": "claude", "enabled": 0}, {"id": "gpt", "enabled": null},
            {"id": "mail", "enabled": ""}, {"id": "mine"}],
          "rules": [{"kind": "K", "value": "v", "target": "t", "category": "mine"},
                    {"kind": "K", "value": "w", "target": "t", "category": null},
                    {"kind": "K", "value": "x", "target": "t"}]}})",
       R"({"rules": [{"kind": "K", "value": "w", "target": "t"}, {"kind": "K", "value": "x", "target": "t"}], )"
       R"("bindings": [], "account": "", "disabled_categories": ["claude", "gpt", "mail"]})"},
      // Texts of ids: the number 5 and the string 5 are one id; a non-object category is null.
      {R"({"smart_routing": {"categories": [{"id": 5}, "x"], "rules": [
            {"kind": "K", "value": "a", "target": "t", "category": "5"},
            {"kind": "K", "value": "b", "target": "t", "category": 5},
            {"kind": "K", "value": "c", "target": "t", "category": "null"},
            {"kind": "K", "value": "d", "target": "t", "category": "None"}]}})",
       R"({"rules": [{"kind": "K", "value": "d", "target": "t"}], "bindings": [], "account": "", )"
       R"("disabled_categories": ["5"]})"},
      // Failures name the first missing member; rules fail before bindings.
      {R"({"bindings": [{"kind": "name", "process": "a.exe"}]})", "error internal_error: KeyError: 'route'"},
      {R"({"smart_routing": {"rules": ["DOMAIN,a.com"]}})", "error internal_error: KeyError: 'kind'"},
      {R"({"smart_routing": {"rules": [{"kind": "K", "target": "t"}]}, "bindings": [{}]})",
       "error internal_error: KeyError: 'value'"},
      {R"({"bindings": [3]})", "error internal_error: KeyError: 'kind'"},
      // Whole-machine capture holds the account to the system-proxy route's name.
      {R"({"app_capture": "0", "tun_scope": "all", "system_proxy_route": "b", "routes": [{"name": "a"}, {"name": "b"}]})",
       R"({"rules": [], "bindings": [], "account": "b"})"},
      {R"({"app_capture": true, "tun_scope": "all", "routes": [{"name": 3, "expected": "1"}]})",
       R"({"rules": [], "bindings": [], "account": ""})"},
      {R"({"app_capture": true, "tun_scope": "ALL", "routes": [{"name": "a"}]})", R"({"rules": [], "bindings": [], "account": ""})"},
  };
  // The settings are printed with a mismatch to tell which row it was, as EXPECT_EQ goes on to the
  // next one.
  for (const Case& c : cases) EXPECT_EQ(policy_text(c.settings), c.policy) << c.settings;
}

// Both documents switch off claude, gpt and mail, in different orders and once with gpt twice. The
// set in normalize_rule_categories sorts the ids and drops the repeat, so the two policies have
// the same text.
TEST(GuardPolicy, SameSettingsGiveEqualPolicies) {
  json::Value a = parse(R"({"smart_routing": {"categories": [{"id": "mail"}, {"id": "gpt"}, {"id": "claude"}]}})");
  json::Value b = parse(R"({"smart_routing": {"categories": [{"id": "claude"}, {"id": "mail"}, {"id": "gpt"}, {"id": "gpt"}]}})");
  EXPECT_EQ(dump(*normalize_routing(a, kCatalog)), dump(*normalize_routing(b, kCatalog)));
}

// Neither a space nor a different case is forgiven in the scope, both settings are required, and a
// document that is the bare string "all" captures nothing.
TEST(GuardPolicy, TunCapturesAll) {
  struct Case {
    const char* settings;
    bool all;
  };
  const Case cases[] = {
      {R"({"app_capture": true, "tun_scope": "all"})", true},  {R"({"app_capture": "0", "tun_scope": "all"})", true},
      {R"({"app_capture": 0, "tun_scope": "all"})", false},    {R"({"tun_scope": "all"})", false},
      {R"({"app_capture": true, "tun_scope": " all"})", false}, {R"({"app_capture": true, "tun_scope": "ALL"})", false},
      {R"({"app_capture": true})", false},                     {R"("all")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tun_captures_all(parse(c.settings)), c.all) << c.settings;
}

TEST(GuardPolicy, ValueTextAndPickMembers) {
  EXPECT_EQ(value_text(parse("5")), "5");
  EXPECT_EQ(value_text(parse("true")), "true");
  EXPECT_EQ(value_text(parse("null")), "null");
  // A string comes back raw, without quotes or escapes; the same letter inside the array of the
  // next check is escaped, because an array is written as JSON.
  EXPECT_EQ(value_text(parse(R"("é")")), "é");
  EXPECT_EQ(value_text(parse(R"(["é", 1.0])")), R"(["\u00e9", 1.0])");
  // The source holds b before a; the result follows the requested order and leaves out c.
  EXPECT_EQ(dump(*pick_members(parse(R"({"b": 1, "a": [2], "c": 3})"), {"a", "b"})), R"({"a": [2], "b": 1})");
  // Both b and c are missing, and the one requested first is named.
  EXPECT_EQ(pick_members(parse(R"({"a": 1})"), {"a", "b", "c"}).error().message, "KeyError: 'b'");
  EXPECT_EQ(pick_members(parse("[1]"), {"a"}).error().message, "KeyError: 'a'");
}

// Compares faulty with mended settings, then mended with faulty, then two documents with the same
// routing. The outer expected says whether the commit can go on, the inner optional whether there
// is a policy to hand over.
TEST(GuardPolicy, CommitComparison) {
  // A faulty binding must not lock the guard's commits: removing it has to go through.
  json::Value faulty = parse(R"({"bindings": [{"kind": "name", "process": "a.exe"}]})");
  json::Value mended = parse(R"({"bindings": []})");
  auto removing = changed_guard_policy(faulty, mended, kCatalog);
  ASSERT_TRUE(removing.has_value());
  ASSERT_TRUE(removing->has_value());
  // The policy is handed over although it is empty, because the old settings gave none to compare
  // it with.
  EXPECT_EQ(dump(**removing), R"({"rules": [], "bindings": [], "account": ""})");

  auto adding = changed_guard_policy(mended, faulty, kCatalog);
  ASSERT_FALSE(adding.has_value());
  EXPECT_EQ(adding.error().message, "KeyError: 'route'");

  // The member x is no part of the policy, so the documents differ but nothing has to be sent.
  auto same = changed_guard_policy(mended, parse(R"({"bindings": [], "x": 1})"), kCatalog);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());
}

}  // namespace
}  // namespace tarvel::settings
