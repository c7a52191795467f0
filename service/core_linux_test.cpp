#include "service/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/test_support.h"
#include "service/worker.h"

namespace service {
namespace {

namespace fs = std::filesystem;

using testing::slurp;
using Folder = testing::TempFolder;

TEST(CoreLog, AppendRotatesPastOneMebibyteAndTruncateStartsEmpty) {
  Folder f("core");
  const std::string big(2 * 1024 * 1024, 'a');
  std::ofstream(f.path / "guard.log") << big;
  auto fd = openCoreLog(f.path.string(), "guard", true);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(*fd, "new\n", 4), 4);
  ::close(*fd);
  EXPECT_EQ(slurp(f.path / "guard.prev.log"), big);
  EXPECT_EQ(slurp(f.path / "guard.log"), "new\n");
  fd = openCoreLog(f.path.string(), "guard", true);  // small: appended to
  ASSERT_EQ(::write(*fd, "more\n", 5), 5);
  ::close(*fd);
  EXPECT_EQ(slurp(f.path / "guard.log"), "new\nmore\n");

  std::ofstream(f.path / "core.log") << "old run";
  fd = openCoreLog(f.path.string(), "core", false);
  ::close(*fd);
  EXPECT_EQ(slurp(f.path / "core.log"), "");
  struct stat st{};
  ASSERT_EQ(::stat((f.path / "core.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RuleSets, MissingOnesAreCopiedExistingOnesKept) {
  Folder f("core");
  fs::create_directories(f.path / "assets");
  fs::create_directories(f.path / "run");
  for (const char* set : {"geosite-cn", "geosite-google", "geoip-cn"}) {
    std::ofstream(f.path / "assets" / (std::string(set) + ".mrs")) << set;
  }
  std::ofstream(f.path / "run" / "geoip-cn.mrs") << "kept";
  resources res{"", (f.path / "assets").string(), f.path.string(), nullptr};
  ASSERT_TRUE(copyProviders(res, (f.path / "run").string()));
  EXPECT_EQ(slurp(f.path / "run" / "geoip-cn.mrs"), "kept");
  EXPECT_EQ(slurp(f.path / "run" / "geosite-cn.mrs"), "geosite-cn");
  EXPECT_EQ(slurp(f.path / "run" / "geosite-google.mrs"), "geosite-google");

  fs::remove(f.path / "assets" / "geosite-cn.mrs");
  fs::create_directories(f.path / "run2");
  EXPECT_FALSE(copyProviders(res, (f.path / "run2").string()));
}

TEST(NodeHosts, LocalNamesArePinnedFakeAddressesNever) {
  struct Case {
    const char* address;
    bool fake;
  } cases[] = {{"198.18.0.1", true},  {"198.19.255.255", true}, {"198.20.0.1", false}, {"fc00::1", true},
               {"fc00:3fff::1", true}, {"fc00:4000::1", false},  {"::ffff:198.18.3.4", true}, {"10.0.0.1", false}};
  for (const Case& c : cases) EXPECT_EQ(inFakeRange(c.address), c.fake) << c.address;

  auto node = [](const char* server, bool dialer) {
    tarvel::json::Object o{{"server", server}};
    if (dialer) o.set("dialer-proxy", "x");
    return o;
  };
  // "localhost" resolves everywhere; names with dots and nodes behind a dialer are left alone.
  auto pinned = resolveNodeHosts(std::chrono::steady_clock::now() + std::chrono::seconds(3),
                                 {node("localhost", false), node("localhost", true), node("example.com", false),
                                  node("127.0.0.1", false)},
                                 false);
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned.at("localhost"), "127.0.0.1");
}

}  // namespace
}  // namespace service
