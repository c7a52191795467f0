#include "desktop/platform/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"
#include "tarvel/test_hooks.h"

namespace tarvel::platform {
namespace {

using crypto::testing::TempDir;
using crypto::testing::write_file_bytes;

const RawValue kOne{{1, 0, 0, 0}, 4};

struct Registry : ::testing::Test {
  TempDir dir;
  RegistryStore store{hive_files_in(dir.path() / "registry")};
  std::filesystem::path hkcu() const { return dir.path() / "registry" / "HKCU.json"; }
};

TEST_F(Registry, NamesMatchWithoutRegardToCaseAndKeepTheirFirstSpelling) {
  ASSERT_TRUE(store.set_value(Hive::CurrentUser, "Software\\Tarvel", "Mode", kOne, true));
  RawValue two{{2, 0, 0, 0}, 11};
  ASSERT_TRUE(store.set_value(Hive::CurrentUser, "SOFTWARE\\tarvel\\", "MODE", two));
  auto read = store.read_value(Hive::CurrentUser, "\\software\\TARVEL", "mode");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, two);
  std::string text = sys::read_whole_file(settings::sys_path(hkcu())).value();
  EXPECT_NE(text.find("\"Software\\\\Tarvel\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Mode\""), std::string::npos) << text;
  EXPECT_EQ(text.find("MODE"), std::string::npos) << text;

  ASSERT_TRUE(store.delete_value(Hive::CurrentUser, "software\\tarvel", "mOdE"));
  EXPECT_EQ(store.read_value(Hive::CurrentUser, "Software\\Tarvel", "Mode").value(), std::nullopt);
  // Deleting what is not there is fine; the key stays.
  EXPECT_TRUE(store.delete_value(Hive::CurrentUser, "Software\\Tarvel", "Mode"));
  EXPECT_TRUE(store.open_key(Hive::CurrentUser, "Software\\Tarvel"));
}

TEST_F(Registry, KeysAreListedAndRemovedWithEverythingBelowThem) {
  ASSERT_TRUE(store.set_value(Hive::CurrentUser, "A\\B\\C", "x", kOne, true));
  ASSERT_TRUE(store.set_value(Hive::CurrentUser, "A\\b", "y", kOne, true));
  ASSERT_TRUE(store.set_value(Hive::CurrentUser, "A\\BC", "z", kOne, true));
  ASSERT_TRUE(store.set_value(Hive::CurrentUser, "A\\D\\E", "w", kOne, true));
  // "A" and "A\D" exist only through the keys below them.
  EXPECT_EQ(store.list_subkeys(Hive::CurrentUser, "a").value(), (std::vector<std::string>{"B", "BC", "D"}));
  EXPECT_TRUE(store.list_values(Hive::CurrentUser, "A\\D").value().empty());
  auto values = store.list_values(Hive::CurrentUser, "A\\B").value();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "y");
  EXPECT_EQ(store.list_values(Hive::CurrentUser, "A\\X").error().code, settings::ErrorCode::not_found);
  EXPECT_EQ(store.list_subkeys(Hive::CurrentUser, "A\\B\\C\\D").error().code, settings::ErrorCode::not_found);

  ASSERT_TRUE(store.delete_key_tree(Hive::CurrentUser, "a\\b"));
  EXPECT_EQ(store.list_subkeys(Hive::CurrentUser, "A").value(), (std::vector<std::string>{"BC", "D"}))
      << "a sibling whose name starts the same stays";
  EXPECT_TRUE(store.delete_key_tree(Hive::CurrentUser, "A\\B")) << "a missing key counts as removed";
  EXPECT_FALSE(store.delete_key_tree(Hive::CurrentUser, "\\"));
}

TEST_F(Registry, ANewUserHasOnlyTheInternetSettingsKeyAndMissingKeysAreNotFound) {
  EXPECT_TRUE(store.open_key(Hive::CurrentUser, kInternetSettingsKey));
  EXPECT_EQ(store.read_value(Hive::CurrentUser, kInternetSettingsKey, "ProxyEnable").value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(hkcu())) << "reading creates nothing";

  struct Case {
    const char* what;
    std::expected<void, AppError> result;
  };
  const Case cases[] = {
      {"open", store.open_key(Hive::CurrentUser, "Software\\Other")},
      {"open HKLM", store.open_key(Hive::LocalMachine, kInternetSettingsKey)},
      {"set without create", store.set_value(Hive::CurrentUser, "Software\\Other", "x", kOne)},
      {"delete", store.delete_value(Hive::CurrentUser, "Software\\Other", "x")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().code, settings::ErrorCode::not_found) << c.what;
    EXPECT_EQ(c.result.error().message, "No such file or directory (os error 2)") << c.what;
  }
  auto read = store.read_value(Hive::LocalMachine, "Software", "x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, settings::ErrorCode::not_found);
  EXPECT_FALSE(std::filesystem::exists(hkcu()));
}

TEST_F(Registry, HivesAreOwnerOnlyAndEachHiveHasItsOwnFile) {
  ASSERT_TRUE(store.set_value(Hive::LocalMachine, "Software\\Policies", "A", kOne, true));
  ASSERT_TRUE(store.set_value(Hive::CurrentUser, kInternetSettingsKey, "ProxyEnable", kOne));
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"HKCU.json", "HKLM.json"}) {
    ASSERT_EQ(::stat((dir.path() / "registry" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_FALSE(store.open_key(Hive::CurrentUser, "Software\\Policies"));
  // The user's hive kept its start key when the first value went in.
  EXPECT_EQ(store.read_value(Hive::CurrentUser, kInternetSettingsKey, "ProxyEnable").value(), kOne);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "registry")) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "HKCU.json" || name == "HKLM.json" || name.ends_with(".lock")) << "left over: " << name;
  }
}

TEST_F(Registry, AHiveThatDoesNotParseFailsEveryOperationAndIsKept) {
  const char* damaged[] = {
      "not json{",
      "[]",
      R"({"Software": 1})",
      R"({"Software": {"v": [4, "010"]}})",
      R"({"Software": {"v": [4, "zz"]}})",
      R"({"Software": {"v": [-1, "00"]}})",
      R"({"Software": {"v": [4294967296, "00"]}})",
      R"({"Software": {"v": [4, "00", 1]}})",
  };
  std::filesystem::create_directories(dir.path() / "registry");
  for (const char* text : damaged) {
    write_file_bytes(hkcu(), text);
    std::vector<std::expected<void, AppError>> results = {
        store.open_key(Hive::CurrentUser, "Software"),
        store.set_value(Hive::CurrentUser, "Software", "w", kOne, true),
        store.delete_value(Hive::CurrentUser, "Software", "v"),
    };
    auto read = store.read_value(Hive::CurrentUser, "Software", "v");
    ASSERT_FALSE(read) << text;
    for (const auto& r : results) {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().code, settings::ErrorCode::io_error) << text;
      EXPECT_NE(r.error().message.find("HKCU.json"), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(sys::read_whole_file(settings::sys_path(hkcu())).value(), text);
  }
}

TEST_F(Registry, TheHookRunsBeforeAnythingIsTouched) {
  std::vector<std::string> seen;
  RegistryStore refusing(hive_files_in(dir.path() / "registry"),
                         [&](RegistryOp op, std::string_view name) -> std::expected<void, AppError> {
                           seen.push_back(std::string(registry_op_name(op)) + ":" + std::string(name));
                           if (name == "Refused") return std::unexpected(AppError::internal("refused"));
                           return {};
                         });
  auto set = refusing.set_value(Hive::CurrentUser, kInternetSettingsKey, "Refused", kOne);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "refused");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "registry")) << "not even the folder or the lock";
  ASSERT_TRUE(refusing.set_value(Hive::CurrentUser, kInternetSettingsKey, "Ok", kOne));
  ASSERT_TRUE(refusing.read_value(Hive::CurrentUser, kInternetSettingsKey, "Ok"));
  ASSERT_TRUE(refusing.delete_value(Hive::CurrentUser, kInternetSettingsKey, "Ok"));
  EXPECT_EQ(seen, (std::vector<std::string>{"set:Refused", "set:Ok", "read:Ok", "delete:Ok"}));
}

TEST_F(Registry, ConcurrentWritersLoseNoChange) {
  // Separate stores, as separate processes would be: only the hive's lock orders them.
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      RegistryStore own(hive_files_in(dir.path() / "registry"));
      for (int i = 0; i < 20; ++i) {
        RawValue v{{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)}, 3};
        ASSERT_TRUE(own.set_value(Hive::CurrentUser, "Software\\Load", fmt::format("v{}", t * 100 + i), v, true));
      }
    });
  }
  writers.clear();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 20; ++i) {
      auto v = store.read_value(Hive::CurrentUser, "Software\\Load", fmt::format("v{}", t * 100 + i));
      ASSERT_TRUE(v && *v) << t << " " << i;
      EXPECT_EQ((*v)->bytes, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)}));
    }
  }
}

TEST(RegistryHive, NamesAndDefaultFiles) {
  EXPECT_EQ(parse_hive("hkcu"), Hive::CurrentUser);
  EXPECT_EQ(parse_hive("HKEY_LOCAL_MACHINE"), Hive::LocalMachine);
  EXPECT_EQ(parse_hive("HKCR"), std::nullopt);

  // The environment is put back afterwards: other tests read HOME.
  struct SavedEnv {
    std::optional<std::string> home, xdg;
    static std::optional<std::string> get(const char* n) {
      const char* v = std::getenv(n);
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* n, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(n, v->c_str(), 1);
      } else {
        ::unsetenv(n);
      }
    }
    SavedEnv() : home(get("HOME")), xdg(get("XDG_CONFIG_HOME")) {}
    ~SavedEnv() {
      put("HOME", home);
      put("XDG_CONFIG_HOME", xdg);
    }
  } saved;
  TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("TARVEL_TEST_ENDPOINTS");
  struct Case {
    const char* xdg;  // null: unset
    std::filesystem::path user_folder;
  };
  const Case cases[] = {
      {"/srv/cfg", "/srv/cfg"},
      {"relative/cfg", dir.path() / ".config"},
      {"", dir.path() / ".config"},
      {nullptr, dir.path() / ".config"},
  };
  for (const Case& c : cases) {
    if (c.xdg != nullptr) {
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    HiveFiles files = default_hive_files();
    EXPECT_EQ(files.current_user, c.user_folder / "tarvel" / "registry" / "HKCU.json") << (c.xdg ? c.xdg : "unset");
    EXPECT_EQ(files.local_machine, "/var/lib/tarvel/registry/HKLM.json");
  }
#if TARVEL_TEST_HOOKS
  write_file_bytes(dir.path() / "endpoints.json", R"({"registry_root": "/tmp/elsewhere"})");
  ::setenv("TARVEL_TEST_ENDPOINTS", (dir.path() / "endpoints.json").c_str(), 1);
  HiveFiles files = default_hive_files();
  EXPECT_EQ(files.current_user, "/tmp/elsewhere/HKCU.json");
  EXPECT_EQ(files.local_machine, "/tmp/elsewhere/HKLM.json");
  ::unsetenv("TARVEL_TEST_ENDPOINTS");
#endif
}

}  // namespace
}  // namespace tarvel::platform
