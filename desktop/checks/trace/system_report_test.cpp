/*
 * Tests the report in two halves. Hand-made SystemFacts go through build_system_report to pin
 * member order, derived texts and the order of the virtual machine rules. The SystemFactsReading
 * fixture builds a small imitation of a Linux tree in a temporary directory, and read_system_facts
 * reads it back. The thread count and the remote session still come from the host running the
 * tests, so the first is compared with sysconf and the second is not checked there.
 */
#include "desktop/checks/trace/system_report.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "common/json/compact.h"
#include "common/json/reader.h"

namespace tarvel::checks {
namespace {

namespace fs = std::filesystem;

// Gives a static null for an absent member, so a missing name shows up as a failed comparison.
const json::Value& at(const json::Value& value, std::string_view key) {
  static const json::Value missing;
  const json::Value* member = value.get(key);
  return member != nullptr ? *member : missing;
}

TEST(BuildSystemReport, MembersInOrderAndDerivations) {
  SystemFacts facts;
  facts.product_name = "Windows 10 Pro";
  facts.current_build = "22631";
  facts.ubr = 4169;
  facts.display_version = "23H2";
  facts.edition = "Professional";
  facts.cpu = "Some CPU";
  facts.threads = 12;
  facts.memory_bytes = 17179869184ull;
  facts.maker = "Acme";
  facts.model = "Box";
  facts.board_maker = "Acme";
  facts.board_product = "B1";
  // The repeat and the blank name must both vanish, leaving two displays in reading order.
  facts.displays = {"GPU One", "GPU One", "  ", "GPU Two"};
  // The braces go first; the 36 characters left are shortened to 1234…wxyz. The letters w to z
  // show that the text is not checked for being hexadecimal.
  facts.machine_guid = "{12345678-abcd-ef01-2345-6789abcdwxyz}";
  json::Value report = build_system_report(facts);
  // Comparing the whole text pins the order of the members as well as their values.
  EXPECT_EQ(json::compact_json(report, {}),
            R"({"os":"Windows 11 Pro","os_version":"23H2","os_build":"22631.4169","edition":"Professional",)"
            R"("arch":"x86_64","cpu":"Some CPU","threads":12,"memory_bytes":17179869184,"maker":"Acme","model":"Box",)"
            R"("board":"Acme B1","displays":["GPU One","GPU Two"],"device_id":"1234…wxyz","remote_session":false,)"
            R"("virtual":"","virtual_display":false})");
}

TEST(BuildSystemReport, WindowsElevenNameOnlyFromBuild22000) {
  // 21999 and 22000 sit on either side of the limit. A leading plus is accepted, while "22631a"
  // and the empty text are not numbers and leave the name unchanged.
  struct Case {
    const char* build;
    const char* os;
  } cases[] = {{"22000", "Windows 11 Home"}, {"+22631", "Windows 11 Home"}, {"21999", "Windows 10 Home"},
               {"19045", "Windows 10 Home"}, {"22631a", "Windows 10 Home"},  {"", "Windows 10 Home"}};
  for (const auto& c : cases) {
    SystemFacts facts;
    facts.product_name = "Windows 10 Home";
    facts.current_build = c.build;
    EXPECT_EQ(at(build_system_report(facts), "os"), json::Value(c.os)) << c.build;
  }
  SystemFacts no_ubr;
  no_ubr.current_build = "19045";
  EXPECT_EQ(at(build_system_report(no_ubr), "os_build"), json::Value("19045"));
  // A revision without a build must not produce ".5".
  no_ubr.current_build = "";
  no_ubr.ubr = 5;
  EXPECT_EQ(at(build_system_report(no_ubr), "os_build"), json::Value(""));
}

TEST(BuildSystemReport, VirtualTextsFirstRuleWins) {
  // Each row sets up a contest between rules. VMware with VirtualBox in a remote session gives
  // "vmware", since identity words come before the session and vmware stands first in the list. A
  // remote session with only a basic adapter takes the session's text yet still sets
  // `virtual_display`. A single real adapter beside qxl clears both results.
  struct Case {
    const char* name;
    std::string maker, model, board_maker;
    bool remote;
    std::vector<std::string> displays;
    std::string virtual_text;
    bool virtual_display;
  } cases[] = {
      {"qemu maker, empty board", "QEMU", "Standard PC (Q35 + ICH9, 2009)", "", false, {"qxl"},
       "设备信息含「qemu」，像虚拟机或云主机", true},
      {"words in list order", "Microsoft Corporation", "Virtual Machine", "", false, {}, "设备信息含「virtual machine」，像虚拟机或云主机", false},
      {"vmware before vbox", "VMware, Inc.", "VirtualBox", "", true, {}, "设备信息含「vmware」，像虚拟机或云主机", false},
      {"remote session over a basic adapter", "Dell", "XPS", "", true, {"Microsoft Basic Display Adapter"},
       "当前是远程桌面会话", true},
      {"only a basic adapter", "Dell", "XPS", "", false, {"Microsoft Basic Display Adapter"},
       "只有虚拟或未装驱动的显卡「Microsoft Basic Display Adapter」", true},
      {"one real adapter among virtual ones", "Dell", "XPS", "", false, {"qxl", "NVIDIA GeForce"}, "", false},
      {"board words count", "Dell", "XPS", "innotek GmbH", false, {}, "设备信息含「innotek」，像虚拟机或云主机", false},
  };
  for (const auto& c : cases) {
    SystemFacts facts;
    facts.maker = c.maker;
    facts.model = c.model;
    facts.board_maker = c.board_maker;
    facts.remote_session = c.remote;
    facts.displays = c.displays;
    json::Value report = build_system_report(facts);
    EXPECT_EQ(at(report, "virtual"), json::Value(c.virtual_text)) << c.name;
    EXPECT_EQ(at(report, "virtual_display"), json::Value(c.virtual_display)) << c.name;
    EXPECT_EQ(at(report, "remote_session"), json::Value(c.remote)) << c.name;
  }
}

TEST(BuildSystemReport, DeviceIdNeedsMoreThanElevenCharacters) {
  // Braces are removed before counting: {0123456789ab} holds 12 characters and is shortened, while
  // {01234567890} holds 11 and gives an empty id although it is 13 long with its braces.
  struct Case {
    std::string guid;
    std::string id;
  } cases[] = {{"0123456789abcdef0123456789abcdef", "0123…cdef"},
               {"{0123456789ab}", "0123…89ab"},
               {"{01234567890}", ""},
               {"0123456789a", ""},
               {"  {ab}  ", ""}};
  for (const auto& c : cases) {
    SystemFacts facts;
    facts.machine_guid = c.guid;
    EXPECT_EQ(at(build_system_report(facts), "device_id"), json::Value(c.id)) << c.guid;
  }
}

class SystemFactsReading : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's trees.
    root_ = fs::temp_directory_path() / ("tarvel-sysroot-" + std::to_string(getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // call returns.
    std::ofstream(root_ / relative) << text;
  }
  fs::path root_;
};

TEST_F(SystemFactsReading, ReadsTheMachineFilesBelowTheRoot) {
  write("etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nVARIANT_ID=server\n");
  write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  // Two processors with different names show that the first "model name" is taken.
  write("proc/cpuinfo", "processor\t: 0\nmodel name\t: QEMU Virtual CPU version 2.5+\n\nprocessor\t: 1\nmodel name\t: Other\n");
  // MemTotal stands on the second line, so the reader has to search by name and not by position.
  write("proc/meminfo", "MemFree: 1 kB\nMemTotal:        2048 kB\n");
  write("sys/class/dmi/id/sys_vendor", "QEMU\n");
  write("sys/class/dmi/id/product_name", "Standard PC (i440FX + PIIX, 1996)\n");
  // An empty vendor file and an absent board_name file must both read as empty, which leaves
  // `board` empty too.
  write("sys/class/dmi/id/board_vendor", "");
  write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  write("drivers/qxl/.keep", "");
  write("drivers/virtio-pci/.keep", "");
  fs::create_directories(root_ / "sys/class/drm/card0/device");
  // Only the last part of the link's target, qxl, becomes the driver name.
  fs::create_symlink(root_ / "drivers/qxl", root_ / "sys/class/drm/card0/device/driver");
  // The connector and the render node below have valid driver links as well, so only the check on
  // their names keeps them out of the displays.
  fs::create_directories(root_ / "sys/class/drm/card0-Virtual-1/device");
  fs::create_symlink(root_ / "drivers/virtio-pci", root_ / "sys/class/drm/card0-Virtual-1/device/driver");
  fs::create_directories(root_ / "sys/class/drm/renderD128/device");
  fs::create_symlink(root_ / "drivers/virtio-pci", root_ / "sys/class/drm/renderD128/device/driver");

  SystemFacts facts = read_system_facts(root_);
  EXPECT_EQ(facts.product_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(facts.display_version, "12");
  EXPECT_EQ(facts.edition, "server");
  EXPECT_EQ(facts.current_build, "6.1.0-18-amd64");
  EXPECT_EQ(facts.cpu, "QEMU Virtual CPU version 2.5+");
  EXPECT_EQ(facts.memory_bytes, std::optional<std::uint64_t>(2048ull * 1024));
  EXPECT_EQ(facts.displays, std::vector<std::string>{"qxl"});
  EXPECT_EQ(facts.threads, static_cast<std::uint64_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  json::Value report = build_system_report(facts);
  EXPECT_EQ(at(report, "board"), json::Value(""));
  EXPECT_EQ(at(report, "os_build"), json::Value("6.1.0-18-amd64"));
  // The word comes from the vendor file; the processor name also says QEMU but is not part of the
  // identity text.
  EXPECT_EQ(at(report, "virtual"), json::Value("设备信息含「qemu」，像虚拟机或云主机"));
  EXPECT_EQ(at(report, "virtual_display"), json::Value(true));
  EXPECT_EQ(at(report, "device_id"), json::Value("0123…cdef"));
}

// A guest's adapter reads by its maker's description, as the virtual adapter words know it.
TEST_F(SystemFactsReading, AdaptersOfVirtualMachinesAreDescribedByTheirIds) {
  // Rows with null ids write no id files, so their driver has to identify them. qxl has no table
  // row and is reported by its driver name, which is itself a virtual display word. The last row
  // has a known vendor but an unlisted device, so it reads as plain vmwgfx and not as virtual.
  struct Case {
    const char* vendor;
    const char* device;
    const char* driver;
    const char* description;
    bool virtual_display;
  } cases[] = {
      {"0x15ad", "0x0405", "vmwgfx", "VMware SVGA II Adapter", true},
      {"0x80ee", "0xbeef", "vboxvideo", "VirtualBox Graphics Adapter", true},
      {"0x1af4", "0x1050", "virtio-pci", "Red Hat Virtio GPU", true},
      {nullptr, nullptr, "hyperv_drm", "Microsoft Hyper-V Video", true},
      {nullptr, nullptr, "simple-framebuffer", "Basic display adapter (simple-framebuffer)", true},
      {"0x1b36", "0x0100", "qxl", "qxl", true},
      {"0x8086", "0x46a6", "i915", "i915", false},
      {"0x15ad", "0x0999", "vmwgfx", "vmwgfx", false},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty tree: create_symlink fails if the link exists, and id files
    // from the previous row would change the match.
    fs::remove_all(root_);
    const fs::path device = root_ / "sys/class/drm/card0/device";
    fs::create_directories(device);
    if (c.vendor != nullptr) {
      write("sys/class/drm/card0/device/vendor", std::string(c.vendor) + "\n");
      write("sys/class/drm/card0/device/device", std::string(c.device) + "\n");
    }
    write(std::string("drivers/") + c.driver + "/.keep", "");
    fs::create_symlink(root_ / "drivers" / c.driver, device / "driver");
    SystemFacts facts = read_system_facts(root_);
    EXPECT_EQ(facts.displays, std::vector<std::string>{c.description}) << c.driver;
    EXPECT_EQ(at(build_system_report(facts), "virtual_display"), json::Value(c.virtual_display)) << c.driver;
  }
}

TEST_F(SystemFactsReading, MissingFilesReadEmptyAndMemoryNull) {
  // The root exists but holds nothing, so every file read below it fails.
  fs::create_directories(root_);
  json::Value report = build_system_report(read_system_facts(root_));
  EXPECT_EQ(at(report, "os"), json::Value(""));
  EXPECT_TRUE(at(report, "memory_bytes").is_null());
  EXPECT_EQ(at(report, "displays"), json::Value(json::Array{}));
  // No displays at all must not count as having only virtual ones.
  EXPECT_EQ(at(report, "virtual_display"), json::Value(false));
}

}  // namespace
}  // namespace tarvel::checks
