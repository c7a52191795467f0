/*
 * Drives `update_subscription` through the import services against settings with two
 * subscriptions, each with a held-back update. The tests check what a commit changes in the
 * settings, the revision and the held-back map, and that a failure changes none of them. Every
 * case builds its own harness, so no state carries over.
 */
#include "desktop/api/import/subscription_update.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/crypto/test_support.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/committing_api_test_support.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

constexpr std::string_view kTwoSubscriptions = R"({"nodes": {"L": {"port": 1}}, "routes": [], "subscriptions": [
    {"id": "s1", "name": "One", "url": "https://one.example/s"},
    {"id": "s2", "name": "Two", "url": "https://two.example/s"}]})";

// The program's own import services over the real commit; s1 and s2 have held-back updates.
struct Harness : testing::CommittingApi {
  Harness() : CommittingApi(kTwoSubscriptions, "{}", {"import_services"}) {
    // The map is read and written under its own mutex here as well as in `pending`.
    std::lock_guard lock(api->pending_updates_mutex);
    api->pending_subscription_updates.set("s1", parse(R"({"nodes": {"held": {"port": 9}}})"));
    api->pending_subscription_updates.set("s2", parse(R"({"nodes": {"held": {"port": 9}}})"));
  }
  imports::ImportServices& services() { return *api->environment().import_services; }
  std::string pending() {
    std::lock_guard lock(api->pending_updates_mutex);
    std::string keys;
    // Each key is followed by a space, so two entries read "s1 s2 " and a single one "s2 ".
    for (const auto& member : api->pending_subscription_updates) keys += member.key + " ";
    return keys;
  }
};

TEST(UpdateSubscription, ACommitDropsOnlyThatSubscriptionsHeldBackUpdate) {
  Harness harness;
  std::uint64_t revision = harness.api->config_revision.load();
  auto done = harness.services().update_subscription(
      "https://one.example/s", "", parse(R"({"nodes": {"N": {"port": 2}}, "skipped": 0, "usage": {"total": 3}})"),
      std::nullopt);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(harness.pending(), "s2 ");
  // Compared with greater-than, since the test does not fix how many times one update raises the
  // revision.
  EXPECT_GT(harness.api->config_revision.load(), revision);
  auto settings = harness.api->current_settings();
  // The node L, which belongs to no subscription, survives the merge beside the downloaded N.
  EXPECT_EQ(dump(*settings->get("nodes")), R"({"L": {"port": 1}, "N": {"port": 2}})");
  const json::Value& record = settings->get("subscriptions")->as_array()[0];
  // The name passed in was empty, so the stored "One" gives way to the address's host.
  EXPECT_EQ(dump(*record.get("name")), R"("one.example")");
  EXPECT_EQ(dump(*record.get("usage")), R"({"total": 3})");
  std::lock_guard lock(harness.api->status_message_mutex);
  EXPECT_EQ(harness.api->status_message, "订阅已更新");
}

// An edit moves the record to the new address in place; the held-back update of the
// record that now has the address is the one dropped.
TEST(UpdateSubscription, AnEditTakesTheNewAddressInPlace) {
  Harness harness;
  // With an id given, the record is found by "s2" although its stored address differs from the new
  // one.
  auto done = harness.services().update_subscription("https://moved.example/s", "Moved",
                                                     parse(R"({"nodes": {"N": {"port": 2}}})"), json::Value("s2"));
  ASSERT_TRUE(done) << done.error().message;
  const json::Array& list = harness.api->current_settings()->get("subscriptions")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(dump(*list[1].get("id")), R"("s2")");
  EXPECT_EQ(dump(*list[1].get("url")), R"("https://moved.example/s")");
  EXPECT_EQ(dump(*list[1].get("name")), R"("Moved")");
  // The id is looked up by the new address in the merged settings, which gives s2, so the entry of
  // s1 stays.
  EXPECT_EQ(harness.pending(), "s1 ");
}

TEST(UpdateSubscription, AFailureKeepsTheSettingsAndTheHeldBackUpdates) {
  struct Case {
    std::string url;
    std::string download;
    std::optional<json::Value> id;
    std::string error;
  };
  // In turn: a download without nodes, a scheme that is not HTTP or HTTPS, s1 moving to the
  // address s2 already has, and an id, the number 1, that matches no record.
  const Case cases[] = {
      {"https://one.example/s", R"({"nodes": {}})", std::nullopt, "订阅未返回有效节点。"},
      {"ftp://one.example/s", R"({"nodes": {"N": {"port": 2}}})", std::nullopt,
       "请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。"},
      {"https://two.example/s", R"({"nodes": {"N": {"port": 2}}})", json::Value("s1"), "该订阅地址已添加。"},
      {"https://new.example/s", R"({"nodes": {"N": {"port": 2}}})", json::Value(1), "订阅已移除。"},
  };
  for (const Case& c : cases) {
    Harness harness;
    auto before = harness.api->current_settings();
    std::uint64_t revision = harness.api->config_revision.load();
    auto done = harness.services().update_subscription(c.url, "", parse(c.download), c.id);
    ASSERT_FALSE(done) << c.url;
    EXPECT_EQ(done.error().message, c.error);
    // Compares the shared pointers, so even a commit of equal content would fail here: the very
    // same settings object must still be current.
    EXPECT_EQ(harness.api->current_settings(), before) << c.error;
    EXPECT_EQ(harness.api->config_revision.load(), revision) << c.error;
    // Both entries must remain, including that of the subscription the failed update was aimed at.
    EXPECT_EQ(harness.pending(), "s1 s2 ") << c.error;
  }
}

}  // namespace
}  // namespace tarvel::api
