/*
 * Tests protecting and opening of single values, the cache behind them, and the walks over whole
 * documents. Some tests run in a UserSession, others put a FakeProtection in place with a scoped
 * override, which also empties the cache and lets them count or refuse calls. Since the cache is
 * shared by the process, secrets whose caching matters are made unique with fresh(). The document
 * tests protect a parsed document, look at single members, and then open the result to compare it
 * with the input.
 */
#include "desktop/settings/secret_protection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/random.h"
#include "common/text/base64.h"
#include "desktop/settings/store_test_support.h"
#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::FakeProtection;
using test::parse;
using test::UserSession;

const std::string kMessage(kCredentialsMessage);

// A value no earlier protection in this process can have had, so the cache misses.
std::string fresh(std::string_view what) { return std::string(what) + "-" + crypto::random_token(); }

// Checks the form only: the prefix, then base64 that decodes to at least one byte. The prefix
// alone does not count, and nothing here shows that the blob can be opened.
bool is_protected_text(const json::Value& v) {
  const std::string* s = v.if_string();
  if (s == nullptr || !s->starts_with(kProtectedPrefix)) return false;
  auto blob = text::base64_decode(std::string_view(*s).substr(kProtectedPrefix.size()));
  return blob.has_value() && !blob->empty();
}

TEST(ProtectSecret, ValuesOfEveryKindComeBackWithTheirKind) {
  UserSession user;
  const std::vector<json::Value> values = {
      json::Value(fresh("abc")), json::Value(443), json::Value(true), json::Value(false), json::Value(-7),
      json::Value(2.5),          parse(R"(["a", {"b": 1.0}])"),         json::Value(fresh("密码 é \"q\"")),
  };
  for (const json::Value& value : values) {
    auto text = protect_secret(value);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_TRUE(is_protected_text(json::Value(*text))) << *text;
    auto back = unprotect_secret(*text);
    ASSERT_TRUE(back) << dump(value);
    EXPECT_EQ(*back, value) << dump(value);
    // The kind is compared as well, so that a boolean or a number cannot come back as another
    // kind.
    EXPECT_EQ(back->kind(), value.kind());
    // Within one process an unchanged value keeps its text.
    EXPECT_EQ(protect_secret(value).value(), *text);
  }
}

TEST(ProtectSecret, TheBlobHoldsTheCompactJsonText) {
  // The fake leaves the plain bytes readable in its blob, which is what lets this test look at the
  // text that was handed to the facility.
  FakeProtection fake;
  ScopedDataProtectionOverride use(fake);
  std::string plain = fresh("abc");
  std::string text = protect_secret(json::Value(plain)).value();
  auto blob = text::base64_decode(std::string_view(text).substr(kProtectedPrefix.size()));
  ASSERT_TRUE(blob);
  std::string held(blob->begin(), blob->end());
  // A string with its quotation marks, as five-and-more bytes, after the fake's own header.
  EXPECT_TRUE(held.ends_with(":\"" + plain + "\"")) << held;
  // Nested values use \", \" and \": \" as separators, and é is not escaped.
  EXPECT_EQ(secret_text(parse(R"({"a": [1, true], "b": "é"})")), R"({"a": [1, true], "b": "é"})");
}

TEST(UnprotectSecret, EverythingThatIsNotThisUsersProtectedTextFails) {
  // The text is made in an inner scope, so Alice's session has ended before Bob's begins and only
  // her text remains.
  std::string alices;
  {
    UserSession alice;
    alices = protect_secret(json::Value(fresh("alice"))).value();
  }
  UserSession bob;
  // Encrypts raw bytes without going through protect_secret, which could produce only valid JSON
  // text. The blob then opens properly, so a failure must come from the check of the decrypted
  // text.
  auto sealed = [](std::string_view plain) {
    return std::string(kProtectedPrefix) + text::base64_encode(dpapi_crypt(true, plain).value());
  };
  std::string good = protect_secret(json::Value(fresh("bob"))).value();
  std::string body = good.substr(kProtectedPrefix.size());
  // Removing the padding makes the base64 invalid only if there was some. When the body had none,
  // its length is a multiple of four and the table adds an \"A\": 8 characters become 9, a length
  // base64 cannot have.
  std::string unpadded = body;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string damaged = good;
  // An 'A' becomes 'B' and another character becomes 'A', so the text surely changes while staying
  // within the base64 alphabet. The damage is thus left for the facility to notice, not the
  // decoder.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"prefix alone", "dpapi:v1:"},
      {"prefix in capitals", "DPAPI:V1:" + body},
      {"white space in the base64", "dpapi:v1: " + body},
      {"line break in the base64", "dpapi:v1:" + body.substr(0, 4) + "\n" + body.substr(4)},
      {"base64 without its padding", "dpapi:v1:" + unpadded + (unpadded.size() % 4 == 0 ? "A" : "")},
      {"base64 of bytes that are no blob", "dpapi:v1:" + text::base64_encode(std::string_view("not a blob"))},
      {"a damaged blob", damaged},
      {"another account's blob", alices},
      {"the older keyring form", "keyring:v1:" + body},
      {"decrypted bytes that are not JSON", sealed("abc")},
      {"decrypted bytes that are two values", sealed("1 2")},
      {"decrypted bytes that are not UTF-8", sealed("\"\xff\"")},
  };
  for (const auto& c : cases) {
    auto back = unprotect_secret(c.text);
    ASSERT_FALSE(back) << c.what;
    // The whole error is compared, code and message, so the rows cannot be told apart by the
    // caller.
    EXPECT_EQ(back.error(), AppError::refused(kMessage)) << c.what;
  }
  // White space around the one value is allowed.
  EXPECT_EQ(unprotect_secret(sealed(" 7 ")).value(), json::Value(7));
}

TEST(IsSecretKey, FullLowerCasingAndSharpSOnly) {
  const struct {
    std::optional<std::string_view> name;
    bool secret;
  } cases[] = {
      {"password", true},         {"Password", true},           {"PASSWORD", true},
      {"UUID", true},             {"psk", true},                {"auth", true},
      {"token", true},            {"username", true},           {"auth-str", true},
      {"Short-Id", true},         {"PRIVATE-KEY", true},        {"obfs-password", true},
      {"pre-shared-key", true},   {"X-Tarvel-Resolvers", true}, {"PAẞWORD", true},  // ẞ -> ß -> ss
      {"paßword", true},          {"PRIVATE-\u212AEY", true},   // Kelvin sign lower-cases to k
      {"PRİVATE-KEY", false},     // İ lower-cases to i and a combining dot
      {"pass", false},            {"user", false},              {"server", false},
      {" password", false},       {"password ", false},         {"passwords", false},
      {"", false},                {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A row without a name stands for a value that has no member name around it, such as a node
    // that is a plain text.
    EXPECT_EQ(is_secret_key(c.name), c.secret) << (c.name ? std::string(*c.name) : "<none>");
  }
}

TEST(ProtectionCache, KeepsTheLatest256InInsertionOrder) {
  auto digest = [](int i) { return crypto::sha256(std::to_string(i)); };
  ProtectionCache cache;
  // Digests 0 to 255 fill the cache exactly to its capacity, so nothing has been dropped yet.
  for (int i = 0; i < 256; ++i) cache.insert(digest(i), fmt::format("t{}", i));
  // Replacing a held digest keeps its place: it is still the earliest, and goes first.
  cache.insert(digest(0), "again");
  EXPECT_EQ(cache.find(digest(0)), "again");
  EXPECT_EQ(cache.size(), 256u);
  // The 257th distinct digest pushes out digest 0, although its text was replaced last: replacing
  // does not renew an entry.
  cache.insert(digest(256), "t256");
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.find(digest(0)));
  EXPECT_EQ(cache.find(digest(1)), "t1");
  // One more insert removes digest 1, and digest 2 is now the earliest.
  cache.insert(digest(257), "t257");
  EXPECT_FALSE(cache.find(digest(1)));
  EXPECT_EQ(cache.find(digest(2)), "t2");
  EXPECT_EQ(cache.find(digest(257)), "t257");
}

TEST(ProtectSecret, AfterMoreThan256SecretsTheFirstIsProtectedAnew) {
  FakeProtection fake;
  ScopedDataProtectionOverride use(fake);
  std::vector<json::Value> values;
  // One value more than the cache holds, so protecting the last drops the first.
  for (int i = 0; i < 257; ++i) values.emplace_back(fresh(fmt::format("s{}", i)));
  std::vector<std::string> texts;
  for (const json::Value& v : values) texts.push_back(protect_secret(v).value());
  // Taken after the filling, so that the checks below count only the calls they cause.
  int calls = fake.protects;
  // The newest value is still cached: same text, and no further call to the facility.
  EXPECT_EQ(protect_secret(values.back()).value(), texts.back());
  EXPECT_EQ(fake.protects, calls);
  // The first value was dropped and goes to the facility again. The texts can differ only because
  // the fake gives a new blob for the same bytes.
  EXPECT_NE(protect_secret(values.front()).value(), texts.front());
  EXPECT_EQ(fake.protects, calls + 1);
}

TEST(ProtectSecret, AnUnprotectedTextIsCachedForTheNextSave) {
  FakeProtection fake;
  ScopedDataProtectionOverride use(fake);
  json::Value value(fresh("stored"));
  // A text as an earlier run would have stored it.
  std::string stored = std::string(kProtectedPrefix) +
                       text::base64_encode(std::string_view("blob-earlier:" + secret_text(value)));
  // Opening files the stored text under the digest of its plain text. As that was built with
  // secret_text, protect_secret computes the same digest and finds it.
  ASSERT_EQ(unprotect_secret(stored).value(), value);
  EXPECT_EQ(protect_secret(value).value(), stored);
  // No call at all shows that the stored text came from the cache and was not made again.
  EXPECT_EQ(fake.protects, 0);
}

TEST(ProtectSecret, ARefusedProtectionIsAnIoErrorAndIsNotCached) {
  FakeProtection fake;
  ScopedDataProtectionOverride use(fake);
  fake.refuse = true;
  json::Value value(fresh("x"));
  auto text = protect_secret(value);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, ErrorCode::io_error);
  EXPECT_EQ(text.error().message, "保护被拒绝");
  fake.refuse = false;
  EXPECT_TRUE(protect_secret(value));
  // The fake counts the refused call too. Had the refusal been cached, the second attempt would
  // not have reached the facility and the count would be 1.
  EXPECT_EQ(fake.protects, 2);
}

// ---- The document walks --------------------------------------------------------------

TEST(ProtectSettings, NodeSecretsByTheNearestMemberName) {
  FakeProtection fake;
  ScopedDataProtectionOverride use(fake);
  // The nodes mix secret names in several spellings, empty and null secrets, lists under a secret
  // name, a nested object, and nodes that are no objects.
  json::Value doc = parse(R"({
    "version": 3,
    "nodes": {
      "a": {"name": "a", "type": "ss", "server": "h", "port": 443, "password": "", "uuid": null,
            "Password": "p1", "PRIVATE-KEY": "k1", "plugin-opts": {"mode": "tls", "password": "p2"},
            "x-tarvel-resolvers": ["1.1.1.1", "8.8.8.8"], "token": 0, "auth": false, "flag": true},
      "b": {"uuid": 12345, "short-id": "", "psk": [null, "", "k2"]},
      "c": "dpapi:v1:plain text that only looks protected",
      "d": 7
    },
    "routes": []
  })");
  json::Value out = protect_settings(doc).value();
  const json::Value& a = *out.get("nodes")->get("a");
  const json::Value& b = *out.get("nodes")->get("b");
  // These stay plain: members whose names are not secret, and the empty or null password, uuid and
  // short-id, whose names are.
  for (const json::Value* kept : std::initializer_list<const json::Value*>{a.get("name"), a.get("type"), a.get("server"), a.get("port"), a.get("password"),
                                  a.get("uuid"), a.get("plugin-opts")->get("mode"), a.get("flag"), b.get("short-id")}) {
    EXPECT_FALSE(is_protected_text(*kept)) << dump(*kept);
  }
  EXPECT_EQ(*a.get("password"), json::Value(""));
  EXPECT_TRUE(a.get("uuid")->is_null());
  // Falsy values such as 0 and false are protected under token and auth. The third psk item is
  // judged by the name of its list, and node c, which has no name to go by, is protected for its
  // prefix.
  for (const json::Value* secret : std::initializer_list<const json::Value*>{a.get("Password"), a.get("PRIVATE-KEY"), a.get("plugin-opts")->get("password"),
                                    &a.get("x-tarvel-resolvers")->as_array()[0],
                                    &a.get("x-tarvel-resolvers")->as_array()[1], a.get("token"), a.get("auth"),
                                    b.get("uuid"), &b.get("psk")->as_array()[2], out.get("nodes")->get("c")}) {
    EXPECT_TRUE(is_protected_text(*secret)) << dump(*secret);
  }
  // A list under a secret name is protected item by item and remains a list of the same length.
  EXPECT_EQ(a.get("x-tarvel-resolvers")->as_array().size(), 2u);
  EXPECT_TRUE(b.get("psk")->as_array()[0].is_null());
  EXPECT_EQ(*out.get("nodes")->get("d"), json::Value(7));
  // Only `nodes` changed, in its place; the input is untouched.
  EXPECT_EQ(out.as_object()[0].key, "version");
  EXPECT_EQ(out.as_object()[1].key, "nodes");
  EXPECT_EQ(*doc.get("nodes")->get("a")->get("Password"), json::Value("p1"));

  // Every node comes back as it was, numbers and booleans with their kinds.
  json::Value back = out;
  // Only nodes need opening here, as the document has no subscriptions.
  back.as_object().set("nodes", map_node_values(out, unprotect_value).value());
  // Comparing dumps also covers the order of members, and a 0 that came back as false would show.
  EXPECT_EQ(dump(back), dump(doc));
}

TEST(ProtectSettings, SubscriptionAddressesAndTextsThatLookProtected) {
  FakeProtection fake;
  ScopedDataProtectionOverride use(fake);
  json::Value doc = parse(R"({
    "subscriptions": [
      {"id": "1", "url": "https://sub.example/token"},
      {"id": "2", "url": ""},
      {"id": "3", "url": false},
      {"id": "4", "url": true},
      {"id": "5", "url": 5},
      {"id": "6", "url": {"a": "b"}},
      {"id": "7"},
      {"id": "8", "url": "dpapi:v1:typed by the user", "note": ["keyring:v1:from a provider"]},
      "not an entry",
      null,
      "dpapi:v1:an element that is a text",
      ["keyring:v1:in a list"]
    ]
  })");
  json::Value out = protect_settings(doc).value();
  // A document without nodes is written with an empty object.
  EXPECT_EQ(*out.get("nodes"), json::Value(json::Object{}));
  const json::Array& subs = out.get("subscriptions")->as_array();
  ASSERT_EQ(subs.size(), 12u);
  // Truthy addresses of every kind are protected. Entry 5 had an object as its url, which is now a
  // single text, and entry 7 is protected for its prefix.
  for (std::size_t i : {0, 3, 4, 5, 7}) EXPECT_TRUE(is_protected_text(*subs[i].get("url"))) << i;
  // The walk reaches text in a list beside the url, so looking protected counts under any member
  // name.
  EXPECT_TRUE(is_protected_text(subs[7].get("note")->as_array()[0]));
  EXPECT_EQ(*subs[1].get("url"), json::Value(""));
  EXPECT_EQ(*subs[2].get("url"), json::Value(false));
  // An entry without a url does not gain one.
  EXPECT_EQ(dump(subs[6]), R"({"id": "7"})");
  EXPECT_EQ(subs[8], json::Value("not an entry"));
  EXPECT_TRUE(subs[9].is_null());
  EXPECT_TRUE(is_protected_text(subs[10]));
  EXPECT_TRUE(is_protected_text(subs[11].as_array()[0]));
  // `url` keeps its place in the entry.
  EXPECT_EQ(subs[0].as_object()[1].key, "url");

  // Opening restores the kinds as well: entry 4 has the number 5 again and entry 5 its object.
  EXPECT_EQ(dump(unprotect_subscription_values(subs).value()), dump(*doc.get("subscriptions")));
  // A subscriptions member of another form is written as an empty list.
  EXPECT_EQ(dump(*protect_settings(parse(R"({"subscriptions": {"a": 1}})")).value().get("subscriptions")), "[]");
  // A document that is no object is written as an empty one.
  EXPECT_EQ(dump(protect_settings(json::Value("x")).value()), R"({"nodes": {}})");
}

TEST(UnprotectValue, EveryPrefixedTextMustOpenWhateverItsName) {
  FakeProtection fake;
  ScopedDataProtectionOverride use(fake);
  // None of the three texts has a secret name: one is called name, one lies deep in a list, and
  // one is a node itself. The prefix alone obliges the walk to open them.
  const char* docs[] = {
      R"({"nodes": {"a": {"name": "dpapi:v1:bm90IGEgYmxvYg=="}}})",
      R"({"nodes": {"a": {"opts": [{"x": "keyring:v1:abc"}]}}})",
      R"({"nodes": {"a": "dpapi:v1:"}})",
  };
  for (const char* text : docs) {
    auto out = map_node_values(parse(text), unprotect_value);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().message, kMessage);
  }
  // The first entry has nothing to open, yet the failure in the second makes the whole call fail;
  // no partial list is returned.
  auto subs = unprotect_subscription_values(parse(R"([{"id": "1"}, {"deep": {"x": "keyring:v1:abc"}}])").as_array());
  ASSERT_FALSE(subs);
  EXPECT_EQ(subs.error().message, kMessage);
  // Texts without a prefix stay as they are, whatever their name.
  json::Value plain = parse(R"({"nodes": {"a": {"password": "plain", "n": 1}}})");
  // A plain password is accepted as it is, so a document that was never protected can be read the
  // same way.
  EXPECT_EQ(map_node_values(plain, unprotect_value).value(), *plain.get("nodes"));
}

TEST(ProtectSettings, TheFirstRefusedProtectionEndsIt) {
  FakeProtection fake;
  ScopedDataProtectionOverride use(fake);
  fake.refuse = true;
  // One document for each path that protects: a secret in a node and the address of a
  // subscription.
  for (const char* text : {R"({"nodes": {"a": {"password": "%s"}}})", R"({"subscriptions": [{"url": "%s"}]})"}) {
    std::string doc(text);
    // A fresh value cannot be in the cache, where a hit would return a text without asking the
    // refusing facility.
    doc.replace(doc.find("%s"), 2, fresh("p"));
    auto out = protect_settings(parse(doc));
    ASSERT_FALSE(out) << doc;
    // The facility's failure keeps its I/O code through the walk and does not turn into the
    // credentials refusal used when opening.
    EXPECT_EQ(out.error().code, ErrorCode::io_error);
  }
}

}  // namespace
}  // namespace tarvel::settings
