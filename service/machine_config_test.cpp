#include "service/machine_config.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(MachineConfig, MembersOverrideDefaultsAndWrongKindsAreIgnored) {
  machineConfig d = parseMachineConfig("{}");
  EXPECT_EQ(d.RunDir, "/run/tarvel");
  EXPECT_EQ(d.ServiceManagerDir, "/var/lib/tarvel/services");
  EXPECT_EQ(d.FilterTable, "/var/lib/tarvel/filters.json");
  EXPECT_FALSE(d.Console);
  EXPECT_FALSE(d.DesktopInstallLocation);
  EXPECT_EQ(d.InstallRoot, "/opt/tarvel");
  EXPECT_EQ(d.LogindDir, "/run/systemd");

  machineConfig c = parseMachineConfig(R"({"run_dir":"/r","service_manager_dir":"/s","console":{"uid":1000,
      "session":"c2"},"desktop_install_location":"rel","firewall_probe":"/p","other":1,
      "filter_table":"/f.json","install_root":"/i","logind_dir":"/l"})");
  EXPECT_EQ(c.RunDir, "/r");
  EXPECT_EQ(c.ServiceManagerDir, "/s");
  ASSERT_TRUE(c.Console);
  EXPECT_EQ(c.Console->uid, "1000");
  EXPECT_EQ(c.Console->session, "c2");
  EXPECT_EQ(c.DesktopInstallLocation, "rel");
  EXPECT_EQ(c.FirewallProbe, "/p");
  EXPECT_EQ(c.FilterTable, "/f.json");
  EXPECT_EQ(c.InstallRoot, "/i");
  EXPECT_EQ(c.LogindDir, "/l");

  machineConfig wrong = parseMachineConfig(R"({"run_dir":5,"console":{"uid":1.5,"session":3}})");
  EXPECT_EQ(wrong.RunDir, "/run/tarvel");
  EXPECT_FALSE(wrong.Console);
  EXPECT_EQ(parseMachineConfig("not json").RunDir, "/run/tarvel");
}

}  // namespace
}  // namespace service
