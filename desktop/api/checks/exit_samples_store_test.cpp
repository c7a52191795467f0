#include "desktop/api/checks/exit_samples_store.h"

#include <gtest/gtest.h>

#include "common/crypto/test_support.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

// One api with its settings under a temporary data directory. Member order matters: the directory
// must exist before the override takes its path, and on destruction the api is released first,
// while both still stand.
struct Store {
  crypto::testing::TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  std::shared_ptr<DesktopApi> api;

  explicit Store(std::string_view settings) {
    api = desktop_api_on_stand_ins(parse(settings), std::make_shared<StandIns>(parse("{}")));
  }
  // Rises by one with a commit, which tells a save from a call that wrote nothing.
  std::uint64_t revision() { return api->config_revision.load(); }
  // The node must exist in the settings, as the looked-up pointers are dereferenced unchecked.
  std::string node(const char* name) { return dump(*api->current_settings()->get("nodes")->get(name)); }
};

// The text must hold a JSON object.
json::Object object(std::string_view text) { return parse(text).as_object(); }

TEST(StoreExitSamples, EachVerdictWritesItsBookkeeping) {
  // The expected texts pin the member order too. In the second case `exit_sample_incomplete` turns
  // false in place, `sampled_exit_ip` is appended as the fifth member, and removing the first
  // member, `exit_ip_changed`, moves it to the front.
  struct Case {
    const char* name;
    const char* bookkeeping;  // the node's `_tarvel` as stored, or "" for none
    const char* record;
    const char* written;      // the node as saved
  } cases[] = {
      {"stable, first exit", "", R"({"ips": ["8.8.4.4"], "successes": 3, "status": "stable"})",
       R"({"type": "socks5", "port": 1, "_tarvel": {"sampled_exit_ip": "8.8.4.4"}})"},
      {"stable after changed: the new exit takes the removed flag's place",
       R"({"exit_ip_changed": true, "stable_ip": "x", "exit_sample_incomplete": true, "measured_latency": 9})",
       R"({"ips": ["8.8.4.4"], "successes": 3, "status": "stable"})",
       R"({"type": "socks5", "port": 1, "_tarvel": {"sampled_exit_ip": "8.8.4.4", "stable_ip": "x", "exit_sample_incomplete": false, "measured_latency": 9}})"},
      {"changed: its flag takes the removed exit's place", R"({"sampled_exit_ip": "1.1.1.1", "stable_ip": "x", "measured_latency": 9})",
       R"({"ips": ["8.8.4.4"], "successes": 3, "status": "changed"})",
       R"({"type": "socks5", "port": 1, "_tarvel": {"exit_ip_changed": true, "stable_ip": "x", "measured_latency": 9}})"},
      {"incomplete only marks itself", R"({"sampled_exit_ip": "1.1.1.1", "exit_ip_changed": false})",
       R"({"ips": ["8.8.4.4"], "successes": 2, "status": "incomplete"})",
       R"({"type": "socks5", "port": 1, "_tarvel": {"sampled_exit_ip": "1.1.1.1", "exit_ip_changed": false, "exit_sample_incomplete": true}})"},
  };
  for (const Case& c : cases) {
    std::string stored = c.bookkeeping[0] == '\0' ? "" : std::string(R"(, "_tarvel": )") + c.bookkeeping;
    std::string node = R"({"type": "socks5", "port": 1)" + stored + "}";
    Store store(R"({"nodes": {"a": )" + node + R"(}, "routes": []})");
    std::uint64_t before = store.revision();
    // The job's node carries no `_tarvel`, yet it matches the stored one, since the comparison
    // leaves that member out.
    auto saved = store_exit_samples(*store.api, "", object(R"({"a": {"type": "socks5", "port": 1}})"),
                                    object(std::string(R"({"a": )") + c.record + "}"));
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
    EXPECT_EQ(store.node("a"), c.written) << c.name;
    // One commit per save, even in the second case, where both the incomplete flag and the exit
    // change.
    EXPECT_EQ(store.revision(), before + 1) << c.name;
  }
}

// Three ways to end without a write: the new exit equals the stored one, the status is not a
// verdict, or the port is 1 in the sampled node and 2 in the settings.
TEST(StoreExitSamples, CommitsNothingWhenNoBookkeepingChanges) {
  struct Case {
    const char* name;
    const char* settings_node;
    const char* job_node;
    const char* record;
  } cases[] = {
      {"the same exit again", R"({"port": 1, "_tarvel": {"sampled_exit_ip": "8.8.4.4", "exit_sample_incomplete": false}})",
       R"({"port": 1})", R"({"ips": ["8.8.4.4"], "successes": 3, "status": "stable"})"},
      {"a pending record", R"({"port": 1})", R"({"port": 1})", R"({"ips": [], "successes": 0, "status": "pending"})"},
      {"edited during the job", R"({"port": 2})", R"({"port": 1})", R"({"ips": ["8.8.4.4"], "successes": 3, "status": "stable"})"},
  };
  for (const Case& c : cases) {
    Store store(std::string(R"({"nodes": {"a": )") + c.settings_node + R"(}, "routes": []})");
    std::uint64_t before = store.revision();
    auto saved = store_exit_samples(*store.api, "", object(std::string(R"({"a": )") + c.job_node + "}"),
                                    object(std::string(R"({"a": )") + c.record + "}"));
    // Having nothing to save still counts as success.
    EXPECT_TRUE(saved) << c.name;
    EXPECT_EQ(store.revision(), before) << c.name;
    EXPECT_EQ(store.node("a"), c.settings_node) << c.name;
  }
}

// The string under b's `_tarvel` cannot take members, so the call fails. Node a has a valid stable
// record that would be saved on its own, which shows that the save is all or nothing.
TEST(StoreExitSamples, AForeignBookkeepingFailsTheWholeSave) {
  Store store(R"({"nodes": {"a": {"port": 1}, "b": {"port": 2, "_tarvel": "mine"}}, "routes": []})");
  std::uint64_t before = store.revision();
  auto saved = store_exit_samples(*store.api, "", object(R"({"a": {"port": 1}, "b": {"port": 2}})"),
                                  object(R"({"a": {"ips": ["8.8.4.4"], "successes": 3, "status": "stable"},
                                             "b": {"ips": ["8.8.4.4"], "successes": 3, "status": "stable"}})"));
  EXPECT_FALSE(saved);
  EXPECT_EQ(store.revision(), before);
  // Whatever was written for a went into the discarded copy, so the live node has gained no
  // `_tarvel`.
  EXPECT_EQ(store.node("a"), R"({"port": 1})");
}

}  // namespace
}  // namespace tarvel::api
