#include "desktop/import/subscription_change.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::imports {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  if (!v) ADD_FAILURE() << "bad fixture: " << text;
  return v ? *v : json::Value();
}

std::string text_of(const json::Value& v) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(v, options);
}

const json::Value& subscription(const json::Value& settings, std::size_t i) {
  return settings.get("subscriptions")->as_array()[i];
}

constexpr std::string_view kUrl = "https://Sub.Example.com/s";

TEST(ApplySubscriptionChange, TheNameSaysSomethingOrFallsBack) {
  struct Case {
    const char* name;
    const char* provider_info;
    const char* stored;
  } cases[] = {
      {"  Mine  ", "null", R"("Mine")"},
      {"\u3000Mine\u2029\u0085", R"({"name":"P"})", R"("Mine")"},
      {"\x1fMine", "null", R"("\u001fMine")"},
      {"None", R"({"name":3})", "3"},
      {" None ", R"({"name":[0]})", "[0]"},
      {"sub.example.com", R"({"name":"P"})", R"("P")"},
      {"Sub.Example.com", R"({"name":"P"})", R"("Sub.Example.com")"},
      {"   ", "null", R"("sub.example.com")"},
      {"", R"({"name":""})", R"("sub.example.com")"},
      {"", R"({"name":0})", R"("sub.example.com")"},
      {"", R"(["name"])", R"("sub.example.com")"},
      {"none", R"({"name":"P"})", R"("none")"},
  };
  json::Value settings = parse(R"({"nodes":{},"routes":[]})");
  for (const Case& c : cases) {
    json::Value download = json::Object{{"nodes", parse(R"({"A":{}})")}, {"provider_info", parse(c.provider_info)}};
    auto changed = apply_subscription_change(settings, kUrl, c.name, download, std::nullopt);
    ASSERT_TRUE(changed) << c.name << ": " << changed.error().message;
    EXPECT_EQ(text_of(*subscription(*changed, 0).get("name")), c.stored) << c.name;
  }
}

TEST(ApplySubscriptionChange, MergesAndStoresTheUsageOfTheDownload) {
  json::Value settings = parse(R"({"nodes":{"X":{}},"routes":[],"subscriptions":[{"id":"s","name":"Old","url":"https://Sub.Example.com/s",
    "nodes":{"X":"X"},"usage":{"total":1},"pending":true}]})");
  json::Value download = parse(R"({"nodes":{"A":{"type":"ss"}},"skipped":2,"usage":{"total":9,"used":1},"provider_info":null})");
  auto changed = apply_subscription_change(settings, kUrl, "Old", download, std::nullopt);
  ASSERT_TRUE(changed);
  json::Value record = subscription(*changed, 0);
  ASSERT_TRUE(record.get("updated"));
  record.as_object().set("updated", "t");
  EXPECT_EQ(text_of(record),
            R"({"id":"s","name":"Old","url":"https://Sub.Example.com/s","nodes":{"A":"A"},"retained_nodes":[],)"
            R"("updated":"t","count":1,"stale":0,"skipped":2,"usage":{"total":9,"used":1}})");
  EXPECT_EQ(text_of(*changed->get("nodes")), R"({"A":{"type":"ss"}})");

  // A download without usage figures empties them; a new address is a new record.
  download.as_object().erase("usage");
  auto added = apply_subscription_change(settings, "http://other/", "", download, std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->get("subscriptions")->as_array().size(), 2u);
  const json::Value& fresh = subscription(*added, 1);
  EXPECT_TRUE(fresh.get("usage") != nullptr && fresh.get("usage")->is_null());
  EXPECT_EQ(text_of(*fresh.get("name")), R"("other")");
  EXPECT_EQ(text_of(*added->get("nodes")), R"({"X":{},"A":{"type":"ss"}})");
}

TEST(ApplySubscriptionChange, AnEditMovesTheRecordToTheNewAddress) {
  json::Value settings = parse(R"({"nodes":{},"routes":[],"subscriptions":[{"id":"a","url":"http://a/"},
    {"id":"b","name":"B","url":"http://b/"},{"id":"c","url":"http://c/"}]})");
  json::Value download = parse(R"({"nodes":{"N":{}}})");
  struct Case {
    const char* url;
    json::Value id;
    const char* refusal;  // null: passes
  } cases[] = {
      {"http://a/", json::Value("b"), "该订阅地址已添加。"},
      {"http://new/", json::Value::u64(5), "订阅已移除。"},
      {"http://new/", json::Value(), "订阅已移除。"},
      {"http://b/", json::Value("b"), nullptr},
      {"http://new/", json::Value("b"), nullptr},
      {"ftp://new/", json::Value("b"), "请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。"},
  };
  for (const Case& c : cases) {
    auto changed = apply_subscription_change(settings, c.url, "B", download, c.id);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(changed) << c.url;
      EXPECT_EQ(changed.error().code, settings::ErrorCode::action_refused);
      EXPECT_EQ(changed.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(changed) << c.url << ": " << changed.error().message;
    const json::Array& list = changed->get("subscriptions")->as_array();
    ASSERT_EQ(list.size(), 3u) << "the record keeps its place; nothing is added";
    EXPECT_EQ(text_of(*list[1].get("id")) + text_of(*list[1].get("url")), std::string(R"("b")") + "\"" + c.url + "\"");
    EXPECT_EQ(text_of(*list[1].get("nodes")), R"({"N":"N"})");
    EXPECT_EQ(text_of(list[0]) + text_of(list[2]), R"({"id":"a","url":"http://a/"}{"id":"c","url":"http://c/"})");
  }
}

}  // namespace
}  // namespace tarvel::imports
