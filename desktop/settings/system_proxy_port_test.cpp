/*
 * Runs two tables of JSON texts through the integer reading and the port choice, and compares each
 * outcome as text. A value, an absent port and a failure all become one string, so a row can pin a
 * number, "none" or the exact error message. Most port rows share the same two routes, so the
 * switches make the difference between them.
 */
#include "desktop/settings/system_proxy_port.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::parse;

TEST(PyIntOfJson, PythonIntRules) {
  struct Case {
    const char* value;
    const char* expected;  // a number, or the error text
  };
  // An unsigned integer past the signed range is clamped, so 2^64-1 reads as 2^63-1, yet a string
  // past that range is an error. The message for " 1a " quotes the text as it was before trimming.
  const Case cases[] = {
      {"true", "1"},
      {"false", "0"},
      {"42", "42"},
      {"-42", "-42"},
      {"18446744073709551615", "9223372036854775807"},
      {"3.9", "3"},
      {"-3.9", "-3"},
      {"1e300", "9223372036854775807"},
      {R"(" 42 ")", "42"},
      {R"("+7")", "7"},
      {R"("-9223372036854775808")", "-9223372036854775808"},
      {R"("9223372036854775808")", "invalid literal for int() with base 10: '9223372036854775808'"},
      {R"("8_080")", "invalid literal for int() with base 10: '8_080'"},
      {R"("+")", "invalid literal for int() with base 10: '+'"},
      {R"("")", "invalid literal for int() with base 10: ''"},
      {R"(" 1a ")", "invalid literal for int() with base 10: ' 1a '"},
      {"null", "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {"[1]", "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
      {"{}", "int() argument must be a string, a bytes-like object or a real number, not 'dict'"},
  };
  for (const auto& c : cases) {
    auto got = py_int_of_json(parse(c.value));
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message, c.expected) << c.value;
  }
  // Text that is no number is a refusal, while a value of the wrong type counts as an internal
  // error.
  EXPECT_EQ(py_int_of_json(parse(R"("x")")).error().code, ErrorCode::action_refused);
  EXPECT_EQ(py_int_of_json(parse("null")).error().code, ErrorCode::internal_error);
}

TEST(SystemProxyTargetPort, Cases) {
  struct Case {
    const char* settings;
    const char* expected;  // "none", a number, or the error text
  };
  const char* two = R"("routes": [{"name": "a", "port": 7891}, {"name": "b", "port": "7892"}])";
  auto with = [&](std::string rest) { return "{" + rest + (rest.empty() ? "" : ", ") + two + "}"; };
  const std::string texts[] = {
      with(R"("system_proxy_route": "b")"),
      with(R"("system_proxy_route": "c")"),
      with(R"("system_proxy_enabled": 0, "system_proxy_route": "b")"),
      with(R"("smart_routing": {"enabled": true})"),
      with(R"("smart_routing": {"enabled": true, "port": "8000"})"),
      with(R"("app_capture": true)"),
      with(R"("app_capture": true, "system_proxy_enabled": true)"),
      R"({"routes": [{"name": "a"}]})",
      R"({"routes": [{}]})",
      R"({"routes": []})",
      R"({"smart_routing": {"enabled": true, "port": null}})",
  };
  // Paired with texts by index, so a row added there needs its result at the same position here.
  // The unknown route "c" falls back to the first route, a missing smart-routing port gives 7900,
  // and an empty route object gives none where one with just a name gives the KeyError.
  const char* expected[] = {"7892", "7891", "none", "7900", "8000", "none", "7891", "KeyError: 'port'", "none", "none",
                            "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto got = system_proxy_target_port(parse(texts[i]));
    std::string text = !got ? got.error().message : *got ? std::to_string(**got) : "none";
    EXPECT_EQ(text, expected[i]) << texts[i];
  }
}

}  // namespace
}  // namespace tarvel::settings
