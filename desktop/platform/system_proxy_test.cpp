#include "desktop/platform/system_proxy.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto/test_support.h"
#include "desktop/platform/test_support.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"

namespace tarvel::platform {
namespace {

using crypto::testing::TempDir;
using crypto::testing::write_file_bytes;

using test::compact;
using test::parse;

constexpr const char* kBefore =
    R"({"ProxyEnable":[0,4],"ProxyServer":["corp.example:8080",1],"ProxyOverride":["%HOSTS%;<local>",2],"AutoConfigURL":null})";
constexpr const char* kApplied7890 =
    R"({"ProxyEnable":[1,4],"ProxyServer":["127.0.0.1:7890",1],"ProxyOverride":["<local>;localhost;127.*;[::1]",1],"AutoConfigURL":null})";

// The four values in memory. Each write may be scripted to fail after some of its members.
class FakeStore : public InternetSettingsStore {
 public:
  struct Failure {
    std::size_t members_first;  // members applied before the failure
    AppError error;
  };

  explicit FakeStore(std::string_view values) { set(values); }

  void set(std::string_view values) {
    json::Value parsed = parse(values);
    for (const json::Member& m : parsed.as_object()) apply(m);
  }

  std::expected<json::Value, AppError> read() override {
    ++reads;
    if (read_error) return std::unexpected(*read_error);
    json::Object out;
    for (std::string_view name : kProxyValueNames) {
      const json::Value* v = values_.find(name);
      out.push_back(std::string(name), v ? *v : json::Value());
    }
    return json::Value(std::move(out));
  }

  std::expected<void, AppError> write(const json::Value& values) override {
    writes.push_back(compact(values));
    if (on_write) on_write();
    std::optional<Failure> failure;
    if (!failures.empty()) {
      failure = failures.front();
      failures.pop_front();
    }
    std::size_t n = 0;
    for (const json::Member& m : values.as_object()) {
      if (failure && n++ == failure->members_first) return std::unexpected(failure->error);
      apply(m);
    }
    if (failure && failure->members_first >= values.as_object().size()) return std::unexpected(failure->error);
    return {};
  }

  std::string text() { return compact(read().value()); }

  int reads = 0;
  std::vector<std::string> writes;
  std::optional<AppError> read_error;
  std::deque<std::optional<Failure>> failures;  // one entry per coming write; none: succeeds
  std::function<void()> on_write;

 private:
  void apply(const json::Member& m) {
    if (m.value.is_null()) {
      values_.erase(m.key);
    } else {
      values_.set(m.key, m.value);
    }
  }
  json::Object values_;
};

const AppError kDenied = AppError::io(sys::IoError::os(13));
const AppError kBusy = AppError::io(sys::IoError::os(16));

struct SystemProxyTest : ::testing::Test {
  TempDir dir;
  settings::ScopedDataDirOverride data{dir.path() / "data" / "dir"};
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(kBefore);
  SystemProxy proxy{store};
  std::vector<std::string> events;
  std::vector<std::string> warnings;
  log::Sink previous_sink;

  void SetUp() override {
    settings::install_exception_hook(
        [this](std::string_view s, std::string_view r) { events.push_back(std::string(s) + " " + std::string(r)); });
    previous_sink = log::set_sink([this](const log::Record& r) {
      if (r.level == log::Level::Warning) warnings.push_back(r.target + " " + r.message);
    });
  }
  void TearDown() override {
    settings::install_exception_hook({});
    log::set_sink(previous_sink);
  }

  std::filesystem::path journal() const { return proxy_journal_path(); }
  std::string journal_text() const { return sys::read_whole_file(settings::sys_path(journal())).value(); }
  json::Value journal_value() const { return parse(journal_text()); }
};

TEST_F(SystemProxyTest, NoPortTouchesNothing) {
  ASSERT_TRUE(apply_system_proxy(proxy, std::nullopt));
  EXPECT_EQ(store->reads, 0);
  EXPECT_TRUE(store->writes.empty());
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(SystemProxyTest, AFreshApplyPutsTheJournalOnDiskBeforeTheRegistry) {
  store->set(R"({"ProxyOverride": ["内网;<local>", 2]})");
  bool journal_seen = false;
  store->on_write = [&] {
    journal_seen = std::filesystem::exists(journal());
    store->on_write = nullptr;
  };
  ASSERT_TRUE(apply_system_proxy(proxy, 7890));
  EXPECT_TRUE(journal_seen);
  EXPECT_EQ(proxy.applied_endpoint, "127.0.0.1:7890");
  EXPECT_EQ(store->text(), kApplied7890);
  EXPECT_EQ(journal_text(),
            R"({"before": {"ProxyEnable": [0, 4], "ProxyServer": ["corp.example:8080", 1], )"
            R"("ProxyOverride": ["\u5185\u7f51;<local>", 2], "AutoConfigURL": null}, )"
            R"("applied": {"ProxyEnable": [1, 4], "ProxyServer": ["127.0.0.1:7890", 1], )"
            R"("ProxyOverride": ["<local>;localhost;127.*;[::1]", 1], "AutoConfigURL": null}})");
  for (const auto& entry : std::filesystem::directory_iterator(journal().parent_path())) {
    EXPECT_EQ(entry.path().filename(), kProxyJournalName) << "no temporary file is left";
  }

  // The same port again: nothing is written.
  ASSERT_TRUE(apply_system_proxy(proxy, 7890));
  EXPECT_EQ(store->writes.size(), 1u);
  ASSERT_TRUE(restore_system_proxy(proxy));
  EXPECT_EQ(parse(store->text()), parse(R"({"ProxyEnable":[0,4],"ProxyServer":["corp.example:8080",1],"ProxyOverride":["内网;<local>",2],"AutoConfigURL":null})"));
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_EQ(proxy.applied_endpoint, "");
}

TEST_F(SystemProxyTest, AFailedApplyGivesBackWhatItWrote) {
  struct Case {
    std::size_t written_before_failure;
    bool restore_fails;
  };
  const Case cases[] = {{0, false}, {2, false}, {4, false}, {2, true}};
  for (const Case& c : cases) {
    store = std::make_shared<FakeStore>(kBefore);
    proxy = SystemProxy(store);
    store->failures = {FakeStore::Failure{c.written_before_failure, kDenied}};
    if (c.restore_fails) store->failures.push_back(FakeStore::Failure{0, kBusy});
    auto r = apply_system_proxy(proxy, 7890);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.restore_fails ? kBusy : kDenied) << c.written_before_failure;
    EXPECT_EQ(proxy.applied_endpoint, "");
    if (c.restore_fails) {
      EXPECT_TRUE(std::filesystem::exists(journal())) << "kept for the next restore";
      store->failures.clear();
      ASSERT_TRUE(restore_system_proxy(proxy));
    }
    EXPECT_EQ(store->text(), kBefore) << c.written_before_failure;
    EXPECT_FALSE(std::filesystem::exists(journal()));
  }
}

TEST_F(SystemProxyTest, APortChangeRecordsThePreviousServerAndWritesOnlyTheServer) {
  ASSERT_TRUE(apply_system_proxy(proxy, 7890));
  ASSERT_TRUE(apply_system_proxy(proxy, 7891));
  EXPECT_EQ(store->writes.back(), R"({"ProxyServer":["127.0.0.1:7891",1]})");
  EXPECT_EQ(proxy.applied_endpoint, "127.0.0.1:7891");
  json::Value j = journal_value();
  EXPECT_EQ(j.get("before")->as_object().size(), 4u);
  EXPECT_EQ(*j.get("before"), parse(kBefore));
  EXPECT_EQ(*j.get("previous_server"), parse(R"(["127.0.0.1:7890", 1])"));
  EXPECT_EQ(*j.get("applied")->get("ProxyServer"), parse(R"(["127.0.0.1:7891", 1])"));
  // A second change replaces previous_server where it stands.
  ASSERT_TRUE(apply_system_proxy(proxy, 7892));
  j = journal_value();
  ASSERT_EQ(j.as_object().size(), 3u);
  EXPECT_EQ(j.as_object()[2].key, "previous_server");
  EXPECT_EQ(j.as_object()[2].value, parse(R"(["127.0.0.1:7891", 1])"));
  EXPECT_EQ(check_system_proxy(proxy).value(), "127.0.0.1:7892");
  ASSERT_TRUE(restore_system_proxy(proxy));
  EXPECT_EQ(store->text(), kBefore);
}

TEST_F(SystemProxyTest, AFailedPortChangeRollsTheServerBackAndRestoreStillWorks) {
  struct Case {
    bool rollback_fails;
  };
  for (Case c : {Case{false}, Case{true}}) {
    store = std::make_shared<FakeStore>(kBefore);
    proxy = SystemProxy(store);
    std::filesystem::remove(journal());
    ASSERT_TRUE(apply_system_proxy(proxy, 7890));
    store->failures = {FakeStore::Failure{0, kDenied}};
    if (c.rollback_fails) store->failures.push_back(FakeStore::Failure{0, kBusy});
    auto r = apply_system_proxy(proxy, 7891);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.rollback_fails ? kBusy : kDenied);
    EXPECT_EQ(store->writes.back(), R"({"ProxyServer":["127.0.0.1:7890",1]})") << "the rollback";
    EXPECT_EQ(proxy.applied_endpoint, "127.0.0.1:7890");
    EXPECT_EQ(*journal_value().get("applied")->get("ProxyServer"), parse(R"(["127.0.0.1:7891", 1])"));
    // The registry still names the old server: previous_server lets the restore see it as ours.
    ASSERT_TRUE(restore_system_proxy(proxy));
    EXPECT_EQ(store->text(), kBefore);
  }
}

TEST_F(SystemProxyTest, APortChangeOverAJournalItCannotUseFails) {
  struct Case {
    const char* journal;
    settings::ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"[1]", settings::ErrorCode::internal_error, "invalid proxy journal"},
      {R"({"before": {}})", settings::ErrorCode::internal_error, "KeyError: 'applied'"},
      {R"({"before": {}, "applied": [1]})", settings::ErrorCode::internal_error, "KeyError: 'applied'"},
      {"{", settings::ErrorCode::invalid_json, nullptr},
  };
  for (const Case& c : cases) {
    store = std::make_shared<FakeStore>(kBefore);
    proxy = SystemProxy(store);
    std::filesystem::remove(journal());
    ASSERT_TRUE(apply_system_proxy(proxy, 7890));
    write_file_bytes(journal(), c.journal);
    auto r = apply_system_proxy(proxy, 7891);
    ASSERT_FALSE(r) << c.journal;
    EXPECT_EQ(r.error().code, c.code) << c.journal;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(store->writes.size(), 1u) << "the registry is not touched";
    EXPECT_EQ(proxy.applied_endpoint, "127.0.0.1:7890");
  }
}

TEST_F(SystemProxyTest, AJournalDeletedByHandMakesTheNextApplyFresh) {
  ASSERT_TRUE(apply_system_proxy(proxy, 7890));
  std::filesystem::remove(journal());
  ASSERT_TRUE(apply_system_proxy(proxy, 7891));
  EXPECT_EQ(*journal_value().get("before"), parse(kApplied7890));
  ASSERT_TRUE(restore_system_proxy(proxy));
  EXPECT_EQ(store->text(), kApplied7890) << "the proxy values found were the before values";
}

TEST_F(SystemProxyTest, CheckLogsEachChangeOnce) {
  SystemProxy idle(store);
  EXPECT_EQ(check_system_proxy(idle).value(), "");
  EXPECT_EQ(store->reads, 0);

  ASSERT_TRUE(apply_system_proxy(proxy, 7890));
  struct Step {
    const char* user_sets;  // null: the read fails
    const char* shown;
    const char* logged;  // null: nothing new
  };
  const Step steps[] = {
      {"{}", "127.0.0.1:7890", nullptr},
      {R"({"ProxyEnable": [0, 4]})", "", "proxy_disabled"},
      {R"({"ProxyEnable": null})", "", nullptr},
      {R"({"ProxyEnable": [1, 4], "ProxyServer": ["127.0.0.1:9999", 1]})", "", "endpoint_changed"},
      {R"({"ProxyServer": ["127.0.0.1:7890", 2]})", "", nullptr},
      {R"({"ProxyServer": ["127.0.0.1:7890", 1]})", "127.0.0.1:7890", nullptr},
      {R"({"ProxyEnable": [1, 11]})", "", "proxy_disabled"},
      {R"({"ProxyEnable": [1.0, 4]})", "", nullptr},
      {nullptr, nullptr, "registry_read"},
      {nullptr, nullptr, nullptr},
      {R"({"ProxyEnable": [1, 4]})", "127.0.0.1:7890", nullptr},
      {R"({"ProxyServer": null})", "", "endpoint_changed"},
  };
  std::vector<std::string> expected_events;
  for (const Step& s : steps) {
    store->read_error.reset();
    if (s.user_sets) {
      store->set(s.user_sets);
    } else {
      store->read_error = kDenied;
    }
    auto shown = check_system_proxy(proxy);
    if (s.shown) {
      ASSERT_TRUE(shown) << s.user_sets;
      EXPECT_EQ(*shown, s.shown) << s.user_sets;
    } else {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error(), kDenied);
    }
    if (s.logged) expected_events.push_back(std::string("system_proxy ") + s.logged);
    EXPECT_EQ(events, expected_events) << (s.user_sets ? s.user_sets : "read fails");
  }
  ASSERT_EQ(warnings.size(), expected_events.size());
  EXPECT_EQ(warnings[0], "tarvel_lib::platform::system_proxy 系统代理状态变化：proxy_disabled");
}

TEST_F(SystemProxyTest, RestoreGivesBackOnlyWhatStillHoldsTheAppliedValue) {
  struct Case {
    const char* user_sets;
    const char* after_restore;
    const char* written;  // null: nothing
  };
  const Case cases[] = {
      {"{}", kBefore, kBefore},
      {R"({"ProxyEnable": [0, 4], "AutoConfigURL": ["http://pac/p.pac", 1]})",
       R"({"ProxyEnable":[0,4],"ProxyServer":["corp.example:8080",1],"ProxyOverride":["%HOSTS%;<local>",2],"AutoConfigURL":["http://pac/p.pac",1]})",
       R"({"ProxyServer":["corp.example:8080",1],"ProxyOverride":["%HOSTS%;<local>",2]})"},
      // Another program's server: nothing at all is written.
      {R"({"ProxyServer": ["10.0.0.1:3128", 1], "ProxyOverride": null})",
       R"({"ProxyEnable":[1,4],"ProxyServer":["10.0.0.1:3128",1],"ProxyOverride":null,"AutoConfigURL":null})", nullptr},
      // The user put the old server back themselves: the rest still follows.
      {R"({"ProxyServer": ["corp.example:8080", 1]})", kBefore,
       R"({"ProxyEnable":[0,4],"ProxyOverride":["%HOSTS%;<local>",2],"AutoConfigURL":null})"},
      {R"({"ProxyServer": ["corp.example:8080", 1], "ProxyEnable": [0, 4], "ProxyOverride": ["%HOSTS%;<local>", 2]})",
       kBefore, R"({"AutoConfigURL":null})"},
  };
  for (const Case& c : cases) {
    store = std::make_shared<FakeStore>(kBefore);
    proxy = SystemProxy(store);
    ASSERT_TRUE(apply_system_proxy(proxy, 7890));
    store->set(c.user_sets);
    std::size_t writes = store->writes.size();
    ASSERT_TRUE(restore_system_proxy(proxy)) << c.user_sets;
    EXPECT_EQ(store->text(), c.after_restore) << c.user_sets;
    if (c.written) {
      ASSERT_EQ(store->writes.size(), writes + 1) << c.user_sets;
      EXPECT_EQ(store->writes.back(), c.written);
    } else {
      EXPECT_EQ(store->writes.size(), writes) << c.user_sets;
    }
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_EQ(proxy.applied_endpoint, "");
  }
}

TEST_F(SystemProxyTest, RestoreWithoutAJournalOrWithAnUnreadableRegistry) {
  proxy.applied_endpoint = "127.0.0.1:1";
  ASSERT_TRUE(restore_system_proxy(proxy));
  EXPECT_EQ(store->reads, 0);
  EXPECT_EQ(proxy.applied_endpoint, "127.0.0.1:1") << "a restore that found no journal leaves it";

  ASSERT_TRUE(apply_system_proxy(proxy, 7890));
  store->read_error = kDenied;
  auto r = restore_system_proxy(proxy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kDenied);
  EXPECT_TRUE(std::filesystem::exists(journal()));
  store->read_error.reset();

  // A journal that cannot be read as a file is an error and stays.
  std::filesystem::remove(journal());
  std::filesystem::create_directory(journal());
  r = restore_system_proxy(proxy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, settings::ErrorCode::io_error);
  EXPECT_TRUE(std::filesystem::is_directory(journal()));
}

TEST_F(SystemProxyTest, AJournalThatCannotBeReliedOnIsSetAside) {
  const char* journals[] = {
      "not json{",
      "[]",
      R"({"before": {"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null},
          "applied": {"ProxyEnable": [1, 4], "ProxyServer": ["127.0.0.1:7890", 1], "ProxyOverride": null}})",
      R"({"before": {"ProxyEnable": [0, 4.0], "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null},
          "applied": {"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null}})",
      R"({"before": {"ProxyEnable": [0, -4], "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null},
          "applied": {"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null}})",
      R"({"before": {"ProxyEnable": [0, 4, 1], "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null},
          "applied": {"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null}})",
      R"({"before": [], "applied": {"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null}})",
  };
  struct Server {
    const char* value;
    bool switched_off;
  };
  const Server servers[] = {{R"(["127.0.0.1:7890", 1])", true},  {R"([" localhost ", 1])", true},
                            {R"(["proxy.example:80", 1])", false}, {"null", false},
                            {R"([2130706433, 4])", false}};
  std::filesystem::create_directories(journal().parent_path());
  for (const char* text : journals) {
    for (const Server& s : servers) {
      store = std::make_shared<FakeStore>(R"({"ProxyEnable": [1, 4], "ProxyOverride": ["x", 1]})");
      store->set(std::string(R"({"ProxyServer": )") + s.value + "}");
      std::string found = store->text();
      proxy = SystemProxy(store);
      proxy.applied_endpoint = "127.0.0.1:7890";
      write_file_bytes(proxy_journal_path().parent_path() / kProxyJournalSetAsideName, "older");
      write_file_bytes(journal(), text);
      ASSERT_TRUE(restore_system_proxy(proxy)) << text;
      json::Value expected = parse(found);
      if (s.switched_off) expected.as_object().set("ProxyEnable", parse("[0, 4]"));
      EXPECT_EQ(parse(store->text()), expected) << text << " with " << s.value;
      EXPECT_EQ(store->writes.size(), s.switched_off ? 1u : 0u);
      EXPECT_FALSE(std::filesystem::exists(journal()));
      EXPECT_EQ(sys::read_whole_file(settings::sys_path(journal().parent_path() / kProxyJournalSetAsideName)).value(), text);
      EXPECT_EQ(proxy.applied_endpoint, "");
    }
  }
}

TEST(SystemProxyJournal, LoopbackHosts) {
  struct Case {
    const char* server;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:7890", true},   {" 127.0.0.1:7890\u3000", true}, {"127.255.255.255", true},
      {"127.0.0.1:+80", true},    {"127.0.0.1:0065535", true},   {"localhost", true},
      {"LocalHost:8080", true},   {"[::1]", true},               {"[::1]:7890", true},
      {"127.0.0.1:65536", false}, {"127.0.0.1:", false},         {"127.0.0.1:-1", false},
      {"127.0.0.01:80", false},   {"127.1:80", false},           {"127.0.0.1.5", false},
      {"256.0.0.1", false},       {"10.0.0.1:80", false},        {"::1", false},
      {"http=127.0.0.1:8080", false}, {"localhost:abc", false},  {"", false},
      {"127.0.0.1:80:90", false}, {"1127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_loopback_host(c.server), c.loopback) << c.server;
}

}  // namespace
}  // namespace tarvel::platform
