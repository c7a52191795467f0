/*
 * Checks the lookups by `id` and the address check against small settings documents parsed from
 * text. The read-only lookup and the one for editing run on the same document and ids, so they
 * must agree on the record and on when there is none.
 */
#include "desktop/import/subscription_lookup.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace tarvel::imports {
namespace {

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

TEST(SubscriptionLookup, IdsCompareAsJsonValues) {
  // The leading 7 is not an object and has no `id` either, yet a null `id` must find the record
  // named "no id", so such entries are passed over. Two records share the number 5, and the
  // earlier one wins.
  json::Value settings = parse(R"({"subscriptions": [7, {"name": "no id"}, {"id": "5", "name": "text"},
                                   {"id": 5, "name": "number"}, {"id": 5, "name": "second"}]})");
  struct Case {
    json::Value id;
    const char* name;  // null: none found
  };
  const Case cases[] = {{json::Value::u64(5), "number"}, {json::Value("5"), "text"}, {json::Value(), "no id"},
                        {json::Value("6"), nullptr}};
  for (const Case& c : cases) {
    const json::Value* found = find_subscription_by_id(settings, c.id);
    if (c.name == nullptr) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(find_subscription_entry(settings, c.id).error().message, kSubscriptionRemoved);
      continue;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->get("name")->as_string(), c.name);
    auto entry = find_subscription_entry(settings, c.id);
    ASSERT_TRUE(entry);
    // Compares pointers, not contents: both lookups must give the same element of `settings`.
    EXPECT_EQ(*entry, found) << "the record itself, for editing in place";
  }
  for (const char* other : {"{}", R"({"subscriptions": {}})", "[]"}) {
    EXPECT_EQ(find_subscription_by_id(parse(other), json::Value()), nullptr) << other;
  }
  EXPECT_EQ(settings.get("subscriptions")->as_array().size(), 5u) << "nothing is removed";
}

TEST(SubscriptionLookup, AnAddressBelongsToOneSubscription) {
  json::Value settings = parse(R"({"subscriptions": [{"id": "a", "url": "https://x/sub"}, {"url": "https://y/sub"},
                                   {"id": "c", "url": 5}]})");
  struct Case {
    const char* url;
    json::Value id;
    bool taken;
  };
  // Record "a" may keep its own address, while "b" and null are refused it. For the address of the
  // record without `id`, null is the owner and "a" is not. Another letter case or a trailing space
  // makes a different address, and the text "5" does not match the number 5.
  const Case cases[] = {
      {"https://x/sub", json::Value("a"), false},  {"https://x/sub", json::Value("b"), true},
      {"https://x/sub", json::Value(), true},      {"https://y/sub", json::Value(), false},
      {"https://y/sub", json::Value("a"), true},   {"https://X/sub", json::Value("b"), false},
      {"https://x/sub ", json::Value("b"), false}, {"5", json::Value("b"), false},
  };
  for (const Case& c : cases) {
    auto checked = ensure_subscription_url_unique(settings, c.url, c.id);
    EXPECT_EQ(!checked, c.taken) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().message, kSubscriptionUrlTaken);
    }
  }
  EXPECT_TRUE(ensure_subscription_url_unique(parse("{}"), "https://x/sub", json::Value()));
}

}  // namespace
}  // namespace tarvel::imports
