#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "common/text/unicode.h"
#include "coreconfig/rules.h"
#include "tarvel/build_values.h"

namespace coreconfig {
namespace {

// The members of an "OR,((a),(b))" condition, without their parentheses.
std::vector<std::string> members(const std::string& condition) {
  std::vector<std::string> out;
  if (condition.empty()) return out;
  EXPECT_TRUE(condition.starts_with("OR,((") && condition.ends_with("))")) << condition;
  std::string body = condition.substr(5, condition.size() - 7);
  std::size_t at = 0;
  for (;;) {
    std::size_t next = body.find("),(", at);
    out.push_back(body.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 3;
  }
  return out;
}

std::vector<std::string> prefixed(std::string_view kind, const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) out.push_back(std::string(kind) + "," + v);
  return out;
}

const Catalog& shipped() {
  static const Catalog c = [] {
    auto loaded = LoadCatalog();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    return loaded ? *loaded : Catalog{};
  }();
  return c;
}

const Service& service(const std::vector<Service>& list, std::string_view id) {
  for (const Service& s : list) {
    if (s.ID == id) return s;
  }
  ADD_FAILURE() << "no service " << id;
  static const Service none;
  return none;
}

void noFoldedDuplicates(const tarvel::json::Value& v, std::string path) {
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.as_array().size(); ++i) noFoldedDuplicates(v.as_array()[i], path + "/" + std::to_string(i));
  } else if (v.is_object()) {
    std::set<std::string> keys;
    for (const auto& m : v.as_object()) {
      EXPECT_TRUE(keys.insert(tarvel::text::to_lower(m.key)).second) << path << "/" << m.key;
      noFoldedDuplicates(m.value, path + "/" + m.key);
    }
  }
}

TEST(CatalogText, IsTheDataFileByteForByteWithCrLfLines) {
  std::ifstream in(TARVEL_SOURCE_DIR "/coreconfig/catalog.json", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  std::string_view text = catalogText();
  EXPECT_EQ(text, file);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
      ++lines;
    }
    if (text[i] == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
    }
  }
  EXPECT_GT(lines, 20u);
  EXPECT_TRUE(text.ends_with("}\r\n"));
}

TEST(CatalogText, HasNoRepeatedMemberNamesEvenWithoutCase) {
  auto doc = tarvel::json::parse_json_document(catalogText());
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->duplicates.empty());
  noFoldedDuplicates(doc->value, "");
  std::vector<std::string> top;
  for (const auto& m : doc->value.as_object()) top.push_back(m.key);
  EXPECT_EQ(top, (std::vector<std::string>{"categories", "gemini_support", "ai", "mail"}));
}

TEST(LoadCatalog, ListCountsOfTheShippedText) {
  const Catalog& c = shipped();
  ASSERT_EQ(c.Categories.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& cat : c.Categories) ids.push_back(cat.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "gpt", "google", "mail", "auxiliary"}));
  auto doc = tarvel::json::parse_json_text(catalogText());
  std::vector<std::string> names;
  for (const auto& cat : doc->get("categories")->as_array()) names.push_back(cat.get("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Claude", "GPT", "Google", "邮箱", "辅助规则"}));

  EXPECT_EQ(c.GeminiSupport.size(), 6u);
  EXPECT_TRUE(c.MailImageHosts.empty());
  struct Count {
    std::string_view id;
    std::size_t domains, account, login, exact, shared;
  } ai[] = {{"claude", 4, 3, 0, 0, 0}, {"openai", 6, 12, 0, 0, 0}, {"antigravity", 14, 4, 2, 0, 0}};
  ASSERT_EQ(c.AI.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Service& s = c.AI[i];
    EXPECT_EQ(s.ID, ai[i].id);
    EXPECT_EQ(s.Domains.size(), ai[i].domains) << s.ID;
    EXPECT_EQ(s.Account.size(), ai[i].account) << s.ID;
    EXPECT_EQ(s.Login.size(), ai[i].login) << s.ID;
    EXPECT_EQ(s.Exact.size(), ai[i].exact) << s.ID;
  }
  struct MailCount {
    std::string_view id;
    std::size_t account, domains, exact, shared, legacy;
  } mail[] = {{"gmail", 6, 7, 0, 10, 19}, {"outlook", 10, 93, 1, 15, 12}, {"icloud", 6, 5, 0, 2, 6},
              {"yahoo", 3, 2, 0, 2, 3},   {"mailcom", 4, 2, 0, 0, 1},     {"gmx", 4, 9, 0, 0, 8},
              {"proton", 3, 3, 0, 0, 0}};
  ASSERT_EQ(c.Mail.size(), 7u);
  const auto& rawMail = doc->get("mail")->as_array();
  for (std::size_t i = 0; i < 7; ++i) {
    const Service& s = c.Mail[i];
    EXPECT_EQ(s.ID, mail[i].id);
    EXPECT_EQ(s.Account.size(), mail[i].account) << s.ID;
    EXPECT_EQ(s.Domains.size(), mail[i].domains) << s.ID;
    EXPECT_EQ(s.Exact.size(), mail[i].exact) << s.ID;
    EXPECT_EQ(s.Shared.size(), mail[i].shared) << s.ID;
    const auto* legacy = rawMail[i].get("legacy");
    EXPECT_EQ(legacy ? legacy->as_array().size() : 0u, mail[i].legacy) << s.ID;
    ASSERT_NE(rawMail[i].get("name"), nullptr) << s.ID;
  }
  std::size_t wildcards = 0;
  for (const auto& v : service(c.Mail, "gmail").Shared) wildcards += v.find('*') != std::string::npos;
  EXPECT_EQ(wildcards, 1u);
  // The variations host of the build is one of the Gemini support hosts.
  EXPECT_NE(std::find(c.GeminiSupport.begin(), c.GeminiSupport.end(), tarvel::build_values::variations_host),
            c.GeminiSupport.end());
}

// The Linux clients' programs carry no extension, so their bare names are protected too.
TEST(AccountExecutables, SortedByBytesForTheEnabledGroups) {
  EXPECT_EQ(AccountExecutables({"gpt"}),
            (std::vector<std::string>{"Antigravity", "Antigravity IDE.exe", "Antigravity.exe", "Claude Setup.exe",
                                      "Claude.exe", "ClaudeSetup.exe", "agy", "agy.exe", "claude"}));
  EXPECT_TRUE(AccountExecutables({"claude", "gpt", "google"}).empty());
  EXPECT_EQ(AccountExecutables({"claude", "google"}),
            (std::vector<std::string>{"ChatGPT", "ChatGPT.exe", "Codex.exe", "codex", "gpt-cli", "gpt-cli.exe",
                                      "gptcli", "gptcli.exe", "openai", "openai.exe"}));
  EXPECT_EQ(AccountExecutables({}).size(), 19u);
}

TEST(AccountMatch, EmptyWhenEverythingIsDisabled) {
  EXPECT_EQ(shipped().AccountMatch({"claude", "gpt", "google", "mail", "auxiliary"}), "");
}

TEST(AccountMatch, OnlyAuxiliaryGivesSignInAndSupportHosts) {
  const Catalog& c = shipped();
  auto got = members(c.AccountMatch({"claude", "gpt", "google", "mail"}));
  std::vector<std::string> want = prefixed("DOMAIN-SUFFIX", service(c.AI, "antigravity").Login);
  std::set<std::string> seen;
  for (const std::string& m : want) seen.insert(m);
  for (const std::string& m : prefixed("DOMAIN", {tarvel::build_values::variations_host})) {
    if (seen.insert(m).second) want.push_back(m);
  }
  for (const std::string& m : prefixed("DOMAIN", c.GeminiSupport)) {
    if (seen.insert(m).second) want.push_back(m);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 2u + 6u);  // the variations host stands once
}

TEST(AccountMatch, ClaudeConditionsWithAndWithoutProcesses) {
  const Catalog& c = shipped();
  auto domains = members(c.ClaudeDomainMatch());
  const Service& claude = service(c.AI, "claude");
  std::vector<std::string> want = prefixed("DOMAIN-SUFFIX", claude.Domains);
  for (const auto& m : prefixed("DOMAIN-SUFFIX", claude.Account)) want.push_back(m);
  EXPECT_EQ(domains, want);
  auto full = members(c.ClaudeMatch());
  for (const auto& m : std::vector<std::string>{"PROCESS-NAME,Claude.exe", "PROCESS-NAME,ClaudeSetup.exe",
                                                "PROCESS-NAME,Claude Setup.exe", "PROCESS-NAME,claude",
                                                R"(PROCESS-PATH-REGEX,(?i)[/\\](claude|claude-code|claude-3p)[/\\])"}) {
    want.push_back(m);
  }
  EXPECT_EQ(full, want);
}

TEST(AccountMatch, OrderAndFirstOccurrenceWinAcrossServices) {
  auto c = parseCatalog(R"({
    "AI": [
      {"id": "claude", "domains": ["shared.example", "claude.example"], "exact": ["e.example"]},
      {"id": "openai", "domains": ["openai.example", "shared.example"], "account": ["claude.example"]},
      {"id": "antigravity", "login": ["login.example"]},
      {"id": "unknown", "domains": ["never.example"]}
    ],
    "MAIL": [{"id": "m", "domains": ["mail.example", "openai.example"], "exact": ["e.example"]}],
    "gemini_support": ["g.example"]
  })");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  auto got = members(c->AccountMatch({"google"}));
  std::vector<std::string> want = {
      "DOMAIN-SUFFIX,shared.example", "DOMAIN-SUFFIX,claude.example", "DOMAIN-SUFFIX,openai.example",
      "DOMAIN-SUFFIX,mail.example",   "DOMAIN-SUFFIX,login.example",  "DOMAIN,e.example",
      std::string("DOMAIN,") + tarvel::build_values::variations_host, "DOMAIN,g.example",
  };
  // Process conditions follow, claude's names before openai's.
  ASSERT_GT(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(got[want.size()], "PROCESS-NAME,Claude.exe");
  EXPECT_EQ(got.back(), R"(PROCESS-PATH-REGEX,(?i)[/\\](claude|claude-code|claude-3p)[/\\])");
  // With the login list's own category off, auxiliary still brings it.
  EXPECT_EQ(members(c->AccountMatch({"claude", "gpt", "google", "mail"}))[0], "DOMAIN-SUFFIX,login.example");
  // Processes alone are no condition.
  auto bare = parseCatalog(R"({"ai": [{"id": "claude"}, {"id": "openai"}, {"id": "antigravity"}], "mail": [{"id": "m"}]})");
  EXPECT_EQ(bare->AccountMatch({"auxiliary"}), "");
}

TEST(MailMatch, ProtectedPagesWithoutTheProvidersOwnDomains) {
  const Catalog& c = shipped();
  auto got = members(c.MailMatch());
  ASSERT_FALSE(got.empty());
  std::set<std::string> own;
  for (const Service& m : c.Mail) {
    for (const auto& d : m.Domains) own.insert("DOMAIN-SUFFIX," + d);
  }
  std::size_t regex = 0;
  for (const std::string& m : got) {
    EXPECT_FALSE(own.contains(m)) << m;
    regex += m.starts_with("DOMAIN-REGEX,");
  }
  EXPECT_EQ(regex, 1u);
  EXPECT_NE(std::find(got.begin(), got.end(), "DOMAIN-REGEX,^ci[^.]*\\.googleusercontent\\.com$"), got.end());

  auto small = parseCatalog(R"({
    "ai": [{"id": "claude"}, {"id": "openai"}, {"id": "antigravity"}],
    "mail": [
      {"id": "a", "domains": ["a.example", "x.example"], "account": ["a.example", "login.a.example", "x.example"],
       "shared": ["cdn.example", "*.img.example"]},
      {"id": "b", "domains": ["b.example", "cdn.example"], "account": ["login.a.example", "login.b.example"],
       "shared": ["x.example"]}
    ],
    "mail_image_hosts": ["img.example", "img.example"]
  })");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->MailMatch(),
            "OR,((DOMAIN-SUFFIX,login.a.example),(DOMAIN-SUFFIX,cdn.example),"
            "(DOMAIN-REGEX,^[^.]*\\.img\\.example$),(DOMAIN-SUFFIX,login.b.example),"
            "(DOMAIN,img.example),(DOMAIN,img.example))");
  auto none = parseCatalog(R"({"ai": [{"id": "claude"}, {"id": "openai"}, {"id": "antigravity"}],
                               "mail": [{"id": "a", "domains": ["a.example"], "account": ["a.example"]}]})");
  EXPECT_EQ(none->MailMatch(), "");
}

TEST(ParseCatalog, IncompleteOrMistypedCatalogsFail) {
  struct Case {
    std::string_view text;
    std::string_view error;  // a prefix of the message
  } cases[] = {
      {R"({"ai": [{"id": "claude"}, {"id": "openai"}], "mail": [{"id": "m"}]})", "服务域名资源不完整"},
      {R"({"ai": [{"id": "claude"}, {"id": "openai"}, {"id": "antigravity"}]})", "服务域名资源不完整"},
      {R"({"ai": [{"id": "claude"}, {"id": "openai"}, {"id": "antigravity"}], "mail": []})", "服务域名资源不完整"},
      {R"({"ai": {}, "mail": [{"id": "m"}]})", "json: cannot unmarshal object"},
      {R"({"ai": [{"id": "a", "domains": [1]}], "mail": [{"id": "m"}]})", "json: cannot unmarshal number"},
      {R"({"ai": [)", "EOF"},
  };
  for (const Case& c : cases) {
    auto got = parseCatalog(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.text << ": " << got.error().message;
  }
}

}  // namespace
}  // namespace coreconfig
