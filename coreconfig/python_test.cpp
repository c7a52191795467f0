// The builder compared with Debian's Python on generated cases: the punycode codec for
// domain labels and node hosts, ipaddress for prefixes and endpoint addresses, re for the
// wildcard conditions' patterns, and byte-ordered sorting for endpoint rules.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/text/idna.h"
#include "common/text/regex.h"
#include "coreconfig/nodes.h"
#include "coreconfig/rules.h"

namespace coreconfig {
namespace {

namespace json = tarvel::json;

constexpr const char* kScript = TARVEL_SOURCE_DIR "/tests/coreconfig/python_cases.py";

// Runs the case script and returns its lines as JSON values.
std::vector<json::Value> runScript(const std::string& args, const std::string& input = "") {
  // A folder of this call's own: a second run beside this one must not share the input.
  std::string folder = testing::TempDir() + "/coreconfig-python-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
  // writable buffer.
  if (::mkdtemp(folder.data()) == nullptr) {
    ADD_FAILURE() << "no temporary folder";
    return {};
  }
  std::string inputPath = folder + "/input.jsonl";
  {
    // The inner scope closes the stream, so the input is flushed to disk before the shell opens
    // it.
    std::ofstream out(inputPath, std::ios::binary | std::ios::trunc);
    out << input;
  }
  // The shell splits this line, so args may hold several words: "domains 1" reaches the script as
  // a name and a seed.
  std::string command = std::string(TARVEL_PYTHON) + " " + kScript + " " + args + " < " + inputPath;
  std::vector<json::Value> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return lines;
  }
  std::string text;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  // pclose has waited for the script to end, so nothing is still reading the input when its folder
  // goes.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(status, 0) << command;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its newline; it then runs to the end of the text, and the next start
    // lies past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    auto v = json::parse_json_text(std::string_view(text).substr(at, end - at));
    // ASSERT macros need a void function, so a bad line is recorded with EXPECT and left out of
    // the result.
    EXPECT_TRUE(v.has_value()) << text.substr(at, end - at);
    if (v) lines.push_back(std::move(*v));
    at = end + 1;
  }
  // Callers loop over the result, and an empty one would let them pass without checking a single
  // case.
  EXPECT_FALSE(lines.empty()) << command;
  return lines;
}

// A null "want" means that the value must be refused, and any other must equal the condition
// letter for letter. matcher gives the message compared here only for the domain kinds, so null
// fits only those. A failed ASSERT leaves this function but not the test that called it, which
// goes on with its next seed.
void checkConditions(const std::vector<json::Value>& cases) {
  for (const json::Value& c : cases) {
    const std::string& kind = c.get("kind")->as_string();
    const std::string& value = c.get("value")->as_string();
    const json::Value* want = c.get("want");
    auto got = matcher(kind, value);
    if (want->is_null()) {
      ASSERT_FALSE(got.has_value()) << value << " gave " << *got;
      EXPECT_EQ(got.error().message, "请填写域名，不要包含 https://、路径或通配符。") << value;
    } else {
      ASSERT_TRUE(got.has_value()) << value << ": " << got.error().message;
      EXPECT_EQ(*got, want->as_string()) << value;
    }
  }
}

TEST(MatcherAgainstPython, AsciiAndPunycodeLabelDomains) {
  for (const char* seed : {"1", "2"}) checkConditions(runScript(std::string("domains ") + seed));
}

TEST(MatcherAgainstPython, AddressesAndPrefixes) {
  for (const char* seed : {"1", "2"}) checkConditions(runScript(std::string("addresses ") + seed));
}

// Works in two passes. The first compiles each condition's regex here and notes its answer for
// each host; the second hands the same regexes to Python in one run, as JSON lines.
TEST(MatcherAgainstPython, WildcardPatternsMatchTheSameHostsInPythonRe) {
  auto cases = runScript("wildcards 3");
  std::string requests;
  std::vector<std::vector<bool>> pcre;
  std::vector<std::vector<bool>> expected;
  for (const json::Value& c : cases) {
    const std::string& pattern = c.get("pattern")->as_string();
    auto condition = matcher("DOMAIN-WILDCARD", pattern);
    ASSERT_TRUE(condition.has_value()) << pattern << ": " << condition.error().message;
    ASSERT_TRUE(condition->starts_with("DOMAIN-REGEX,")) << *condition;
    // Drops the 13 characters of "DOMAIN-REGEX,", which leaves the bare pattern from "^" to "$".
    std::string regex = condition->substr(13);
    tarvel::text::Regex compiled = tarvel::text::Regex::must(regex);
    json::Array hosts;
    std::vector<bool> ours, wants;
    for (const json::Value& h : c.get("hosts")->as_array()) {
      const std::string& host = h.get("host")->as_string();
      hosts.push_back(host);
      ours.push_back(compiled.contains_match(host));
      wants.push_back(h.get("match")->as_bool());
    }
    // pcre, expected, cases and the script's answers share one index, so each case must add
    // exactly one entry and one request line.
    pcre.push_back(std::move(ours));
    expected.push_back(std::move(wants));
    json::Object request;
    request.push_back("regex", regex);
    request.push_back("hosts", std::move(hosts));
    requests += json::py_json_dumps(json::Value(std::move(request)), {}) + "\n";
  }
  auto answers = runScript("regex", requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& matches = answers[i].get("matches")->as_array();
    ASSERT_EQ(matches.size(), pcre[i].size());
    for (std::size_t j = 0; j < matches.size(); ++j) {
      const std::string& host = cases[i].get("hosts")->as_array()[j].get("host")->as_string();
      // The first check compares the two regex engines, the second compares the regex with what
      // the wildcard should match, so a failure shows whether the engine or the translation
      // differs.
      EXPECT_EQ(matches[j].as_bool(), pcre[i][j]) << answers[i].get("regex")->as_string() << " on " << host;
      EXPECT_EQ(pcre[i][j], expected[i][j]) << cases[i].get("pattern")->as_string() << " on " << host;
    }
  }
}

// Checks the codec in both directions. The label "bücher", for instance, has the code "bcher-kva",
// so its node hosts are "bücher.example" and "xn--bcher-kva.example".
TEST(PunycodeAgainstPython, LabelsOfAnyCodePointsAndTheHostsMadeOfThem) {
  for (const json::Value& c : runScript("punycode 5")) {
    const std::string& label = c.get("label")->as_string();
    const std::string& puny = c.get("puny")->as_string();
    EXPECT_EQ(tarvel::text::punycode_encode(label), puny) << label;
    EXPECT_EQ(tarvel::text::punycode_decode(puny), label) << puny;
    // A node server of such a label is accepted in both its forms.
    for (const std::string& server : {label + ".example", "xn--" + puny + ".example"}) {
      NodeOptions n{{"type", "ss"}, {"port", 443.0}, {"server", server}};
      EXPECT_TRUE(ValidateNode(n).has_value()) << server;
    }
  }
}

TEST(EndpointRulesAgainstPython, SameRulesInByteOrder) {
  for (const json::Value& c : runScript("endpoints 6")) {
    // The nodes are wrapped as a settings object and decoded, so ports and servers take the same
    // way in as saved settings.
    auto settings = DecodeSettings(json::Value(json::Object{{"nodes", *c.get("nodes")}}));
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    std::vector<std::string> want;
    for (const json::Value& w : c.get("want")->as_array()) want.push_back(w.as_string());
    // The vectors are compared in order. UTF-8 bytes sort as their code points do, so a list that
    // Python sorted as text can match here.
    EXPECT_EQ(endpointRules(settings->Nodes, c.get("inbound")->as_string()), want)
        << json::py_json_dumps(*c.get("nodes"), {});
  }
}

}  // namespace
}  // namespace coreconfig
