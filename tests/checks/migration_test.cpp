// Older settings gain the current mail-provider rules when a program loads them: the
// desktop's test program and the settings tool both install the catalog's upgrade first.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "tests/helpers/child_process.h"

namespace tarvel::testing {
namespace {

// The file must exist and hold valid JSON, since the parse result is dereferenced unchecked.
json::Value read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return *json::parse_json_text(text.str());
}

// The catalog is parsed on the first call and kept in a static, so the reference returned stays
// valid until the program ends.
const json::Value& gmail() {
  static const json::Value catalog = read_json(std::string(TARVEL_SOURCE_DIR) + "/coreconfig/catalog.json");
  for (const json::Value& p : catalog.get("mail")->as_array()) {
    if (*p.get("id") == json::Value("gmail")) return p;
  }
  return catalog;
}

// The order of the members matters: the test checks that added rules list kind first and target
// last. The target "A" is shared by old and expected rules, so an upgrade has to carry it over.
json::Value rule(const char* kind, const std::string& value) {
  return json::Object{{"kind", json::Value(kind)}, {"value", json::Value(value)}, {"target", json::Value("A")}};
}

class RulesMigration : public ::testing::Test {
 protected:
  // Without a version the member is left out altogether. Each call overwrites the file with the
  // legacy rules, which undoes whatever a program run earlier may have saved there.
  void write_settings(std::optional<int> version) {
    json::Object doc;
    if (version) doc.push_back("version", json::Value(*version));
    doc.push_back("nodes", json::Object{});
    doc.push_back("routes", json::Array{});
    doc.push_back("smart_routing", json::Object{{"rules", json::Value(legacy_)}});
    std::ofstream(home_.path() + "/settings.json", std::ios::binary) << json::py_json_dumps(json::Value(std::move(doc)), {});
  }
  std::vector<std::string> env() const { return {"env", "TARVEL_HOME=" + home_.path()}; }

  // Both output streams are read together, so lines that are no JSON or have no settings are
  // passed over and the first state line counts. Without one the test fails and an empty list is
  // returned.
  json::Array drive_rules() {
    auto argv = env();
    argv.push_back(std::string(TARVEL_TOOLS_DIR) + "/tarvel-api");
    argv.push_back("drive");
    RunResult run = run_command(argv, "{\"state\": true}\n", std::chrono::seconds(60), Streams::output_and_error);
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = json::parse_json_text(line);
      if (parsed && parsed->get("settings") != nullptr) {
        return parsed->get("settings")->get("smart_routing")->get("rules")->as_array();
      }
    }
    ADD_FAILURE() << run.output;
    return {};
  }

  json::Array settings_load_rules() {
    auto argv = env();
    argv.push_back(std::string(TARVEL_TOOLS_DIR) + "/tarvel-settings");
    argv.push_back("load");
    RunResult run = run_command(argv, "", std::chrono::seconds(30));
    auto parsed = json::parse_json_text(run.output);
    if (!parsed) {
      ADD_FAILURE() << run.output;
      return {};
    }
    return parsed->get("smart_routing")->get("rules")->as_array();
  }

  TempDir home_;
  json::Array legacy_ = [] {
    json::Array out;
    for (const json::Value& h : gmail().get("legacy")->as_array()) out.push_back(rule("DOMAIN-SUFFIX", h.as_string()));
    return out;
  }();
};

TEST_F(RulesMigration, LegacyGmailRulesGainTheCurrentHostsOnLoad) {
  json::Array expected = legacy_;
  // Compares whole names with the legacy rules only, so a subdomain of a legacy host still counts
  // as missing and is expected as a rule of its own.
  auto has_suffix_rule = [&](const std::string& host) {
    for (const json::Value& r : legacy_) {
      if (*r.get("value") == json::Value(host)) return true;
    }
    return false;
  };
  for (const char* member : {"domains", "shared"}) {
    for (const json::Value& h : gmail().get(member)->as_array()) {
      const std::string& host = h.as_string();
      if (host.find('*') != std::string::npos) {
        expected.push_back(rule("DOMAIN-WILDCARD", host));
      } else if (!has_suffix_rule(host)) {
        expected.push_back(rule("DOMAIN-SUFFIX", host));
      }
    }
  }
  // If the catalog added nothing, the comparisons below would hold without any upgrade taking
  // place.
  ASSERT_GT(expected.size(), legacy_.size());
  bool wildcard = false;
  for (const json::Value& r : expected) wildcard = wildcard || *r.get("value") == json::Value("ci*.googleusercontent.com");
  EXPECT_TRUE(wildcard);

  write_settings(std::nullopt);
  json::Array driven = drive_rules();
  EXPECT_EQ(driven, expected);
  // Exactly kind, value and target, in that order, on every added rule.
  for (std::size_t i = legacy_.size(); i < driven.size(); ++i) {
    const json::Object& members = driven[i].as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members.begin()->key, "kind");
    EXPECT_EQ((members.begin() + 2)->key, "target");
  }
  // The settings are not written anew here: the second program must arrive at the same rules from
  // whatever the first one left, without adding any twice.
  EXPECT_EQ(settings_load_rules(), expected);

  // Settings marked as version 3 keep their rules as they are, though the same hosts are absent
  // from them.
  write_settings(3);
  EXPECT_EQ(drive_rules(), legacy_);
  EXPECT_EQ(settings_load_rules(), legacy_);
}

}  // namespace
}  // namespace tarvel::testing
