#include "desktop/diagnostics/redaction.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/text/base64.h"
#include "tests/helpers/python_lines.h"

namespace tarvel::diagnostics {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse_json_text(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

const json::Value kAliceSettings = parse(R"({
  "nodes": {"n": {"type": "socks5", "server": "203.0.113.25", "port": 1080, "username": "alice",
                  "password": "s3cr3t!", "plugin-opts": {"password": "inner"}}},
  "routes": [{"name": "R1", "port": 7911}]})");

class RedactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_home_ = home != nullptr ? home : "";
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }
  std::string saved_home_;
};

TEST_F(RedactionTest, KnownSecretsShapesAddressesAndTheProfileFolder) {
  std::vector<KnownValue> secrets = sorted_secret_values(collect_secret_values(kAliceSettings), false);
  std::vector<KnownValue> addresses = sorted_secret_values({"203.0.113.25", "2001:db8::1"}, false);
  std::string basic = text::base64_encode(std::string_view("alice:s3cr3t!"));
  struct Case {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"alice:s3cr3t!", "<已隐藏>"},
      {"凭据 " + basic + " 已发送", "凭据 <已隐藏> 已发送"},
      {"p=s3cr3t%21&q", "p=<已隐藏>&q"},
      {"user alice / inner", "user <已隐藏> / <已隐藏>"},
      {"Proxy-Authorization: Basic xyz\nnext line", "Authorization: <已隐藏>\nnext line"},
      {"x authorization = Bearer a b\r\ny", "x Authorization: <已隐藏>\r\ny"},
      {"无法连接 socks5://u:p@Host.Example:1080/x 了", "无法连接 https://host.example/<已隐藏> 了"},
      {"see http://[2001:DB8::5]:8080/path", "see https://2001:db8::5/<已隐藏>"},
      {"HTTPS://:80/x", "https://?/<已隐藏>"},
      {"打不开 http://例子。测试/x?k=1 了", "打不开 https://例子。测试/<已隐藏> 了"},
      {"打不开 http://ｅｘａｍｐｌｅ.com/x", "打不开 https://ｅｘａｍｐｌｅ.com/<已隐藏>"},
      {"见 http://203.0.113.5:8/a，然后", "见 https://203.0.113.5/<已隐藏>"},
      {"api_key='k k' rest", "api_key=<已隐藏> rest"},
      {R"({"token": "a,b", "psk":x;})", R"({"token": <已隐藏>, "psk":<已隐藏>;})"},
      {"mytoken=abc,def", "mytoken=<已隐藏>,def"},
      {"jwt eyJhbGci.eyJzdWIi.c2lnbmF0dXJl done", "jwt <已隐藏> done"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nafter", "<已隐藏私钥>\nafter"},
      {"-----BEGIN CERTIFICATE-----\nMIIE\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIE\n-----END CERTIFICATE-----"},
      {"出口 203.0.113.25 与 2001:db8::1", "出口 203.0.113.x 与 2001:0db8:0000:0000::x"},
      {"/home/tester/x and /HOME/Tester/y", "%USERPROFILE%/x and %USERPROFILE%/y"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text, addresses, secrets), c.redacted) << c.text;
  // No lists: the patterns and the profile folder still apply, known values do not.
  EXPECT_EQ(redact_text("alice token=1 /home/tester", {}, {}), "alice token=<已隐藏> %USERPROFILE%");
  EXPECT_EQ(redact_with_settings("密码 s3cr3t! 于 203.0.113.25", {"203.0.113.25"}, {"s3cr3t!"}),
            "密码 <已隐藏> 于 203.0.113.x");
  // A filter keeps its own copy of the lists.
  TextFilter filter;
  {
    RedactionContext context{addresses, secrets};
    filter = text_filter(std::move(context));
  }
  EXPECT_EQ(filter("alice at 203.0.113.25"), "<已隐藏> at 203.0.113.x");
}

TEST_F(RedactionTest, LongestKnownValueWinsAtAPositionAndEarlierPositionsFirst) {
  std::vector<KnownValue> secrets = sorted_secret_values({"abc", "ab", "bcdef"}, false);
  EXPECT_EQ(secrets, (std::vector<KnownValue>{{"bcdef", false}, {"abc", false}, {"ab", false}}));
  EXPECT_EQ(redact_text("abcdef", {}, secrets), "<已隐藏>def");
  EXPECT_EQ(redact_text("xbcdef ab", {}, secrets), "x<已隐藏> <已隐藏>");
}

TEST_F(RedactionTest, ShortWordsMatchOnlyAsWholeWords) {
  std::vector<KnownValue> values = sorted_secret_values({"ab12", "ab-1", "中文", "abcde", ""}, true);
  EXPECT_EQ(values, (std::vector<KnownValue>{{"abcde", false}, {"ab-1", false}, {"ab12", true}, {"中文", true}}));
  struct Case {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"[ab12]", "[<已隐藏>]"}, {"'ab12' ab12", "'<已隐藏>' <已隐藏>"}, {"xab12", "xab12"}, {"ab12.c", "ab12.c"},
      {"_ab12", "_ab12"},       {"ab12:", "ab12:"},                   {"-ab12", "-ab12"}, {"ab12é", "ab12é"},
      {"说中文了", "说中文了"}, {"「中文」", "「<已隐藏>」"},       {"xab-1x", "x<已隐藏>x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text, {}, values), c.redacted) << c.text;
}

TEST_F(RedactionTest, CollectedSecretsOfADocument) {
  json::Value settings = parse(R"({
    "nodes": {
      "a": {"username": "u é", "password": 42, "uuid": true, "token": null, "psk": "", "Password": ["x1", 1.5]},
      "b": {"username": "solo", "password": ""},
      "c": "not a node"},
    "subscriptions": [{"url": "https://sub.example/s?token=t%2By+z&flag&empty=&bad=%zz#frag=no"},
                      {"url": 5}, {"url": ""}, "junk"],
    "cloud_devices": [{"auth": "dev-secret"}]})");
  std::set<std::string> raw = {"u é", "42", "True", "x1", "1.5", "solo", "u é:42", "dSDDqTo0Mg==", "dev-secret",
                               "https://sub.example/s?token=t%2By+z&flag&empty=&bad=%zz#frag=no", "t+y z", "%zz"};
  std::set<std::string> values = collect_secret_values(settings);
  for (const std::string& value : raw) EXPECT_TRUE(values.contains(value)) << value;
  EXPECT_TRUE(values.contains("u%20%C3%A9")) << "quoted with %20";
  EXPECT_TRUE(values.contains("u+%C3%A9")) << "quoted with +";
  EXPECT_TRUE(values.contains("t%2By%20z"));
  EXPECT_FALSE(values.contains("frag=no"));
  EXPECT_FALSE(values.contains("no"));
  EXPECT_FALSE(values.contains(""));
  // The encoded forms are made once: no form of a form.
  EXPECT_FALSE(values.contains("u%2520%25C3%25A9"));
  EXPECT_TRUE(collect_secret_values(parse(R"({"routes": [], "other": {"name": "x"}})")).empty());
}

// Python's urlsplit is the rule; the texts it refuses (brackets it cannot read) are left out.
TEST_F(RedactionTest, UrlHostEqualsPythonsUrlsplitHostname) {
  std::mt19937 rng(88);
  const std::vector<std::string> pieces = {"http:", "socks5h:", "//", "/", "?", "#", "@", ":", "[", "]", "u",
                                           "Host.EX", "8080", "::1", "%25", " ", "\t", "\n", "\x01", "é", "+a-b.c:", "A"};
  std::vector<std::string> texts = {"socks5://u:p@Host.Example:1080/x", "http://[2001:DB8::5]:8080/p", "https://:80/x",
                                    "  \x01http://x.y/", "ht\ttp://a\nb/", "//h/p", "h:/x", "http://a@b@c/"};
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    int n = static_cast<int>(rng() % 8) + 1;
    for (int j = 0; j < n; ++j) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  auto answers = tarvel::testing::python_lines_of_hex(R"(import sys, urllib.parse
for line in sys.stdin:
    text = bytes.fromhex(line.strip()).decode()
    try:
        host = urllib.parse.urlsplit(text).hostname
    except ValueError:
        print("refused")
        continue
    print("none" if host is None else "host " + host.encode().hex())
)", texts);
  ASSERT_TRUE(answers);
  const std::vector<std::string>& expected = *answers;
  ASSERT_EQ(expected.size(), texts.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (expected[i] == "refused") continue;
    ++compared;
    std::optional<std::string> host = url_host(texts[i]);
    EXPECT_EQ(host ? "host " + tarvel::testing::hex_bytes(*host) : std::string("none"), expected[i]) << texts[i];
  }
  EXPECT_GT(compared, texts.size() / 2);
}

// Whatever follows the host, the match goes: the user, the password and the path never
// survive, and the host shown is the host rule's (prose after the host may join it).
TEST_F(RedactionTest, EveryUrlMatchIsReplacedWhateverItsHostText) {
  struct Case {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"连接 http://alice:s3cret@proxy.example.com，失败", "连接 https://proxy.example.com，失败/<已隐藏>"},
      {"已连接 http://alice:s3cret@proxy.example.com。", "已连接 https://proxy.example.com。/<已隐藏>"},
      {"备用 http://alice:s3cret@Proxy.Example.com、主用", "备用 https://proxy.example.com、主用/<已隐藏>"},
      {"见 http://alice:s3cret@、/private", "见 https://、/<已隐藏>"},
      {"（http://alice:s3cret@proxy.example.com）", "（https://proxy.example.com）/<已隐藏>"},
      {"【socks5h://alice:s3cret@proxy.example.com】", "【https://proxy.example.com】/<已隐藏>"},
      {"http://alice:s3cret@proxy.example.com：8080/private/x 失败", "https://proxy.example.com：8080/<已隐藏> 失败"},
      {"http://alice:s3cret@proxy.example.com　失败", "https://proxy.example.com/<已隐藏>　失败"},
      {"见 socks5://alice:s3cret@[2001:DB8::7]:1080/private，然后", "见 https://2001:db8::7/<已隐藏>"},
      {"http://alice:s3cret@/private/x", "https://?/<已隐藏>"},
      {"HTTPS://alice:s3cret@:80/private", "https://?/<已隐藏>"},
      {"不要带 http://、用户名或路径。", "不要带 https://、用户名或路径。/<已隐藏>"},
  };
  for (const auto& c : cases) {
    std::string redacted = redact_text(c.text, {}, {});
    EXPECT_EQ(redacted, c.redacted) << c.text;
    for (std::string_view shown : {"alice", "s3cret", "private"}) {
      EXPECT_EQ(redacted.find(shown), std::string::npos) << c.text << " keeps " << shown;
    }
  }
}

TEST(MaskIpText, AddressesAndOtherTexts) {
  struct Case {
    std::string text;
    std::string masked;
  } cases[] = {
      {"203.0.113.25", "203.0.113.x"},     {"2001:db8::1", "2001:0db8:0000:0000::x"},
      {"fe80::1:2:3:4:5", "fe80:0000:0000:0001::x"}, {"::ffff:1.2.3.4", "0000:0000:0000:0000::x"},
      {"203.0.113.025", "203.0.113.025"},  {"203.0.113", "203.0.113"},
      {" 203.0.113.25", " 203.0.113.25"},  {"host.example", "host.example"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_ip_text(c.text), c.masked) << c.text;
}

}  // namespace
}  // namespace tarvel::diagnostics
