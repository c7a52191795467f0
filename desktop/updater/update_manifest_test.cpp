/*
 * Tests the update check and the manifest validation against a local feed and a temporary data
 * folder. The fixture configures the test key and the feed's address; serve() signs a payload and
 * publishes it, after which check_update or validate_update_manifest is called. Most tests change
 * one thing in a payload that is otherwise good and compare the exact answer or message. Several
 * first run a successful check, because the fallback needs the manifest.json which that check
 * leaves behind.
 */
#include "desktop/updater/update_manifest.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/staged_update.h"
#include "desktop/updater/test_feed.h"

namespace tarvel::updater {
namespace {

namespace fs = std::filesystem;
using test::sign_envelope;
using test::test_key;

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override { home_.write_config(test_key().public_key, feed_.url("/manifest.json")); }
  json::Value payload() const { return test::good_payload("package", feed_.url("/package.zip")); }
  // Signs whatever it is given, so a changed payload still passes the signature check and reaches
  // the rule under test.
  void serve(const json::Value& payload, int status = 200) {
    feed_.set_manifest(status, json::py_json_dumps(sign_envelope(payload), {}));
  }
  test::UpdateHome home_;
  test::TestFeed feed_;
};

TEST_F(UpdateCheck, NewerReleaseIsAvailableAndItsManifestKept) {
  serve(payload());
  auto info = check_update();
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // The size 7 is the length of the text "package" that the fixture's payload describes. The
  // payload has no notes, which the answer gives as null.
  json::Value expected = parse(R"({"configured": true, "available": true, "staged": false, "version": "0.16.0",
                                   "notes": null, "size": 7})");
  EXPECT_EQ(*info, expected);
  json::Value saved = parse(test::read_text(home_.channel() / "manifest.json"));
  EXPECT_EQ(*saved.get("checked_url"), json::Value(feed_.url("/manifest.json")));
  // The saved file carries the added `checked_url` and must still pass validation, or the fallback
  // could never use it.
  EXPECT_TRUE(validate_update_manifest(saved, false).has_value());
}

TEST_F(UpdateCheck, SameVersionOrUsedSequenceIsUpToDate) {
  json::Value same = payload();
  // Equal to the running version, hence not newer. The answer is a success that says "up to date",
  // not the refusal that full validation gives for the same payload.
  same.as_object().set("version", "0.15.45");
  serve(same);
  EXPECT_EQ(*check_update(), parse(R"({"configured": true, "available": false, "version": "0.15.45",
                                        "detail": "当前已是最新版本。"})"));
  // The version is still newer now; the installed sequence 5 alone makes the release unavailable.
  test::write_text(home_.channel() / "active.json", R"({"active": "/x", "sequence": 5})");
  serve(payload());
  auto info = check_update();
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(*info->get("available"), json::Value(false));
}

TEST_F(UpdateCheck, AnInvalidVersionFailsAndLeavesTheSavedManifest) {
  serve(payload());
  ASSERT_TRUE(check_update().has_value());
  const fs::path saved = home_.channel() / "manifest.json";
  const std::string before = test::read_text(saved);
  // A version with two parts, one with a prefix, a number and a null. The last two are no text and
  // are read as empty, so all four end in the same error.
  for (const char* version : {R"("0.16")", R"("v0.17.0")", "17", "null"}) {
    json::Value changed = payload();
    changed.as_object().set("version", parse(version));
    // A higher sequence rules out that the manifest is turned down as already used; only the
    // version is at fault.
    changed.as_object().set("sequence", 6);
    serve(changed);
    auto checked = check_update();
    ASSERT_FALSE(checked.has_value()) << version;
    EXPECT_EQ(checked.error(), AppError::refused("更新版本号无效。")) << version;
    // The version is checked before the file is written, so the earlier manifest must remain byte
    // for byte.
    EXPECT_EQ(test::read_text(saved), before) << version;
  }
}

TEST_F(UpdateCheck, ServerFailureFallsBackToTheSavedManifestOnly) {
  serve(payload());
  ASSERT_TRUE(check_update().has_value());
  // A 503 is an outage and brings back the saved manifest, marked by the extra `detail`.
  feed_.set_manifest(503, "busy");
  EXPECT_EQ(*check_update(), parse(R"({"configured": true, "available": true, "staged": false, "version": "0.16.0",
                                        "notes": null, "size": 7,
                                        "detail": "暂时无法连接更新源，可按上次验证的清单更新。"})"));
  // A 404 is an answer from the feed, so the error is shown although the same saved manifest is
  // still there and valid.
  feed_.set_manifest(404, "gone");
  auto missing = check_update();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "无法读取在线更新清单。");
  // A saved manifest from another address is never offered.
  home_.write_config(test_key().public_key, feed_.url("/manifest.json?moved"));
  // Same outage as before, but the saved `checked_url` no longer equals the configured address.
  feed_.set_manifest(503, "busy");
  auto moved = check_update();
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message, "无法读取在线更新清单。");
}

TEST_F(UpdateCheck, UnconfiguredFeedAsksNothing) {
  home_.write_config("", feed_.url("/manifest.json"));
  EXPECT_EQ(*check_update(), parse(R"({"configured": false, "detail": "未配置签名更新源。"})"));
  home_.write_config(test_key().public_key, "");
  EXPECT_EQ(*check_update(), parse(R"({"configured": false, "detail": "未配置签名更新源。"})"));
  // An empty key or an empty address ends the check before any connection is made.
  EXPECT_TRUE(feed_.requests().empty());
}

TEST_F(UpdateCheck, ForgedOrMalformedManifestsAreErrorsWithoutFallBack) {
  serve(payload());
  ASSERT_TRUE(check_update().has_value());
  json::Value forged = sign_envelope(payload());
  // The payload is changed after signing, so the signature no longer fits its contents.
  forged.as_object().find("payload")->as_object().set("url", "https://evil.example/p.zip");
  feed_.set_manifest(200, json::py_json_dumps(forged, {}));
  // A valid manifest is saved at this point, yet a successful response with a bad signature must
  // not fall back to it. The broken JSON below follows the same rule.
  auto refused = check_update();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "签名校验失败，数据不可用。");
  feed_.set_manifest(200, "{");
  EXPECT_FALSE(check_update().has_value());
}

TEST_F(UpdateCheck, ValidationRulesInOrder) {
  struct Case {
    const char* member;
    const char* value;  // JSON; null text removes the member
    const char* error;
  };
  // Each case changes one member of a good payload. The expiry 1.9e12 lies far in the future but
  // is no integer, and the size is one above the largest accepted. The version 0.15.45 equals the
  // running one and passes every rule but the last.
  const Case cases[] = {
      {"channel", R"("preview")", "更新清单与当前发行渠道不匹配。"},
      {"product", R"("Other")", "更新清单已过期或不适用于本机。"},
      {"platform", R"("linux")", "更新清单已过期或不适用于本机。"},
      {"arch", nullptr, "更新清单已过期或不适用于本机。"},
      {"arch", R"("arm64")", "更新清单已过期或不适用于本机。"},
      {"expires_at", "1000", "更新清单已过期或不适用于本机。"},
      {"expires_at", "1.9e12", "更新清单已过期或不适用于本机。"},
      {"sequence", "0", "更新清单已过期或不适用于本机。"},
      {"size", "536870913", "更新清单已过期或不适用于本机。"},
      {"sha256", R"("ABC")", "更新清单已过期或不适用于本机。"},
      {"version", R"("0.16")", "更新版本号无效。"},
      {"version", R"("0.15.45")", "没有比当前版本更新的发行包。"},
  };
  for (const Case& c : cases) {
    json::Value changed = payload();
    if (c.value == nullptr) {
      changed.as_object().erase(c.member);
    } else {
      changed.as_object().set(c.member, parse(c.value));
    }
    auto validated = validate_update_manifest(sign_envelope(changed), false);
    ASSERT_FALSE(validated.has_value()) << c.member;
    EXPECT_EQ(validated.error().message, c.error) << c.member;
  }
  // The lower-case spelling must be accepted as well, since the architecture is compared without
  // regard to case.
  json::Value lower = payload();
  lower.as_object().set("arch", "amd64");
  EXPECT_TRUE(validate_update_manifest(sign_envelope(lower), false).has_value());
  test::write_text(home_.channel() / "active.json", R"({"sequence": 5})");
  auto used = validate_update_manifest(sign_envelope(payload()), false);
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().message, "此更新清单已使用，不能重复安装。");
  // The same used manifest passes when the history rules are skipped, which is how check_update
  // can answer "up to date" for it.
  EXPECT_TRUE(validate_update_manifest(sign_envelope(payload()), true).has_value());
}

// Takes one staged record through the states of its program: missing, a folder, a file. The record
// itself stays the same throughout, so every change in the result comes from reading it afresh.
TEST_F(UpdateCheck, StagedRecordIsVerifiedAgainWhenRead) {
  json::Value envelope = sign_envelope(payload());
  std::string digest = payload().get("sha256")->as_string();
  fs::path program = release_executable_path(digest);
  ASSERT_TRUE(write_staged_update(program, envelope).has_value());
  EXPECT_FALSE(read_staged_update().has_value());  // the program is missing
  // Creates a folder at the program's own path, parents included, so the path exists but is no
  // regular file.
  fs::create_directories(program);
  EXPECT_FALSE(read_staged_update().has_value()) << "a folder is no program";
  fs::remove(program);
  test::write_text(program, "#!/bin/sh\n");
  auto staged = read_staged_update();
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(*staged->get("staged"), json::Value(true));
  EXPECT_EQ(staged_update_version(), "0.16.0");
  EXPECT_EQ(*release_version_of(program), "0.16.0");
  // A changed key makes the same record unverifiable.
  home_.write_config(test::test_key().public_key.substr(0, 40) + "AAA=", feed_.url("/manifest.json"));
  // Record and program are untouched; only the configured key differs, and that is enough for
  // nothing to count as staged.
  EXPECT_FALSE(read_staged_update().has_value());
  EXPECT_EQ(staged_update_version(), "");
}

}  // namespace
}  // namespace tarvel::updater
