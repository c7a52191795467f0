#include "desktop/core/final_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/json/reader.h"
#include "desktop/core/engine.h"
#include "desktop/core/run_files.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

struct NoStore : platform::InternetSettingsStore {
  std::expected<json::Value, AppError> read() override { return json::Value(); }
  std::expected<void, AppError> write(const json::Value&) override { return {}; }
};

class FinalConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app() / "assets");
    for (const char* set : {"geosite-cn", "geoip-cn", "geosite-google"}) {
      std::ofstream(app() / "assets" / (std::string(set) + ".mrs")) << set << "\n";
    }
    auto folder = make_run_folder(engine_);
    ASSERT_TRUE(folder);
    run_ = *folder;
    engine_.set_endpoint(ControllerEndpoint{"sec", std::uint16_t{9097}});
  }
  fs::path app() const { return fs::path(dir_.path()) / "app"; }

  std::expected<json::Value, AppError> build(std::string_view settings, std::string_view config) {
    json::Value c = parse(config);
    auto built = build_core_config(engine_, parse(settings), c);
    if (!built) return std::unexpected(built.error());
    return c;
  }

  testing::TempDir dir_;
  settings::ScopedDataDirOverride data_{fs::path(dir_.path()) / "home"};
  settings::ScopedAppDirOverride app_dir_{app()};
  CoreEngine engine_{std::make_shared<NoStore>()};
  fs::path run_;
};

TEST_F(FinalConfig, ControllerProfileOutletAndOrdinaryProvider) {
  auto config = build(R"({"system_proxy_route": "R2", "routes": [{"name": "R1"}, {"name": "R2", "mode": "前置+VPN"}]})",
                      R"({"secret": "old", "proxies": [
                            {"name": "a", "server": "1.2.3.4"},
                            {"name": "tarvel-ordinary", "server": "o.example", "type": "socks5"},
                            {"name": "tarvel-ordinary", "server": "9.9.9.9"}],
                          "proxy-providers": {"old": {}},
                          "profile": {"store-selected": true, "other": 1},
                          "proxy-groups": [
                            {"name": "tarvel-dns", "proxies": ["n", "tarvel-2-entry", "tarvel-2-entry"]},
                            {"name": "tarvel-selected-route"},
                            {"name": "other", "proxies": ["n"]}]})");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, parse(R"({"secret": "sec", "proxies": [
                            {"name": "a", "server": "1.2.3.4"},
                            {"name": "tarvel-ordinary", "server": "9.9.9.9"}],
                          "proxy-providers": {"ordinary": {"type": "file", "path": "./ordinary.yaml",
                              "payload": [{"name": "ordinary-node", "server": "o.example", "type": "socks5"}]}},
                          "profile": {"store-selected": false},
                          "proxy-groups": [
                            {"name": "tarvel-dns", "proxies": ["tarvel-2-entry", "n"]},
                            {"name": "tarvel-selected-route", "proxies": ["tarvel-2-entry"]},
                            {"name": "other", "proxies": ["n"]},
                            {"name": "tarvel-ordinary", "type": "select", "use": ["ordinary"]}],
                          "external-controller": "127.0.0.1:9097"})"));
  std::ifstream yaml(run_ / "ordinary.yaml");
  std::string text((std::istreambuf_iterator<char>(yaml)), {});
  EXPECT_EQ(text, "proxies:\n- name: ordinary-node\n  server: o.example\n  type: socks5\n");
  EXPECT_EQ(fs::status(run_ / "ordinary.yaml").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // No matching route: the first route's outlet; no routes: tarvel-1-exit. Without
  // proxy-groups an ordinary node adds them last.
  auto first = build(R"({"system_proxy_route": "none", "routes": [{"name": "A", "mode": "自定义链路",
                          "chain": ["x"], "pools": ["G"]}]})",
                     R"({"proxy-groups": [{"name": "tarvel-selected-route", "proxies": 5}]})");
  EXPECT_EQ(*first->get("proxy-groups"), parse(R"([{"name": "tarvel-selected-route", "proxies": ["tarvel-1-pick"]}])"));
  auto bare = build("{}", R"({"proxies": [{"name": "tarvel-ordinary"}], "proxy-groups": 1, "x": 2})");
  EXPECT_EQ(*bare->get("proxy-groups"), json::Value(1));
  auto added = build("{}", R"({"proxies": [{"name": "tarvel-ordinary"}], "x": 2})");
  const json::Object& members = added->as_object();
  EXPECT_EQ(members[members.size() - 4].key, "proxy-groups");  // before controller, secret, profile
}

TEST_F(FinalConfig, RuleSetsAreCopiedOnceAndAMissingOneFailsFirst) {
  std::ofstream(run_ / "geoip-cn.mrs") << "kept\n";
  auto config = build("{}", R"({"rule-providers": {"geosite-cn": {}, "geoip-cn": {}}})");
  ASSERT_TRUE(config);
  EXPECT_TRUE(fs::exists(run_ / "geosite-cn.mrs"));
  std::ifstream kept(run_ / "geoip-cn.mrs");
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "kept");
  EXPECT_FALSE(fs::exists(run_ / "geosite-google.mrs"));

  fs::remove(app() / "assets" / "geosite-google.mrs");
  json::Value missing = parse(R"({"rule-providers": {"geosite-google": {}}, "secret": "x"})");
  auto failed = build_core_config(engine_, json::Value(), missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, settings::ErrorCode::not_found);
  EXPECT_EQ(missing, parse(R"({"rule-providers": {"geosite-google": {}}, "secret": "x"})"));
}

TEST_F(FinalConfig, LocalHostsArePinned) {
  struct Case {
    const char* config;
    const char* hosts;  // null: no member added
  } cases[] = {
      {R"({"proxies": [{"name": "e", "server": "localhost"}, {"name": "f", "server": "127.0.0.1"},
                       {"name": "g", "server": "localhost", "dialer-proxy": "e"}]})",
       R"({"localhost": "127.0.0.1"})"},
      {R"({"proxies": [{"name": "f", "server": "127.0.0.1"}, {"name": "h", "server": "example.org"}]})", nullptr},
      {R"({"proxies": [{"name": "e", "server": "localhost"}],
           "dns": {"proxy-server-nameserver-policy": {"localhost": ["x"]}}})", nullptr},
      {R"({"proxies": [{"name": "e", "server": "LocalHost."}],
           "dns": {"proxy-server-nameserver-policy": {"localhost": ["x"]}}})", nullptr},
      {R"({"proxies": [{"name": "e", "server": "no-such-name.invalid.local"}]})", "{}"},
      {R"({"proxies": [{"name": "e", "server": "localhost"}], "hosts": "keep"})", R"("keep")"},
      {R"({"proxies": [{"name": "e", "server": "localhost"}], "hosts": {"a": "1.1.1.1", "localhost": "x"}})",
       R"({"a": "1.1.1.1", "localhost": "127.0.0.1"})"},
      // One label with a trailing dot: not a candidate with TUN off; with TUN on it is one
      // (the resolver knows no "localhost." here, so the member stays empty).
      {R"({"proxies": [{"name": "e", "server": "localhost."}]})", nullptr},
      {R"({"tun": {"enable": "false"}, "proxies": [{"name": "e", "server": "localhost."}]})", "{}"},
      {R"({"tun": {"enable": 1}, "proxies": [{"name": "e", "server": "LOCALHOST"}, {"name": "f", "server": "LOCALHOST"}]})",
       R"({"LOCALHOST": "127.0.0.1"})"},
  };
  for (const auto& c : cases) {
    auto config = build("{}", c.config);
    ASSERT_TRUE(config) << c.config;
    const json::Value* hosts = config->get("hosts");
    if (c.hosts == nullptr) {
      EXPECT_EQ(hosts, nullptr) << c.config;
    } else {
      ASSERT_NE(hosts, nullptr) << c.config;
      EXPECT_EQ(*hosts, parse(c.hosts)) << c.config;
    }
  }
}

TEST(FakeIpRanges, EdgesOfBothNetworks) {
  struct Case {
    const char* address;
    bool inside;
  } cases[] = {{"198.18.0.0", true},  {"198.19.255.255", true}, {"198.17.255.255", false}, {"198.20.0.0", false},
               {"fc00::", true},      {"fc00:3fff:ffff::1", true}, {"fc00:4000::", false},  {"::ffff:198.18.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(fake_ip_ranges().contains(*text::parse_ip_address(c.address)), c.inside) << c.address;
}

TEST_F(FinalConfig, ErrorsOfTheRunFolderShapeAndController) {
  json::Value text("not an object");
  EXPECT_EQ(build_core_config(engine_, json::Value(), text).error(), AppError::internal("配置格式无效。"));
  engine_.set_endpoint(std::nullopt);
  json::Value config = parse("{}");
  EXPECT_EQ(build_core_config(engine_, json::Value(), config).error(), AppError::internal("内核控制接口不存在。"));
  struct NoCalls : settings::ServiceSessionCalls {
    std::expected<json::Value, AppError> session_request(std::string_view, const json::Object&) override {
      return json::Value();
    }
  };
  engine_.set_endpoint(ControllerEndpoint{"", ControllerEndpoint::Session(std::make_shared<NoCalls>())});
  EXPECT_EQ(build_core_config(engine_, json::Value(), config).error(),
            AppError::internal("TUN 服务内核不使用本地控制接口。"));
  engine_.set_run_dir(std::nullopt);
  EXPECT_EQ(build_core_config(engine_, json::Value(), config).error(), AppError::internal("内核运行目录不存在。"));
  EXPECT_EQ(write_ordinary_provider(engine_, json::Value()).error(), AppError::internal("内核运行目录不存在。"));
}

TEST_F(FinalConfig, RunFoldersAndTheOrdinaryFile) {
  EXPECT_EQ(run_.parent_path(), settings::run_dir());
  std::string name = run_.filename().string();
  ASSERT_EQ(name.size(), 10u);
  EXPECT_TRUE(name.starts_with("run-"));
  for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ(fs::status(run_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(run_.parent_path()).permissions(), fs::perms::owner_all);

  ASSERT_TRUE(write_ordinary_provider(engine_, parse(R"({"name": "ordinary-node", "password": "p1"})")));
  ASSERT_TRUE(write_ordinary_provider(engine_, parse(R"({"name": "ordinary-node", "password": "p2"})")));
  std::ifstream yaml(run_ / "ordinary.yaml");
  std::string text((std::istreambuf_iterator<char>(yaml)), {});
  EXPECT_EQ(text, "proxies:\n- name: ordinary-node\n  password: p2\n");
  // The replacement leaves no temporary file beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(run_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"ordinary.yaml"});
  EXPECT_EQ(fs::status(run_ / "ordinary.yaml").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FinalConfig, TheOrdinaryFileIsWrittenThroughOrdinaryTmp) {
  auto read = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // A leftover of an earlier failure, longer than the new text and readable by others, is
  // emptied and used again.
  std::ofstream(run_ / "ordinary.tmp") << std::string(200, 'x');
  fs::permissions(run_ / "ordinary.tmp", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(write_ordinary_provider(engine_, parse(R"({"name": "ordinary-node", "password": "p1"})")));
  EXPECT_EQ(read(run_ / "ordinary.yaml"), "proxies:\n- name: ordinary-node\n  password: p1\n");
  EXPECT_EQ(fs::status(run_ / "ordinary.yaml").permissions(), owner_only);
  EXPECT_FALSE(fs::exists(run_ / "ordinary.tmp"));

  // A move that fails leaves the whole new text in ordinary.tmp and the target as it was.
  fs::remove(run_ / "ordinary.yaml");
  fs::create_directories(run_ / "ordinary.yaml" / "held");
  auto failed = write_ordinary_provider(engine_, parse(R"({"name": "ordinary-node", "password": "p2"})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, settings::ErrorCode::io_error) << failed.error().message;
  EXPECT_TRUE(fs::is_directory(run_ / "ordinary.yaml" / "held"));
  EXPECT_EQ(read(run_ / "ordinary.tmp"), "proxies:\n- name: ordinary-node\n  password: p2\n");
  EXPECT_EQ(fs::status(run_ / "ordinary.tmp").permissions(), owner_only);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(run_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ordinary.tmp", "ordinary.yaml"}));
}

}  // namespace
}  // namespace tarvel::core
