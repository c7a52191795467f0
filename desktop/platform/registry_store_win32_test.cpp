#include "desktop/platform/registry_store.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "desktop/platform/internet_settings.h"

namespace tarvel::platform {
namespace {

using settings::ErrorCode;

std::vector<std::uint8_t> utf16z(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xff));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.insert(out.end(), {0, 0});
  return out;
}

// What `reg query` prints for one value of a key of the current user.
std::string reg_query(const std::string& key, const std::string& name) {
  std::string command = "reg query \"HKCU\\" + key + "\" /v " + name + " 2>&1";
  std::string out;
  if (FILE* pipe = _popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    _pclose(pipe);
  }
  return out;
}

class TestKey : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Tarvel Test"); }
  std::string key_ = "Software\\Tarvel Test\\" + std::to_string(GetCurrentProcessId());
};

TEST_F(TestKey, ValuesRoundTripThroughTheSystemRegistry) {
  RegistryStore store;
  const RawValue text{utf16z(u"127.0.0.1:7890 隧道"), 1};
  const RawValue number{{1, 0, 0, 0}, 4};

  auto missing = store.set_value(Hive::CurrentUser, key_, "ProxyServer", text);
  ASSERT_FALSE(missing) << "a missing key is not made unless asked";
  EXPECT_EQ(missing.error().code, ErrorCode::not_found);
  EXPECT_EQ(store.open_key(Hive::CurrentUser, key_).error().code, ErrorCode::not_found);

  ASSERT_TRUE(store.set_value(Hive::CurrentUser, "\\" + key_ + "\\", "ProxyServer", text, true));
  ASSERT_TRUE(store.set_value(Hive::CurrentUser, key_, "ProxyEnable", number));
  EXPECT_TRUE(store.open_key(Hive::CurrentUser, key_));
  // Names match without regard to case, as the system's do.
  EXPECT_EQ(store.read_value(Hive::CurrentUser, key_, "proxyserver").value(), text);
  EXPECT_EQ(store.read_value(Hive::CurrentUser, key_, "PROXYENABLE").value(), number);
  EXPECT_EQ(store.read_value(Hive::CurrentUser, key_, "AutoConfigURL").value(), std::nullopt);

  const RawValue larger{std::vector<std::uint8_t>(70000, 0x41), 3};
  ASSERT_TRUE(store.set_value(Hive::CurrentUser, key_, "Big", larger));
  EXPECT_EQ(store.read_value(Hive::CurrentUser, key_, "big").value(), larger);

  ASSERT_TRUE(store.delete_value(Hive::CurrentUser, key_, "proxyServer"));
  EXPECT_EQ(store.read_value(Hive::CurrentUser, key_, "ProxyServer").value(), std::nullopt);
  EXPECT_TRUE(store.delete_value(Hive::CurrentUser, key_, "ProxyServer")) << "a missing value counts as deleted";
}

TEST_F(TestKey, ARefusingHookStopsTheOperationBeforeTheRegistry) {
  std::vector<std::string> seen;
  RegistryStore store({}, [&](RegistryOp op, std::string_view name) -> std::expected<void, AppError> {
    seen.push_back(std::string(registry_op_name(op)) + " " + std::string(name));
    return std::unexpected(AppError::refused("refused"));
  });
  EXPECT_FALSE(store.set_value(Hive::CurrentUser, key_, "ProxyEnable", RawValue{{1, 0, 0, 0}, 4}, true));
  EXPECT_FALSE(store.read_value(Hive::CurrentUser, key_, "ProxyEnable"));
  EXPECT_FALSE(store.delete_value(Hive::CurrentUser, key_, "ProxyEnable"));
  EXPECT_EQ(seen, (std::vector<std::string>{"set ProxyEnable", "read ProxyEnable", "delete ProxyEnable"}));
  EXPECT_EQ(RegistryStore().open_key(Hive::CurrentUser, key_).error().code, ErrorCode::not_found) << "nothing was made";
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(InternetSettings, WrittenValuesAreTheSystemsAndAreNoticed) {
  auto registry = std::make_shared<const RegistryStore>();
  auto notices = std::make_shared<RecordingProxyChangeNotifier>();
  RegistryInternetSettingsStore store(registry, notices);
  auto before = store.read();
  ASSERT_TRUE(before) << before.error().message;

  auto values = json::parse_json_text(
      R"({"ProxyEnable": [1, 4], "ProxyServer": ["127.0.0.1:17890", 1], "ProxyOverride": ["<local>;localhost", 1]})");
  ASSERT_TRUE(values);
  auto written = store.write(*values);
  ASSERT_TRUE(written) << written.error().message;

  std::string key(kInternetSettingsKey);
  std::string server = reg_query(key, "ProxyServer");
  EXPECT_NE(server.find("REG_SZ"), std::string::npos) << server;
  EXPECT_NE(server.find("127.0.0.1:17890"), std::string::npos) << server;
  std::string enable = reg_query(key, "ProxyEnable");
  EXPECT_NE(enable.find("REG_DWORD"), std::string::npos) << enable;
  EXPECT_NE(enable.find("0x1"), std::string::npos) << enable;

  auto after = store.read();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after->get("ProxyServer"), *values->get("ProxyServer"));
  EXPECT_EQ(*after->get("ProxyEnable"), *values->get("ProxyEnable"));
  EXPECT_EQ(notices->notices(), (std::vector<unsigned>{kSettingsChangedOption, kRefreshOption}));

  // Put back what was there (null deletes a value that was missing).
  ASSERT_TRUE(store.write(*before));
}

TEST(InternetSettings, TheSystemTakesBothNotices) {
  struct Case {
    unsigned option;
    bool taken;
    int error;  // when not taken
  };
  // Wine takes the settings-changed notice but not the refresh without a session handle.
  const bool wine = under_wine();
  const Case cases[] = {
      {kSettingsChangedOption, true, 0},
      {kRefreshOption, !wine, wine ? 12018 : 0},  // ERROR_INTERNET_INCORRECT_HANDLE_TYPE
  };
  auto notifier = make_system_proxy_change_notifier();
  for (const Case& c : cases) {
    auto told = notifier->notify(c.option);
    EXPECT_EQ(told.has_value(), c.taken) << c.option;
    if (!told) {
      EXPECT_NE(told.error().message.find("(os error " + std::to_string(c.error) + ")"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarvel::platform
