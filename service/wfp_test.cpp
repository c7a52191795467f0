#include "service/wfp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "service/test_support.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempFolder;

struct Table {
  TempFolder folder{"wfp"};
  std::string path = (folder.path / "filters.json").string();
  wfpScope scope{path, std::string(kWfpProvider), std::string(kWfpSublayer)};

  // Two programs that exist, as the engine's application ids need.
  std::string program(const std::string& name) {
    std::string p = (folder.path / name).string();
    std::ofstream(p) << "x";
    return p;
  }
  filterTable read() const {
    auto t = decodeFilterTable(slurp(path));
    EXPECT_TRUE(t.has_value()) << slurp(path);
    return t.value_or(filterTable{});
  }
  void setFault(const std::string& call, fwpResult code) {
    filterTable t = fs::exists(path) ? read() : filterTable{};
    t.fault = *tarvel::json::parse_json_text(fmt::format(R"({{"call":"{}","code":{}}})", call, code));
    std::ofstream(path) << encodeFilterTable(t);
    ::chmod(path.c_str(), 0600);
  }
};

TEST(FilterTable, ReplaceLeavesExactlyTheBlockFiltersOfThePaths) {
  Table t;
  const std::string a = t.program("a.exe");
  const std::string b = t.program("b.exe");
  ASSERT_TRUE(t.scope.replace({a, b}, 7));
  EXPECT_EQ(fs::status(t.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  filterTable got = t.read();
  ASSERT_EQ(got.providers.size(), 1u);
  EXPECT_EQ(got.providers[0].key, kWfpProvider);
  EXPECT_EQ(got.providers[0].name, "Tarvel · 应用防直连");
  EXPECT_EQ(got.providers[0].flags, 1u);
  ASSERT_EQ(got.sublayers.size(), 1u);
  EXPECT_EQ(got.sublayers[0].key, kWfpSublayer);
  EXPECT_EQ(got.sublayers[0].provider, kWfpProvider);
  EXPECT_EQ(got.sublayers[0].weight, 24576);
  ASSERT_EQ(got.filters.size(), 4u);
  const std::string layers[] = {std::string(kLayerAleAuthConnectV4), std::string(kLayerAleAuthConnectV6)};
  for (std::size_t i = 0; i < 4; ++i) {
    const fwpmFilter& f = got.filters[i];
    EXPECT_EQ(f.layer, layers[i % 2]);
    EXPECT_EQ(f.action, 0x1001u);
    EXPECT_EQ(f.flags, 1u);
    EXPECT_EQ(f.sublayer, kWfpSublayer);
    EXPECT_EQ(f.key.size(), 36u);
    ASSERT_EQ(f.conditions.size(), 3u);
    EXPECT_EQ(f.conditions[0].field, kConditionAleAppId);
    EXPECT_EQ(f.conditions[0].value, Value(i < 2 ? a : b));
    EXPECT_EQ(f.conditions[1].match, 8u);
    EXPECT_EQ(f.conditions[1].value, Value(std::uint64_t{1}));
    EXPECT_EQ(f.conditions[2].field, kConditionIpLocalInterface);
    EXPECT_EQ(f.conditions[2].match, 10u);
    EXPECT_EQ(f.conditions[2].value, Value(std::uint64_t{7}));
  }

  // Another filter of somebody else's stays; ours are replaced.
  filterTable foreign = got;
  foreign.providers.push_back({"11111111-2222-3333-4444-555555555555", "other", 1});
  foreign.sublayers.push_back({"11111111-2222-3333-4444-666666666666", "other", 1, foreign.providers.back().key, 1});
  foreign.filters.push_back({"11111111-2222-3333-4444-777777777777", "other", 1, foreign.providers.back().key,
                             foreign.sublayers.back().key, layers[0], 0x1001, {}});
  std::ofstream(t.path) << encodeFilterTable(foreign);
  ASSERT_TRUE(t.scope.replace({b}, 0));
  got = t.read();
  ASSERT_EQ(got.filters.size(), 3u);
  EXPECT_EQ(got.filters[0].name, "other");
  EXPECT_EQ(got.filters[1].conditions.size(), 2u);
  EXPECT_EQ(got.filters[1].conditions[0].value, Value(b));

  ASSERT_TRUE(t.scope.replace({}, 0));
  got = t.read();
  EXPECT_EQ(got.providers.size(), 1u);
  EXPECT_EQ(got.sublayers.size(), 1u);
  EXPECT_EQ(got.filters.size(), 1u);
  EXPECT_EQ(got.providers[0].name, "other");
  // Nothing of ours left: removing again changes nothing.
  const std::string bytes = slurp(t.path);
  ASSERT_TRUE(t.scope.replace({}, 0));
  EXPECT_EQ(slurp(t.path), bytes);
}

TEST(FilterTable, AFailingCallLeavesTheTableAsItWas) {
  struct Case {
    std::string call;
    bool withProvider;  // the scope's provider is there before
    bool empty;         // the list of paths
    std::string action;
  } cases[] = {
      {"FwpmEngineOpen0", false, false, "打开筛选引擎"},
      {"FwpmTransactionBegin0", false, false, "开始事务"},
      {"FwpmProviderGetByKey0", false, false, "读取策略"},
      {"FwpmProviderAdd0", false, false, "注册策略"},
      {"FwpmSubLayerAdd0", false, false, "注册子层"},
      {"FwpmGetAppIdFromFileName0", false, false, "读取本地应用标识"},
      {"FwpmFilterAdd0", false, false, "添加应用阻断规则"},
      {"FwpmTransactionCommit0", false, false, "提交事务"},
      {"FwpmFilterCreateEnumHandle0", true, false, "创建规则枚举"},
      {"FwpmFilterEnum0", true, false, "读取规则"},
      {"FwpmFilterDeleteByKey0", true, false, "撤销应用规则"},
      {"FwpmSubLayerDeleteByKey0", true, true, "移除子层"},
      {"FwpmProviderDeleteByKey0", true, true, "移除策略"},
  };
  for (const Case& c : cases) {
    Table t;
    const std::string a = t.program("a.exe");
    if (c.withProvider) {
      ASSERT_TRUE(t.scope.replace({a}, 3));
    }
    t.setFault(c.call, 2150760471u);
    const std::string before = slurp(t.path);
    auto got = t.scope.replace(c.empty ? std::vector<std::string>{} : std::vector<std::string>{a, t.program("b.exe")}, 0);
    ASSERT_FALSE(got) << c.call;
    EXPECT_EQ(got.error().message, "WFP " + c.action + " (0x80320017)") << c.call;
    EXPECT_EQ(slurp(t.path), before) << c.call;
  }

  // The engine keeps a fault through commits that do not hit it, and honours its removal.
  Table t;
  const std::string a = t.program("a.exe");
  t.setFault("FwpmFilterEnum0", 5);
  ASSERT_TRUE(t.scope.replace({a}, 0));
  EXPECT_TRUE(t.read().fault.has_value());
  EXPECT_EQ(t.scope.replace({}, 0).error().message, "WFP 读取规则 (0x00000005)");
  filterTable cleared = t.read();
  cleared.fault.reset();
  std::ofstream(t.path) << encodeFilterTable(cleared);
  EXPECT_TRUE(t.scope.replace({}, 0));
  EXPECT_TRUE(t.read().filters.empty());
}

TEST(FilterTable, AProgramThatIsMissingOrATableOthersMayWriteIsRefused) {
  Table t;
  EXPECT_EQ(t.scope.replace({(t.folder.path / "gone.exe").string()}, 0).error().message,
            "WFP 读取本地应用标识 (0x00000002)");
  EXPECT_FALSE(fs::exists(t.path));
  ASSERT_TRUE(t.scope.replace({t.program("a.exe")}, 0));
  ::chmod(t.path.c_str(), 0644);
  EXPECT_EQ(t.scope.replace({}, 0).error().message, "WFP 打开筛选引擎 (0x0000000d)");
  std::ofstream(t.path) << "{";
  ::chmod(t.path.c_str(), 0600);
  EXPECT_EQ(t.scope.replace({}, 0).error().message, "WFP 打开筛选引擎 (0x0000000d)");
}

TEST(LocalExecutable, AbsoluteProgramPathsOnALocalDisk) {
  TempFolder folder("wfp-local");
  const std::string dir = folder.path.string();
  struct Case {
    std::string path;
    bool local;
  } cases[] = {
      {dir + "/Locked.exe", true},
      {dir + "/missing/deeper/App.EXE", true},  // the nearest existing folder decides
      {"/b.exe", true},
      {dir + "/app", true},  // Linux programs carry no extension
      {"/usr/bin/curl", true},
      {dir, false},          // a folder
      {dir + "/", false},
      {"/", false},
      {"relative/app.exe", false},
      {dir + "/./app.exe", false},
      {dir + "/../app.exe", false},
      {dir + std::string("/a\0b.exe", 8), false},
      {"/proc/self/app.exe", false},
      {"/sys/app.exe", false},
      {"/dev/app.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(localExecutable(c.path), c.local) << c.path;
}

// A program on a removable drive is refused like one on a share: the block device's
// attribute decides, on the partition's whole disk.
TEST(LocalExecutable, ProgramsOnRemovableDrivesAreRefused) {
  TempFolder folder("wfp-removable");
  const std::filesystem::path sys = folder.path / "sys";
  struct stat st{};
  ASSERT_EQ(::stat(folder.path.c_str(), &st), 0);
  const std::string node = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  const std::string saved = blockDeviceFolder();
  blockDeviceFolder() = (sys / "dev/block").string();
  struct Case {
    const char* name;
    std::string target;         // the device's folder below sys/devices
    const char* removable_at;   // relative to it; empty: no attribute
    const char* value;
    bool local;
  } cases[] = {
      {"a partition of a removable disk", "stick/stick1", "..", "1\n", false},
      {"a removable whole disk", "stick", ".", "1\n", false},
      {"a fixed disk", "disk/disk1", "..", "0\n", true},
      {"no attribute", "disk/disk1", "", "", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(sys);
    const std::filesystem::path device = sys / "devices" / c.target;
    std::filesystem::create_directories(device);
    std::filesystem::create_directories(sys / "dev/block");
    std::filesystem::create_directory_symlink(device, sys / "dev/block" / node);
    if (*c.removable_at != '\0') std::ofstream(device / c.removable_at / "removable") << c.value;
    EXPECT_EQ(localExecutable((folder.path / "app").string()), c.local) << c.name;
  }
  blockDeviceFolder() = saved;
}

policy withBindings(std::vector<coreconfig::Binding> bindings, std::vector<coreconfig::Rule> rules = {}) {
  policy p;
  p.Bindings = std::move(bindings);
  p.Rules = std::move(rules);
  return p;
}

TEST(ProtectedImages, PathsOfThePolicyAndOfMatchingPrograms) {
  TempFolder folder("wfp-images");
  const std::string dir = folder.path.string();
  for (const char* name : {"Probe-App.exe", "Other.exe", "Seen.exe", "Kept.exe"}) std::ofstream(dir + "/" + name) << "x";
  std::set<std::string> asked;
  imageFinder finder = [&](const std::set<std::string>& names) -> Result<std::vector<std::string>> {
    asked = names;
    return std::vector<std::string>{dir + "//Probe-App.exe", dir + "/Other.exe", dir + "/missing.exe"};
  };
  policy p = withBindings({{"path", dir + "/Locked.exe", "R1"}, {"name", "probe-app.EXE", "R1"}},
                          {{"PROCESS-NAME", "seen.exe", "R1", ""},
                           {"PROCESS-PATH", dir + "/Rule.exe", "R1", ""},
                           {"PROCESS-PATH", "/proc/direct.exe", "DIRECT", ""},
                           {"PROCESS-NAME", "direct.exe", "DIRECT", ""}});
  auto got = protectedImages(p, {dir + "/Seen.exe", dir + "/Kept.exe"}, finder);
  ASSERT_TRUE(got) << got.error().message;
  // Paths keep their spelling; names are compared lower-cased.
  EXPECT_EQ(*got, (std::vector<std::string>{dir + "/Locked.exe", dir + "/Probe-App.exe", dir + "/Rule.exe", dir + "/Seen.exe"}));
  EXPECT_EQ(asked, (std::set<std::string>{"probe-app.exe", "seen.exe"}));

  int calls = 0;
  imageFinder counting = [&](const std::set<std::string>&) -> Result<std::vector<std::string>> {
    ++calls;
    return std::vector<std::string>{};
  };
  EXPECT_TRUE(protectedImages(withBindings({{"path", dir + "/Locked.exe", "R1"}}), {}, counting));
  EXPECT_EQ(calls, 0);  // no names: no walk

  std::vector<coreconfig::Binding> many;
  for (int i = 0; i < 513; ++i) many.push_back({"path", fmt::format("{}/app-{}.exe", dir, i), "R1"});
  EXPECT_EQ(protectedImages(withBindings(many), {}, counting).error().message, "WFP 保护应用超过 512 个，请减少程序绑定");
  many.pop_back();
  EXPECT_EQ(protectedImages(withBindings(many), {}, counting)->size(), 512u);
  EXPECT_EQ(protectedImages(withBindings({{"path", "/proc/1/Locked.exe", "R1"}}), {}, counting).error().message,
            "WFP 应用路径须位于本机固定磁盘");
  EXPECT_EQ(protectedImages(withBindings({}, {{"PROCESS-PATH", "/sys/x.exe", "R1", ""}}), {}, counting).error().message,
            "WFP 应用路径须位于本机固定磁盘");
}

// Programs bound by their Linux names: a path without extension, a bare name found running.
TEST(ProtectedImages, LinuxProgramsByPathAndByName) {
  TempFolder folder("wfp-linux");
  const std::string dir = folder.path.string();
  std::ofstream(dir + "/firefox") << "x";
  std::set<std::string> asked;
  imageFinder finder = [&](const std::set<std::string>& names) -> Result<std::vector<std::string>> {
    asked = names;
    return std::vector<std::string>{dir + "/firefox", dir};
  };
  auto got = protectedImages(withBindings({{"path", "/usr/bin/curl", "R1"}, {"name", "firefox", "R1"}}), {}, finder);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<std::string>{dir + "/firefox", "/usr/bin/curl"}));
  EXPECT_EQ(asked, (std::set<std::string>{"firefox"}));
}

TEST(KernelGuard, TouchesTheEngineOnlyOnChangeAndRemembersWhatItProtected) {
  TempFolder folder("wfp-guard");
  const std::string dir = folder.path.string();
  const std::string file = dir + "/kernel-apps.json";
  std::ofstream(dir + "/Kept.exe") << "x";
  std::ofstream(file) << Encode(Value(tarvel::json::Array{Value(dir + "/Kept.exe")}));
  std::vector<std::pair<std::vector<std::string>, std::uint64_t>> replaced;
  Result<void> next;
  std::uint64_t luid = 9;
  windowsGuard g(
      file,
      [&](const std::vector<std::string>& paths, std::uint64_t id) {
        replaced.emplace_back(paths, id);
        return next;
      },
      [](const std::set<std::string>&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
      [&]() -> Result<std::uint64_t> {
        if (luid == 0) return fail("WFP 未识别到熔断网卡");
        return luid;
      });
  EXPECT_EQ(g.known(), std::vector<std::string>{dir + "/Kept.exe"});
  policy p = withBindings({{"name", "kept.exe", "R1"}});

  EXPECT_EQ(g.sync(p, false).value(), 1);  // the first sync always writes
  EXPECT_EQ(g.sync(p, false).value(), 1);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0], std::make_pair(std::vector<std::string>{dir + "/Kept.exe"}, std::uint64_t{0}));
  EXPECT_EQ(g.sync(p, true).value(), 1);  // the device came up
  EXPECT_EQ(replaced.back().second, 9u);
  luid = 0;
  EXPECT_EQ(g.sync(p, true).error().message, "WFP 未识别到熔断网卡");
  EXPECT_EQ(replaced.size(), 2u);

  next = fail("WFP 提交事务 (0x80320017)");
  EXPECT_EQ(g.sync(std::nullopt, false).error().message, "WFP 提交事务 (0x80320017)");
  EXPECT_EQ(slurp(file), Encode(Value(tarvel::json::Array{Value(dir + "/Kept.exe")})));
  next = {};
  EXPECT_EQ(g.sync(std::nullopt, false).value(), 0);
  EXPECT_EQ(slurp(file), "[]");
  EXPECT_EQ(replaced.back().first, std::vector<std::string>{});
  const std::size_t calls = replaced.size();
  EXPECT_EQ(g.sync(std::nullopt, false).value(), 0);
  EXPECT_EQ(replaced.size(), calls);
}

}  // namespace
}  // namespace service
