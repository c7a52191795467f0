/*
 * Tests the canonical text, the signature check and the configuration reader. Python's json module
 * serves as the reference for the canonical form, and signatures come from the shared test key, so
 * the code is compared with independent writers of the same bytes. The refusal cases start from
 * one good envelope and spoil a single thing in it, or build an envelope that is wrong in one way.
 */
#include "desktop/updater/signed_payload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/text/base64.h"
#include "desktop/updater/test_feed.h"
#include "tests/helpers/child_process.h"

namespace tarvel::updater {
namespace {

using test::openssl_sign;
using test::sign_envelope;
using test::test_key;

// Dereferences the result unchecked, so it takes only text that is valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

TEST(CanonicalPayloadText, SortedCompactAndNonAsciiKeptAsPythonWritesIt) {
  // The rows cover nested key sorting, escapes beside raw non-ASCII text, and number forms.
  // 12345678901234567890 is above the signed 64-bit maximum but fits unsigned, so it must come out
  // digit for digit and not as a float.
  const char* cases[] = {
      R"({"b": 1, "a": {"d": [1, 2.5, "x"], "c": null}})",
      R"({"notes": "修复 \"引号\" 与\n换行", "é": true, "Z": -3})",
      R"({"x": 1e300, "y": 0.1, "z": 12345678901234567890})",
  };
  // Python reads the same text from its standard input, so the command line needs no quoting of
  // the JSON.
  for (const char* text : cases) {
    auto expected = testing::run_command(
        {"/usr/bin/python3", "-c",
         "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), sort_keys=True, "
         "separators=(',', ':'), ensure_ascii=False))"},
        text);
    EXPECT_EQ(canonical_payload_text(parse(text)), expected.output) << text;
  }
}

TEST(VerifySignedPayload, GoodEnvelopeGivesThePayloadWhateverItsLayout) {
  json::Value payload = parse(R"({"version": "0.16.0", "notes": "新版本", "sequence": 5})");
  json::Value envelope = sign_envelope(payload);
  auto verified = verify_signed_payload(envelope, test_key().public_key);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(*verified, payload);
  // The same payload stored indented and with its members in another order.
  std::string stored = "{\n  \"signature\": \"" + envelope.get("signature")->as_string() +
                       "\",\n  \"payload\": {\n    \"sequence\": 5,\n    \"notes\": \"新版本\",\n    \"version\": \"0.16.0\"\n  },"
                       "\n  \"checked_url\": \"https://x.example/m.json\"\n}";
  // This passes only because the check sorts and compacts the payload again; the extra
  // "checked_url" lies outside the payload and is not signed.
  EXPECT_TRUE(verify_signed_payload(parse(stored), test_key().public_key).has_value());
}

TEST(VerifySignedPayload, EveryDefectGivesTheOneRefusal) {
  json::Value payload = parse(R"({"version": "0.16.0", "notes": "新版本"})");
  json::Value good = sign_envelope(payload);
  std::string signature = good.get("signature")->as_string();
  // Works on a copy, so one case cannot spoil the next. The value is parsed as JSON, which is why
  // a replacement signature has to bring its own quotes.
  auto with = [&](std::string key, std::string value) {
    json::Value copy = good;
    copy.as_object().set(std::move(key), parse(value));
    return copy;
  };
  // Already in canonical form, so the signature over it is good and only the demand for an object
  // can refuse it.
  std::string array_text = R"([1,"a"])";
  json::Object array_envelope;
  array_envelope.push_back("payload", parse(array_text));
  array_envelope.push_back("signature", openssl_sign(array_text));
  // A signer that escaped the non-ASCII text signed other bytes.
  json::PyJsonOptions ascii{std::nullopt, std::make_pair(std::string(","), std::string(":")), true, true};
  json::Object escaped;
  escaped.push_back("payload", payload);
  escaped.push_back("signature", openssl_sign(json::py_json_dumps(payload, ascii)));
  // One byte short of an Ed25519 key but valid base64, so the length test is what refuses it.
  std::string short_key = text::base64_encode(std::string(31, 'k'));
  struct Case {
    const char* what;
    json::Value envelope;
    std::string key;
  };
  // A 64-byte signature takes 88 base64 characters ending in "==". Dropping one "=" keeps all the
  // signature's bits, so that row shows that incomplete padding is refused too.
  const Case cases[] = {
      {"one payload character changed", with("payload", R"({"version": "0.16.1", "notes": "新版本"})"), test_key().public_key},
      {"the signature's = removed", with("signature", fmt::format("\"{}\"", signature.substr(0, signature.size() - 1))),
       test_key().public_key},
      {"a signed JSON array", json::Value(array_envelope), test_key().public_key},
      {"a key of 31 bytes", good, short_key},
      {"an empty key", good, ""},
      {"escaped non-ASCII", json::Value(escaped), test_key().public_key},
      {"no payload", parse(R"({"signature": ")" + signature + "\"}"), test_key().public_key},
      {"signature not text", with("signature", "null"), test_key().public_key},
      {"not an object", parse("[]"), test_key().public_key},
  };
  for (const Case& c : cases) {
    auto verified = verify_signed_payload(c.envelope, c.key);
    ASSERT_FALSE(verified.has_value()) << c.what;
    // The text is spelled out instead of taken from the constant, so a change to the wording shows
    // up here.
    EXPECT_EQ(verified.error(), "签名校验失败，数据不可用。") << c.what;
  }
}

TEST(DistributionConfig, CompiledTextHasAnEmptyKeyAndTheFeedPaths) {
  test::UpdateHome home;  // its file names an empty key; the compiled text is read without it
  ::unsetenv("TARVEL_TEST_ENDPOINTS");
  auto config = distribution_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  const json::Value* updates = config->get("updates");
  ASSERT_NE(updates, nullptr);
  // With an empty key no envelope can verify, since the key does not decode to 32 bytes.
  EXPECT_EQ(*updates->get("public_key"), json::Value(""));
  EXPECT_TRUE(updates->get("manifest_url")->as_string().ends_with("/tarvel/releases/commercial.json"));
  EXPECT_TRUE(updates->get("manifest_url_arm64")->as_string().ends_with("/tarvel/releases/commercial-arm64.json"));
}

TEST(DistributionConfig, ParseErrorsCarryTheirPosition) {
  test::UpdateHome home;
  // The first argument opens a JSON string and never closes it. The line number expected below
  // depends on where write_config places that argument in the file.
  home.write_config("\"broken", "x");
  auto config = distribution_config();
  ASSERT_FALSE(config.has_value());
  EXPECT_NE(config.error().find(" at line 3 column "), std::string::npos) << config.error();
}

}  // namespace
}  // namespace tarvel::updater
