#include "desktop/platform/internet_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/test_support.h"
#include "desktop/platform/test_support.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::platform {
namespace {

using crypto::testing::TempDir;

using test::compact;
using test::parse;

std::vector<std::uint8_t> bytes_of(std::string_view hex) { return bytes_from_hex(hex).value(); }

TEST(RegistryValues, ReadByType) {
  struct Case {
    std::uint32_t type;
    const char* hex;
    const char* json;
  };
  const Case cases[] = {
      {1, "410042", R"(["A",1])"},                  // odd last byte ignored
      {1, "41000000420000", R"(["A",1])"},          // text ends at the first NUL
      {1, "", R"(["",1])"},
      {2, "2500480049002500", R"(["%HI%",2])"},     // not expanded
      {6, "3d D8 00 de", R"(["😀",6])"},
      {1, "3dd84100", R"(["\ufffdA",1])"},          // lone high surrogate
      {1, "00de", R"(["\ufffd",1])"},               // lone low surrogate
      {7, "41000000420000000000", R"([["A","B"],7])"},
      {7, "410000004200", R"([["A","B"],7])"},      // an unterminated last string counts
      {7, "4100000000004200", R"([["A"],7])"},      // stops at the first empty string
      {7, "00004100", R"([[],7])"},
      {7, "41", R"([[],7])"},
      {4, "010203", R"([[1,2,3],4])"},
      {4, "ffffffff01", R"([4294967295,4])"},
      {5, "00000102", R"([258,5])"},
      {5, "0001", R"([[0,1],5])"},
      {11, "0100000000000080", R"([9223372036854775809,11])"},
      {11, "01000000000000", R"([[1,0,0,0,0,0,0],11])"},
      {0, "00ff", R"([[0,255],0])"},
      {3, "", R"([[],3])"},
      {10, "07", R"([[7],10])"},
  };
  for (const Case& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    auto v = registry_value_from_raw(RawValue{bytes_of(hex), c.type});
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(*v, parse(c.json)) << c.type << " " << c.hex << " read as " << compact(*v);
  }
  for (std::uint32_t type : {12u, 4000000000u}) {
    auto v = registry_value_from_raw(RawValue{{1}, type});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, settings::ErrorCode::io_error);
    EXPECT_TRUE(v.error().message.ends_with("(os error 222)")) << v.error().message;
  }
}

TEST(RegistryValues, WriteByType) {
  struct Case {
    const char* json;
    const char* hex;
    std::uint32_t type;
  };
  const Case cases[] = {
      {R"(["127.0.0.1:7890",1])", "3100320037002e0030002e0030002e0031003a0037003800390030000000", 1},
      {R"(["%HI%",2,"extra"])", "2500480049002500" "0000", 2},
      {R"(["😀",6])", "3dd800de0000", 6},
      {R"([1,4])", "01000000", 4},
      {R"([4294967297,4])", "01000000", 4},  // low 32 bits
      {R"([258,5])", "00000102", 5},
      {R"([18446744073709551615,11])", "ffffffffffffffff", 11},
      {R"([["A","B"],7])", "410000004200000000" "00", 7},
      {R"([[],7])", "0000", 7},
      {R"([[1,256,"x",-1,2.0],3])", "0100000000", 3},
      {R"([[65],1])", "41", 1},  // a list with a text type is bytes
      {R"([[1,2],12])", "0102", 11},
      {R"([[],99999999999])", "", 11},
  };
  for (const Case& c : cases) {
    auto raw = raw_from_registry_value(parse(c.json));
    ASSERT_TRUE(raw) << c.json << ": " << raw.error().message;
    EXPECT_EQ(bytes_to_hex(raw->bytes), c.hex) << c.json;
    EXPECT_EQ(raw->type, c.type) << c.json;
  }
  const char* refused[] = {
      R"(["x",4])", R"(["x",0])", R"(["x",3])", R"(["x",7])", R"(["x",12])",
      R"([-1,4])", R"([1.0,4])", R"([1.5,11])", R"([[1],5])", R"([null,4])",
      R"([["a",1],7])", R"(["a",7])", R"([5,3])", R"([{},0])",
      R"([1])", R"("ab")", R"(7)", R"(null)", R"([1,-4])", R"([1,4.0])", R"([1,"4"])",
      R"(["中",4])",
  };
  for (const char* text : refused) {
    auto raw = raw_from_registry_value(parse(text));
    ASSERT_FALSE(raw) << text;
    EXPECT_EQ(raw.error().code, settings::ErrorCode::internal_error);
    EXPECT_EQ(raw.error().message, "invalid registry value " + compact(parse(text)));
  }
}

TEST(RegistryValues, WhatIsWrittenReadsBackUnchanged) {
  const char* values[] = {R"([1,4])", R"(["corp.example:8080",1])", R"(["%HOSTS%;<local>",2])",
                          R"([["a","中文"],7])", R"([258,5])", R"([[9,8],3])", R"([7,11])", R"(["😀x",1])"};
  for (const char* text : values) {
    auto raw = raw_from_registry_value(parse(text));
    ASSERT_TRUE(raw) << text;
    auto back = registry_value_from_raw(*raw);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(compact(*back), compact(parse(text)));
  }
}

struct InternetSettings : ::testing::Test {
  TempDir dir;
  std::shared_ptr<const RegistryStore> registry = std::make_shared<const RegistryStore>(hive_files_in(dir.path()));
  std::shared_ptr<RecordingProxyChangeNotifier> notifier = std::make_shared<RecordingProxyChangeNotifier>();
  RegistryInternetSettingsStore store{registry, notifier};

  std::string read_text() {
    auto v = store.read();
    return v ? compact(*v) : "error " + v.error().message;
  }
};

TEST_F(InternetSettings, WritesInOrderThenNotifiesAndStopsAtTheFirstBadMember) {
  EXPECT_EQ(read_text(), R"({"ProxyEnable":null,"ProxyServer":null,"ProxyOverride":null,"AutoConfigURL":null})");
  ASSERT_TRUE(store.write(parse(R"({"AutoConfigURL": null})")));  // deleting a missing value
  EXPECT_EQ(notifier->notices(), (std::vector<unsigned>{39, 37}));
  ASSERT_TRUE(store.write(parse(R"({"ProxyServer": ["s", 1], "ProxyEnable": [1, 4], "Other": [[1], 3]})")));
  EXPECT_EQ(read_text(), R"({"ProxyEnable":[1,4],"ProxyServer":["s",1],"ProxyOverride":null,"AutoConfigURL":null})");
  EXPECT_TRUE(registry->read_value(Hive::CurrentUser, kInternetSettingsKey, "Other").value().has_value());

  auto bad = store.write(parse(R"({"ProxyServer": null, "ProxyEnable": ["x", 4], "ProxyOverride": ["o", 1]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(invalid registry value ["x",4])");
  EXPECT_EQ(read_text(), R"({"ProxyEnable":[1,4],"ProxyServer":null,"ProxyOverride":null,"AutoConfigURL":null})");
  EXPECT_EQ(notifier->notices().size(), 4u) << "no notice after a stopped write";
}

TEST_F(InternetSettings, AFailingOperationStopsTheWriteAndTheNotices) {
  std::string fail_on;
  auto hooked = std::make_shared<const RegistryStore>(
      hive_files_in(dir.path()), [&](RegistryOp op, std::string_view name) -> std::expected<void, AppError> {
        if (std::string(registry_op_name(op)) + ":" + std::string(name) == fail_on) {
          return std::unexpected(AppError::io(sys::IoError::os(13)));
        }
        return {};
      });
  RegistryInternetSettingsStore s(hooked, notifier);
  struct Case {
    const char* fail_on;
    std::size_t notices;  // sent before the failure
  };
  const Case cases[] = {{"set:ProxyServer", 0}, {"delete:AutoConfigURL", 0}, {"notify:39", 0}, {"notify:37", 1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(registry->delete_value(Hive::CurrentUser, kInternetSettingsKey, "ProxyOverride"));
    fail_on = c.fail_on;
    std::size_t before = notifier->notices().size();
    auto r = s.write(parse(R"({"ProxyOverride": ["o", 1], "ProxyServer": ["s", 1], "AutoConfigURL": null})"));
    ASSERT_FALSE(r) << c.fail_on;
    EXPECT_EQ(r.error().code, settings::ErrorCode::permission_denied) << c.fail_on;
    EXPECT_TRUE(registry->read_value(Hive::CurrentUser, kInternetSettingsKey, "ProxyOverride").value().has_value())
        << "what came before stays written: " << c.fail_on;
    EXPECT_EQ(notifier->notices().size() - before, c.notices) << c.fail_on;
  }
  fail_on = "read:ProxyOverride";
  auto read = s.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, settings::ErrorCode::permission_denied);
}

TEST_F(InternetSettings, AHiveWithoutTheKeyIsNotFoundAndNothingIsNotified) {
  crypto::testing::write_file_bytes(dir.path() / "HKCU.json", R"({"Software": {}})");
  auto read = store.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, settings::ErrorCode::not_found);
  auto write = store.write(parse("{}"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, settings::ErrorCode::not_found);
  EXPECT_TRUE(notifier->notices().empty());
}

TEST_F(InternetSettings, StatusSummarisesTheData) {
  struct Case {
    const char* values;
    const char* status;
  };
  const Case cases[] = {
      {R"({})", R"({"enabled":false,"server":"","pac":""})"},
      {R"({"ProxyEnable": ["0", 1]})", R"({"enabled":true,"server":"","pac":""})"},
      {R"({"ProxyEnable": ["", 1]})", R"({"enabled":false,"server":"","pac":""})"},
      {R"({"ProxyEnable": [0, 4], "ProxyServer": ["h:1", 1], "AutoConfigURL": ["http://p/x.pac", 1]})",
       R"({"enabled":false,"server":"h:1","pac":"http://p/x.pac"})"},
      {R"({"ProxyEnable": [1, 11], "ProxyServer": [258, 5], "AutoConfigURL": [["a", "中"], 7]})",
       R"({"enabled":true,"server":"258","pac":"[\"a\", \"\\u4e2d\"]"})"},
      {R"({"ProxyEnable": [[], 3], "ProxyServer": [[1, 2], 3]})", R"({"enabled":false,"server":"[1, 2]","pac":""})"},
      {R"({"ProxyEnable": [[0], 3]})", R"({"enabled":true,"server":"","pac":""})"},
  };
  for (const Case& c : cases) {
    TempDir own;
    auto reg = std::make_shared<const RegistryStore>(hive_files_in(own.path()));
    RegistryInternetSettingsStore s(reg, notifier);
    ASSERT_TRUE(s.write(parse(c.values))) << c.values;
    auto status = system_proxy_status(s);
    ASSERT_TRUE(status);
    EXPECT_EQ(compact(*status), c.status) << c.values;
  }
  json::Value values = parse(R"({"a": [1, 4], "b": [], "c": null, "d": "x"})");
  EXPECT_EQ(proxy_value_data(values, "a"), json::Value(1));
  for (const char* name : {"b", "c", "d", "e"}) EXPECT_EQ(proxy_value_data(values, name), std::nullopt) << name;
}

}  // namespace
}  // namespace tarvel::platform
