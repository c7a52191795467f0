/*
 * Drives the export and import of a sealed settings file against a fake window, api, dispatch,
 * backend and rights. The Transfer fixture walks the import steps: pick hands out a token, preview
 * opens the file with the passphrase and counts its contents, and apply commits the previewed
 * settings, while the pending state in the api's slot moves between none, picked and previewed.
 * ImportedApply calls the commit stage directly and looks at the document it hands over. A
 * separate Python implementation seals and opens files to check the format in both directions.
 * Replies are mostly compared as dumped JSON, so member order counts too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "desktop/settings/builtin_nodes.h"
#include "desktop/settings/secret_protection.h"
#include "desktop/settings/settings_document.h"
#include "desktop/settings/store_test_support.h"
#include "desktop/settings/test_support.h"
#include "desktop/settings/transfer_export.h"
#include "desktop/settings/transfer_fakes.h"
#include "desktop/settings/transfer_file.h"
#include "desktop/settings/transfer_import.h"
#include "desktop/settings/transfer_payload.h"
#include "desktop/settings/transfer_test_support.h"
#include "tests/helpers/unreadable_files.h"

namespace tarvel::settings {
namespace {

namespace fs = std::filesystem;
using crypto::testing::read_file_bytes;
using crypto::testing::TempDir;
using crypto::testing::write_file_bytes;
using test::dump;
using test::parse;

// Mixes Chinese, a space and ASCII, so two implementations that turned the passphrase into bytes
// differently could not open each other's files.
const std::string kPassphrase = "导出密码 correct";

// Current settings with secrets, the machine's switches and preferences of their own.
const char* const kCurrent = R"({
  "nodes": {"香港 01": {"type": "ss", "server": "hk.example", "port": 443, "cipher": "aes-128-gcm",
                        "password": "当前密码\"x"}},
  "routes": [{"name": "r1", "port": 7901, "exit": "香港 01"}],
  "app_capture": false, "tun_scope": "apps", "system_guard_enabled": true, "exit_guard_enabled": false,
  "ui_preferences": {"theme": "dark", "sidebar_width": 300, "configuration_id": "old"}
})";

// An imported configuration: other nodes and switches.
const char* const kImported = R"({
  "nodes": {"东京": {"type": "ss", "server": "jp.example", "port": 8388, "cipher": "aes-256-gcm",
                     "password": "导入的密码"},
            "美国": {"type": "socks5", "server": "us.example", "port": 1080}},
  "routes": [{"name": "a", "port": 7901, "exit": "东京"}, {"name": "b", "port": 7902, "exit": "美国"}],
  "subscriptions": [{"url": "https://sub.example/token"}],
  "network_profiles": [],
  "app_capture": true, "tun_scope": "all", "system_guard_enabled": false, "exit_guard_enabled": true,
  "monitor_enabled": true, "weight": 0.5,
  "ui_preferences": {"first_run_guide_dismissed": true, "theme": "pink", "sidebar_width": 400, "first_run": false,
                     "configuration_id": "from-file"}
})";

// Holds one machine's worth of state for export and import tests. Members are built in declaration
// order: api comes before dispatch, which is constructed from it, and context comes last because
// it is built from the four fakes. The session and the data folder are declared first and so are
// destroyed after the rest.
class Transfer : public ::testing::Test {
 protected:
  // The live theme is "light" while the document's own is "dark", so a test can tell which of the
  // two an export took.
  Transfer() : api(parse(kCurrent), json::Object{{"theme", json::Value("light")}}), dispatch(api) {
    api.window = &window;
  }

  // Both runners turn a failure into an ordinary JSON value, so a single dump comparison covers
  // success and refusal alike.
  json::Value run_export(const json::Value& payload) { return reply_or_error(export_settings_transfer_action(api, payload)); }
  json::Value run_import(const json::Value& payload) { return reply_or_error(import_settings_transfer(context, payload)); }

  // A successful reply, or {"error": message, "code": code}.
  static json::Value reply_or_error(const std::expected<json::Value, AppError>& r) {
    if (r) return *r;
    return json::Value(json::Object{{"error", json::Value(r.error().message)},
                                    {"code", json::Value(error_code(r.error()))}});
  }
  static json::Value error(std::string_view message, std::string_view code = "action_refused") {
    return json::Value(json::Object{{"error", json::Value(message)}, {"code", json::Value(code)}});
  }

  // The file sealed apart from ours: 1,000,000 iterations, members reordered, indented.
  fs::path python_sealed(std::string_view payload, std::string_view passphrase = kPassphrase) {
    auto results = test::run_python_transfer({{"seal", std::string(payload), std::string(passphrase), 1000000}});
    EXPECT_TRUE(results[0]);
    // The counter gives each sealed file its own name, so several can lie in the folder within one
    // test.
    fs::path path = dir.path() / ("in-" + std::to_string(files++) + ".json");
    write_file_bytes(path, results[0].value_or(""));
    return path;
  }

  // Names the pending state by the index of its variant alternative, so the names must stay in the
  // order in which the alternatives are declared. The slot's mutex is held while the index is
  // read.
  std::string pending_kind() {
    std::lock_guard lock(api.slot.mutex);
    static const char* const names[] = {"none", "picked", "previewed"};
    return names[api.slot.pending.index()];
  }

  test::UserSession user;
  test::DataFolder data;
  TempDir dir;
  int files = 0;
  test::FakeWindow window;
  test::FakeApi api;
  test::FakeDispatch dispatch;
  test::FakeBackend backend;
  test::FakeRights rights;
  TransferContext context{api, dispatch, backend, rights};
};

json::Value export_payload(std::string_view passphrase, std::string_view confirmation) {
  return json::Value(json::Object{{"passphrase", json::Value(passphrase)}, {"confirmation", json::Value(confirmation)}});
}

// Passphrase checks come before the window is touched: no bad pair may open a save dialog.
TEST_F(Transfer, ExportRefusesBeforeAnyDialog) {
  struct Case {
    const char* what;
    json::Value payload;
    json::Value expected;
  };
  // Length is counted in characters, not bytes: seven Chinese characters take 21 bytes in UTF-8
  // and are still too short. A number is not converted to text, so 123456789 is refused in spite
  // of its nine digits. The missing passphrase also differs from its confirmation, yet the reply
  // is about length, so that check comes first.
  const Case cases[] = {
      {"seven characters", export_payload("1234567", "1234567"), error(kPassphraseTooShort)},
      {"seven Chinese characters", export_payload("一二三四五六七", "一二三四五六七"), error(kPassphraseTooShort)},
      {"missing passphrase", parse(R"({"confirmation": "12345678"})"), error(kPassphraseTooShort)},
      {"passphrase not a string", parse(R"({"passphrase": 123456789, "confirmation": "123456789"})"),
       error(kPassphraseTooShort)},
      {"payload not an object", parse("null"), error(kPassphraseTooShort)},
      {"missing confirmation", parse(R"({"passphrase": "12345678"})"), error(kPassphraseMismatch)},
      {"confirmation not a string", parse(R"({"passphrase": "12345678", "confirmation": 12345678})"),
       error(kPassphraseMismatch)},
      {"trailing space", export_payload("12345678", "12345678 "), error(kPassphraseMismatch)},
      {"other case", export_payload("abcdefgh", "ABCDEFGH"), error(kPassphraseMismatch)},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(run_export(c.payload)), dump(c.expected)) << c.what;
  EXPECT_TRUE(window.save_dialogs.empty());

  // With a valid pair the export gets as far as needing the window, and its absence is then an
  // error of its own.
  api.window = nullptr;
  EXPECT_EQ(dump(run_export(export_payload("12345678", "12345678"))), dump(error(window_not_ready)));
}

TEST_F(Transfer, ExportCancelledWritesNothing) {
  // Eight Chinese characters (24 bytes) pass; the dialog is cancelled.
  EXPECT_EQ(dump(run_export(export_payload("八个汉字八个汉字", "八个汉字八个汉字"))), R"({"cancelled": true})");
  ASSERT_EQ(window.save_dialogs.size(), 1u);
  // The save dialog must equal the import dialog apart from the suggested name, so a file saved
  // through one is offered by the other.
  FileDialogRequest expected = transfer_import_dialog();
  expected.file_name = "Tarvel-完整配置.json";
  EXPECT_EQ(window.save_dialogs[0], expected);
  EXPECT_EQ(expected.filters, (std::vector<FileDialogFilter>{{"Tarvel 配置", {"json"}, {}}}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// What the export writes opens in the implementation written apart from ours, to our
// payload byte for byte; two exports differ and open to the same payload; the payload
// carries the live preferences, not the document's own.
TEST_F(Transfer, ExportedFilesOpenElsewhereToThePayload) {
  // The folder "new" does not exist yet, so the export has to create it; second.json already holds
  // other bytes, which must be replaced completely.
  const fs::path first = dir.path() / "new" / "out.json", second = dir.path() / "second.json";
  write_file_bytes(second, "an older file");
  window.save_answers = {first, second};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dump(run_export(export_payload(kPassphrase, kPassphrase))), R"({"detail": "完整配置已导出。"})");
  }
  // The expected payload goes through the same record and writer as the export, with just the
  // preferences swapped for the live ones. Comparing with the text of kCurrent would fail on
  // spacing alone.
  Settings expected = *settings_from_json(kCurrent);
  expected.ui_preferences = Field<UiPreferences>::typed(*ui_preferences_from_value(parse(R"({"theme": "light"})")));
  const std::string payload = *settings_to_json(expected);
  // The password contains a quotation mark, so finding it in this form also shows that escaping
  // survives the trip through the record.
  EXPECT_NE(payload.find(R"("password":"当前密码\"x")"), std::string::npos) << "secrets travel in the clear inside";
  EXPECT_TRUE(payload.ends_with(R"("ui_preferences":{"theme":"light"}})")) << payload;

  const std::string a = read_file_bytes(first), b = read_file_bytes(second);
  EXPECT_NE(a, b);
  // The payload holds the password in the clear, so its absence from the file's bytes shows that
  // the payload was really sealed.
  EXPECT_EQ(a.find("当前密码"), std::string::npos);
  // The third request opens the first file with a wrong passphrase and must give no payload, which
  // keeps the two successes from being meaningless.
  auto opened = test::run_python_transfer({{"open", a, kPassphrase}, {"open", b, kPassphrase}, {"open", a, "x"}});
  EXPECT_EQ(opened[0], payload);
  EXPECT_EQ(opened[1], payload);
  EXPECT_FALSE(opened[2]);
  // The second file must open with our own reader too, so writer and reader cannot drift apart
  // unnoticed.
  EXPECT_EQ(open_transfer_file(b, kPassphrase), payload);
}

// Settings the record cannot be made of fail as invalid JSON with the decoder's words, and
// nothing is written.
TEST_F(Transfer, ExportOfAnUndecodableDocumentIsAnInvalidJsonFailure) {
  api.replace_settings(parse("[5]"));
  // A path is ready for the dialog, so the empty folder checked below cannot be put down to a
  // cancelled dialog.
  window.save_answers = {dir.path() / "out.json"};
  EXPECT_EQ(dump(run_export(export_payload(kPassphrase, kPassphrase))),
            dump(error("invalid type: sequence, expected struct Settings", "invalid_json")));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Both targets are impossible in different ways: one has a regular file as its parent, the other
// is itself a folder with something in it. Neither may be changed by the attempt.
TEST_F(Transfer, ExportWriteFailureIsTheSystemsErrorAndLeavesThePathAlone) {
  write_file_bytes(dir.path() / "file", "x");
  fs::create_directories(dir.path() / "folder");
  write_file_bytes(dir.path() / "folder" / "kept", "y");
  // A folder where the file's folder should be; a folder where the file should be.
  window.save_answers = {dir.path() / "file" / "out.json", dir.path() / "folder"};
  for (int i = 0; i < 2; ++i) {
    json::Value reply = run_export(export_payload(kPassphrase, kPassphrase));
    ASSERT_NE(reply.get("error"), nullptr) << dump(reply);
    // The code belongs to the system error, so the test asks only that it is not reported as a
    // refusal.
    EXPECT_NE(reply.get("code")->as_string(), "action_refused");
  }
  EXPECT_EQ(read_file_bytes(dir.path() / "file"), "x");
  EXPECT_EQ(read_file_bytes(dir.path() / "folder" / "kept"), "y");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "folder"})) << "no temporary file is left";
}

// Follows one import from pick to disk and checks each place the result reaches: the reply, the
// slot, the commit, the current document, the live preferences and the stored file.
TEST_F(Transfer, ImportedFileAppliesWithTheMachinesSwitchesAndNewPreferences) {
  json::PyJsonOptions indented;
  // The payload is indented before it is sealed, so the import cannot depend on the compact layout
  // that our own export writes.
  indented.indent = 1;
  window.open_answers = {python_sealed(json::py_json_dumps(parse(kImported), indented))};
  json::Value picked = run_import(parse(R"({"step": "pick"})"));
  ASSERT_NE(picked.get("token"), nullptr) << dump(picked);
  const std::string token = picked.get("token")->as_string();
  // Picking returns nothing but a token to go on with; the dialog it opened must be the plain
  // import dialog without a suggested file name.
  EXPECT_EQ(window.open_dialogs, (std::vector<FileDialogRequest>{transfer_import_dialog()}));

  // The same object serves preview and apply: set() replaces the step below, while token and
  // passphrase stay in it. Apply works on the record the preview left, found by the token.
  json::Object step{{"step", json::Value("preview")}, {"token", json::Value(token)},
                    {"passphrase", json::Value(kPassphrase)}};
  EXPECT_EQ(dump(run_import(json::Value(step))),
            R"({"routes": 2, "nodes": 2, "subscriptions": 1, "profiles": 0, "cloud_devices": 0})");
  step.set("step", json::Value("apply"));
  step.set("confirmed", json::Value(true));
  EXPECT_EQ(dump(run_import(json::Value(step))), R"({"detail": "完整配置已导入。"})");
  // A successful apply empties the slot, which is why the last check of this test, sending the
  // same step again, is told to pick anew.
  EXPECT_EQ(pending_kind(), "none");
  // The import takes the dispatch slot under its action name and gives it back once; a begin
  // without its end would leave later actions refused as busy.
  EXPECT_EQ(dispatch.begun, std::vector<std::string>{"import_settings_transfer"});
  EXPECT_EQ(dispatch.ended, std::vector<std::string>{"import_settings_transfer"});
  ASSERT_EQ(dispatch.commits.size(), 1u);
  EXPECT_EQ(dispatch.commits[0].label, "完整配置已导入");
  // The import commits without asking for a start, and the commit must happen while the UI mutex
  // is held.
  EXPECT_FALSE(dispatch.commits[0].start);
  EXPECT_TRUE(dispatch.commits[0].under_ui_mutex);

  const json::Value& doc = *api.current_settings();
  // The four switches are the machine's; everything else came with the file.
  for (const char* name : {"app_capture", "tun_scope", "system_guard_enabled", "exit_guard_enabled"}) {
    // kImported gives each of the four switches a value other than kCurrent's, so a value leaking
    // in from the file would show here.
    EXPECT_EQ(dump(*doc.get(name)), dump(*parse(kCurrent).get(name))) << name;
  }
  EXPECT_EQ(dump(*doc.get("monitor_enabled")), "true");
  EXPECT_NE(doc.get("nodes")->get("东京"), nullptr);
  const json::Value& prefs = *doc.get("ui_preferences");
  const std::string id = prefs.get("configuration_id")->as_string();
  // The identifier is new on each import, so it is taken out of a copy before the rest is compared
  // as text.
  json::Object without_id = prefs.as_object();
  without_id.erase("configuration_id");
  // From the file's preferences "pink" and the dismissed guide are kept. The width 400 is not
  // accepted and becomes null, and the unknown first_run is dropped.
  EXPECT_EQ(dump(json::Value(without_id)), R"({"theme": "pink", "sidebar_width": null, "first_run_guide_dismissed": true})");
  EXPECT_EQ(prefs.as_object()[3].key, "configuration_id");
  // The identifier has the text form of a UUID: 32 lower-case hexadecimal digits and four hyphens,
  // 36 characters in all. The "from-file" value of the imported document could not pass.
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(hyphen ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
  }
  // In a version 4 UUID the character at index 14 is the version. The one at index 19 starts with
  // the bits 10, which leaves 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  // The live preferences take over the imported values but not the identifier, which stays in the
  // document.
  EXPECT_EQ(dump(json::Value(api.copy_ui_preferences())), dump(json::Value(without_id)));
  EXPECT_EQ(api.notified, 1);

  // On disk the secrets are protected again and come back with the load.
  const std::string on_disk = read_file_bytes(data.path() / "settings.json");
  // The raw bytes are searched rather than the parsed document, so a secret would be found
  // wherever in the file it had ended up. The subscription address counts as a secret because it
  // carries a token.
  EXPECT_EQ(on_disk.find("导入的密码"), std::string::npos);
  EXPECT_EQ(on_disk.find("sub.example/token"), std::string::npos);
  auto stored = parse(on_disk);
  EXPECT_TRUE(has_protected_prefix(stored.get("nodes")->get("东京")->get("password")->as_string()));
  // Loading through the normal path proves that the protected password is not just hidden but can
  // be recovered under this session.
  auto loaded = load_settings_file();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->get("nodes")->get("东京")->get("password")->as_string(), "导入的密码");

  // The token is spent.
  EXPECT_EQ(dump(run_import(json::Value(step))), dump(error(kImportPickAgain)));
}

// A routes list holding a stray element loads as a list and is exported as it stands, so
// the user's own export imports again with the element in its place.
TEST_F(Transfer, OwnExportWithAStrayRouteElementImportsAgain) {
  // The null and the "x" are no route objects. Dropping them on the way would change the count and
  // the position of what the user had.
  const char* const current = R"({"nodes": {"香港 01": {"type": "ss", "server": "hk.example", "port": 443,
                                                       "cipher": "aes-128-gcm", "password": "p"}},
                                  "routes": [{"name": "r1", "port": 7901, "exit": "香港 01"}, null, "x"]})";
  api.replace_settings(parse(current));
  const fs::path file = dir.path() / "own.json";
  window.save_answers = {file};
  ASSERT_EQ(dump(run_export(export_payload(kPassphrase, kPassphrase))), R"({"detail": "完整配置已导出。"})");

  window.open_answers = {file};
  // The picked path is the file exported just above, so no Python is involved: this is our writer
  // followed by our reader.
  const std::string token = run_import(parse(R"({"step": "pick"})")).get("token")->as_string();
  json::Object step{{"step", json::Value("preview")}, {"token", json::Value(token)},
                    {"passphrase", json::Value(kPassphrase)}};
  // The count is 3 although one element is a real route, because the preview counts list elements
  // and not usable routes.
  EXPECT_EQ(dump(run_import(json::Value(step))),
            R"({"routes": 3, "nodes": 1, "subscriptions": 0, "profiles": 0, "cloud_devices": 0})");
  step.set("step", json::Value("apply"));
  step.set("confirmed", json::Value(true));
  EXPECT_EQ(dump(run_import(json::Value(step))), R"({"detail": "完整配置已导入。"})");
  // The expectation goes through the settings record as well, so changes made by reading and
  // writing the record appear on both sides, and just a loss caused by the transfer would differ.
  const json::Value expected = settings_to_value(*parse_settings(parse(current)));
  // The routes are checked in memory and on disk, since the commit has to bring both to the same
  // state.
  EXPECT_EQ(dump(*api.current_settings()->get("routes")), dump(*expected.get("routes")));
  EXPECT_EQ(dump(*parse(read_file_bytes(data.path() / "settings.json")).get("routes")), dump(*expected.get("routes")));
}

// The steps of one import in order, each with the reply it must give and the pending
// state it must leave. "$T" in a payload stands for the newest token, "$OLD" for the one before.
TEST_F(Transfer, ImportStateTable) {
  const fs::path good = python_sealed(json::py_json_dumps(parse(kImported), {}));
  // One answer is used for each dialog opened. The leading empty one makes the first pick a
  // cancelled dialog; the later picks get the same good file and still have to yield new tokens.
  window.open_answers = {std::nullopt, good, good, good, good, good};
  // The three flags set up the fakes for a single row. They default to false, so a row mentions
  // them just where it needs a busy dispatch, a failing commit or a missing window.
  struct Step {
    const char* payload;
    const char* reply;  // the reply's text, or an error message
    const char* pending;
    bool busy = false;
    bool commit_fails = false;
    bool no_window = false;
  };
  // Must outlive the table, because rows hold pointers into it through c_str().
  const std::string counts = R"({"routes": 2, "nodes": 2, "subscriptions": 1, "profiles": 0, "cloud_devices": 0})";
  // Rows depend on the ones before them, so adding or moving one changes what the next finds. A
  // wrong token or a missing confirmation leaves the state as it was, but a failed preview drops
  // an earlier record and falls back to picked. A busy dispatch or a failed commit keeps the
  // record for another try. "Apply" and a missing step are refused as unconfirmed although
  // confirmed is true. The last row goes from picked to none: a new pick ends the old one even
  // when no window is there.
  const Step steps[] = {
      {R"({"step": "preview", "token": "x", "passphrase": "p"})", "请重新选择配置文件。", "none"},
      {R"({"step": "pick"})", R"({"cancelled": true})", "none"},
      {R"({"step": "preview", "token": "x", "passphrase": "p"})", "请重新选择配置文件。", "none"},
      {R"({"step": "pick"})", "token", "picked"},
      {R"({"step": "pick"})", "token", "picked"},
      {R"({"step": "preview", "token": "$OLD", "passphrase": "$P"})", "请重新选择配置文件。", "picked"},
      {R"({"step": "preview", "passphrase": "$P"})", "请重新选择配置文件。", "picked"},
      {R"({"step": "preview", "token": 1, "passphrase": "$P"})", "请重新选择配置文件。", "picked"},
      {R"({"step": "apply", "token": "$T", "confirmed": true})", "请先预览完整配置。", "picked"},
      {R"({"step": "preview", "token": "$T", "passphrase": "$P "})", "密码错误或配置文件无效。", "picked"},
      {R"({"step": "preview", "token": "$T", "passphrase": "$P"})", counts.c_str(), "previewed"},
      // A second preview drops the record during the step and reads the file again.
      {R"({"step": "preview", "token": "$T", "passphrase": "wrong"})", "密码错误或配置文件无效。", "picked"},
      {R"({"step": "preview", "token": "$T", "passphrase": "$P"})", counts.c_str(), "previewed"},
      {R"({"step": "apply", "token": "$T", "confirmed": "true"})", "请先确认替换当前配置。", "previewed"},
      {R"({"step": "apply", "token": "$T"})", "请先确认替换当前配置。", "previewed"},
      {R"({"step": "Apply", "token": "$T", "confirmed": true})", "请先确认替换当前配置。", "previewed"},
      {R"({"token": "$T", "confirmed": true})", "请先确认替换当前配置。", "previewed"},
      {R"({"step": "apply", "token": "$T", "confirmed": true})", "另一项操作正在进行，请稍后重试。", "previewed", true},
      {R"({"step": "apply", "token": "$T", "confirmed": true})", "提交失败", "previewed", false, true},
      // Sent again with the same token, no new preview needed.
      {R"({"step": "apply", "token": "$T", "confirmed": true})", R"({"detail": "完整配置已导入。"})", "none"},
      {R"({"step": "preview", "token": "$T", "passphrase": "$P"})", "请重新选择配置文件。", "none"},
      {R"({"step": "pick"})", "token", "picked"},
      {R"({"step": "cancel", "token": "$T"})", "null", "none"},
      {R"({"step": "pick"})", "token", "picked"},
      {R"({"step": "pick"})", "窗口尚未就绪。", "none", false, false, true},
  };
  std::string token, old;
  // Puts the current values into a row's text before it is parsed. Each placeholder is searched
  // again from the start after a replacement, so the values must not contain the placeholder
  // themselves, nor a quotation mark or backslash that would break the JSON.
  auto fill = [&](std::string text) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"$OLD", old}, {"$T", token}, {"$P", kPassphrase}}) {
      for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
  };
  int applied = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.payload);
    // The fakes are set again for each row, so a busy dispatch or a failing commit does not carry
    // over into the next.
    dispatch.busy = s.busy;
    dispatch.commit_error = s.commit_fails ? std::optional(AppError::refused("提交失败")) : std::nullopt;
    api.window = s.no_window ? nullptr : &window;
    // Taken as text before the step, so a refused step can be shown to have left the document
    // alone.
    const std::string before = dump(*api.current_settings());
    json::Value reply = run_import(parse(fill(s.payload)));
    // Tokens cannot be known ahead, so the word "token" in a row means any reply that carries one
    // different from the last.
    if (std::string_view(s.reply) == "token") {
      ASSERT_NE(reply.get("token"), nullptr) << dump(reply);
      // The newest token moves to old first. After the two picks in a row, "$OLD" is the first
      // pick's token, which the second pick has made useless.
      old = token;
      token = reply.get("token")->as_string();
      EXPECT_NE(token, old);
    } else if (const json::Value* message = reply.get("error")) {
      EXPECT_EQ(message->as_string(), s.reply);
      EXPECT_EQ(reply.get("code")->as_string(), "action_refused");
      EXPECT_EQ(dump(*api.current_settings()), before) << "a refusal changes nothing";
    } else {
      EXPECT_EQ(dump(reply), s.reply);
    }
    // Checked after successes and refusals alike, because the wrong state after a refusal would
    // only surface in a later row.
    EXPECT_EQ(pending_kind(), s.pending);
    applied += reply.get("detail") != nullptr;
  }
  // One row in the table may succeed in applying. More would mean that a refused or repeated apply
  // got through.
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(dispatch.begun.size(), dispatch.ended.size()) << "every slot taken is given back";
  EXPECT_FALSE(dispatch.busy);
}

TEST_F(Transfer, PreviewRefusesUnreadableAndIncompleteFiles) {
  struct Case {
    const char* what;
    std::string payload;  // sealed apart from ours; empty: the path is prepared below
    const char* reply;
  };
  // These payloads are sealed correctly and the passphrase is right, so the failures arise from
  // the content after opening. They still give the same message as a wrong passphrase. The reading
  // is strict about a byte-order mark, a trailing comma, a second value and a repeated known
  // member, but accepts a line feed at the end.
  const Case cases[] = {
      {"no routes", R"({"nodes": {}})", "密码错误或配置文件无效。"},
      {"nodes as a list", R"({"nodes": [], "routes": []})", "密码错误或配置文件无效。"},
      {"routes raw", R"({"nodes": {}, "routes": {}})", "密码错误或配置文件无效。"},
      {"second object", R"({"nodes": {}, "routes": []}{})", "密码错误或配置文件无效。"},
      {"comma before the brace", R"({"nodes": {}, "routes": [],})", "密码错误或配置文件无效。"},
      {"byte-order mark", "\xEF\xBB\xBF{\"nodes\": {}, \"routes\": []}", "密码错误或配置文件无效。"},
      {"known member twice", R"({"nodes": {}, "routes": [], "nodes": {}})", "密码错误或配置文件无效。"},
      {"not JSON at all", "settings", "密码错误或配置文件无效。"},
      {"line feed after", "{\"nodes\": {}, \"routes\": []}\n",
       R"({"routes": 0, "nodes": 0, "subscriptions": 0, "profiles": 0, "cloud_devices": 0})"},
      {"raw lists count 0", R"({"nodes": {"a": 1}, "routes": [], "subscriptions": {}, "cloud_devices": 3})",
       R"({"routes": 0, "nodes": 1, "subscriptions": 0, "profiles": 0, "cloud_devices": 0})"},
      // A list keeps its stray elements and stays a list: each one counts.
      {"stray route elements", R"({"nodes": {}, "routes": [null, "x", {"name": "a"}]})",
       R"({"routes": 3, "nodes": 0, "subscriptions": 0, "profiles": 0, "cloud_devices": 0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case picks anew, which replaces whatever the case before it left pending.
    window.open_answers = {python_sealed(c.payload)};
    std::string token = run_import(parse(R"({"step": "pick"})")).get("token")->as_string();
    json::Object step{{"step", json::Value("preview")}, {"token", json::Value(token)},
                      {"passphrase", json::Value(kPassphrase)}};
    json::Value reply = run_import(json::Value(step));
    // An error is compared by its message alone and a success by its whole dump, so one column of
    // the table can hold either.
    EXPECT_EQ(reply.get("error") ? reply.get("error")->as_string() : dump(reply), c.reply);
  }

  // A file gone since it was picked, and a folder in its place.
  const fs::path gone = python_sealed(R"({"nodes": {}, "routes": []})");
  // Picking does not look into the file, so both of these give a token and fail only at the
  // preview.
  window.open_answers = {gone, dir.path()};
  for (const char* code : {"action_refused", "io_error"}) {
    std::string token = run_import(parse(R"({"step": "pick"})")).get("token")->as_string();
    // The file is removed after the first pick and before its preview. In the second round it is
    // already gone, and fs::remove just returns false.
    fs::remove(gone);
    json::Object step{{"step", json::Value("preview")}, {"token", json::Value(token)},
                      {"passphrase", json::Value(kPassphrase)}};
    json::Value reply = run_import(json::Value(step));
    ASSERT_NE(reply.get("error"), nullptr);
    EXPECT_EQ(reply.get("code")->as_string(), code);
    // The folder's message comes from the system, so only its code is compared.
    if (std::string_view(code) == "action_refused") {
      EXPECT_EQ(reply.get("error")->as_string(), "无法读取配置文件。");
    }
    // The pick survives the failed read, so the user can try the preview again with the same
    // token.
    EXPECT_EQ(pending_kind(), "picked");
  }
}

// Exactly 64 MiB with white-space padding is read and opens; one byte more is refused.
TEST_F(Transfer, SixtyFourMebibytesIsTheLargestFileRead) {
  const std::string payload = R"({"nodes": {}, "routes": []})";
  // Our own sealing is used here because the size limit applies to the file's bytes and not to who
  // wrote them.
  std::string file = *seal_transfer_file(payload, kPassphrase);
  file.insert(0, "\n\t");
  // The two leading characters are inserted first, so file.size() already includes them and the
  // spaces bring the total to exactly the limit.
  file.append(kTransferFileMaxBytes - file.size(), ' ');
  const fs::path path = dir.path() / "big.json";
  write_file_bytes(path, file);
  auto read = read_transfer_candidate(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), kTransferFileMaxBytes);
  // Two answers for the same path: one pick at the limit, and one after the file has grown by a
  // byte.
  window.open_answers = {path, path};
  std::string token = run_import(parse(R"({"step": "pick"})")).get("token")->as_string();
  json::Object step{{"step", json::Value("preview")}, {"token", json::Value(token)},
                    {"passphrase", json::Value(kPassphrase)}};
  EXPECT_EQ(run_import(json::Value(step)).get("routes")->as_u64(), 0u);

  // Still valid JSON that would open, so the size alone decides the refusal.
  write_file_bytes(path, file + " ");
  auto refused = read_transfer_candidate(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::refused("密码错误或配置文件无效。"));
  // The limit is checked through the preview as well as the direct read. Only the token changes in
  // the step, which still says preview.
  token = run_import(parse(R"({"step": "pick"})")).get("token")->as_string();
  step.set("token", json::Value(token));
  EXPECT_EQ(dump(run_import(json::Value(step))), dump(error("密码错误或配置文件无效。")));
}

// A picked name that cannot be opened as a file is refused at once as unreadable, a folder
// with the system's read error, and a file past the bound as no transfer file.
TEST_F(Transfer, APickThatCannotBeReadIsRefusedAtOnce) {
  // The folder is the one case that keeps its system error; the FIFO and the vanished file share a
  // refusal, and the oversized file gets the message of a file that does not open.
  const struct {
    tarvel::testing::Unreadable kind;
    AppError error;
  } cases[] = {
      {tarvel::testing::Unreadable::fifo, AppError::refused("无法读取配置文件。")},
      {tarvel::testing::Unreadable::folder, AppError::io(sys::IoError::os(EISDIR))},
      {tarvel::testing::Unreadable::vanished, AppError::refused("无法读取配置文件。")},
      {tarvel::testing::Unreadable::oversized, AppError::refused("密码错误或配置文件无效。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tarvel::testing::unreadable_name(c.kind));
    const fs::path path = dir.path() / "picked.json";
    // All cases use the same path, and one of them leaves a folder there, so whatever is in the
    // way is removed with its contents.
    fs::remove_all(path);
    tarvel::testing::make_unreadable(path.string(), c.kind, kTransferFileMaxBytes);
    // Opening a FIFO for reading normally waits until a writer appears, so a read that opened it
    // plainly would hang here instead of answering.
    auto read = tarvel::testing::answered_at_once([&] { return read_transfer_candidate(path); }, path.string());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace tarvel::settings

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;

// Goes straight to the stage after preview with an already parsed document, so no file, passphrase
// or token takes part and the tests see exactly what is handed to the commit.
class ImportedApply : public ::testing::Test {
 protected:
  // The document as the commit received it, or the error.
  std::string apply(const char* current, const char* imported) {
    api.replace_settings(parse(current));
    auto r = apply_imported_configuration(context, parse(imported));
    if (!r) return "error: " + r.error().message;
    // Commits pile up in the fake over a test, so the last one belongs to this call.
    return dump(dispatch.commits.back().document);
  }
  // The identifier differs on each apply and has to go before a committed document can be compared
  // with a fixed text.
  static std::string without_id(std::string text) {
    auto doc = parse(text);
    doc.get("ui_preferences")->as_object().erase("configuration_id");
    return dump(doc);
  }

  test::UserSession user;
  test::DataFolder data;
  test::FakeApi api{parse("{}"), json::Object{{"theme", json::Value("dark")}}};
  test::FakeDispatch dispatch{api};
  test::FakeBackend backend;
  test::FakeRights rights;
  TransferContext context{api, dispatch, backend, rights};
};

// The four switches come from the current document whatever the file says, and preferences are
// rebuilt from the defaults plus the valid members of the file.
TEST_F(ImportedApply, SwitchesStayTheMachinesAndPreferencesAreFiltered) {
  struct Case {
    const char* current;
    const char* imported;
    const char* committed;  // without the configuration_id, which comes last in ui_preferences
  };
  // The second row traced: the file has nodes, routes, tun_scope, other, last. app_capture is
  // appended; tun_scope is missing here, so it is removed and app_capture moves into its place;
  // exit_guard_enabled is then appended. The result is nodes, routes, app_capture, other, last,
  // exit_guard_enabled. Among the preferences, the theme is case-sensitive ("pink" stays, "PINK"
  // becomes "system"), width 168 is accepted and 400 becomes null.
  const Case cases[] = {
      // Kept in place; the file's values never win.
      {R"({"app_capture": false, "tun_scope": "apps", "system_guard_enabled": true, "exit_guard_enabled": false})",
       R"({"nodes": {}, "routes": [], "app_capture": true, "tun_scope": "all", "exit_guard_enabled": true,
           "system_guard_enabled": false})",
       R"({"nodes": {}, "routes": [], "app_capture": false, "tun_scope": "apps", "exit_guard_enabled": false,
           "system_guard_enabled": true, "ui_preferences": {"theme": "system", "sidebar_width": null}})"},
      // Missing there: added at the end; missing here: removed, the last member (app_capture,
      // just added) taking its place.
      {R"({"app_capture": false, "exit_guard_enabled": true})",
       R"({"nodes": {}, "routes": [], "tun_scope": "all", "other": 1, "last": 2})",
       R"({"nodes": {}, "routes": [], "app_capture": false, "other": 1, "last": 2, "exit_guard_enabled": true,
           "ui_preferences": {"theme": "system", "sidebar_width": null}})"},
      // Only valid members, over the defaults, in their place.
      {"{}", R"({"nodes": {}, "routes": [], "ui_preferences": {"theme": "pink", "sidebar_width": 400, "first_run": false}})",
       R"({"nodes": {}, "routes": [], "ui_preferences": {"theme": "pink", "sidebar_width": null}})"},
      {"{}",
       R"({"nodes": {}, "routes": [], "ui_preferences": {"first_run_guide_dismissed": true, "sidebar_width": 168,
           "theme": "PINK", "configuration_id": "old"}})",
       R"({"nodes": {}, "routes": [], "ui_preferences": {"theme": "system", "sidebar_width": 168,
           "first_run_guide_dismissed": true}})"},
      {"{}", R"({"nodes": {}, "routes": [], "ui_preferences": "dark"})",
       R"({"nodes": {}, "routes": [], "ui_preferences": {"theme": "system", "sidebar_width": null}})"},
      // The built-in node is put back as the build defines it.
      {"{}", R"({"nodes": {"隧道Y": {"type": "ss"}}, "routes": []})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imported);
    std::string committed = apply(c.current, c.imported);
    // In this row the file brings its own incomplete node under the built-in name; just that node
    // is compared, and it must equal the built-in definition rather than the file's.
    if (c.committed == nullptr) {
      EXPECT_EQ(dump(*parse(committed).get("nodes")->get("隧道Y")), dump(builtin_node(nullptr)));
      continue;
    }
    // The repair adds the built-in node to every document.
    json::Value expected = parse(c.committed);
    // set() appends a new member, so the built-in node is expected after the nodes from the file.
    expected.get("nodes")->as_object().set(std::string(builtin_node_name), builtin_node(nullptr));
    EXPECT_EQ(without_id(committed), dump(expected));
    json::Object live = parse(committed).get("ui_preferences")->as_object();
    // Being last, the identifier can be erased without disturbing the order of the other members
    // in the comparison below.
    EXPECT_EQ(live.members().back().key, "configuration_id");
    live.erase("configuration_id");
    EXPECT_EQ(dump(json::Value(api.copy_ui_preferences())), dump(json::Value(live)));
  }
  // One notice for each of the six rows, the built-in node's included, so a new row has to raise
  // this number.
  EXPECT_EQ(api.notified, 6);
  // Each apply names a configuration of its own.
  std::set<std::string> ids;
  for (const auto& commit : dispatch.commits) {
    ids.insert(commit.document.get("ui_preferences")->get("configuration_id")->as_string());
  }
  // A set drops duplicates, so equal sizes mean that no two commits share an identifier.
  EXPECT_EQ(ids.size(), dispatch.commits.size());
}

// The import is refused when four things meet: a running core, capture switched on, no
// administrator and a service state other than "running". Changing any one of them lets it
// through.
TEST_F(ImportedApply, CaptureWithARunningCoreNeedsRights) {
  struct Case {
    bool running;
    const char* capture;  // the current document's app_capture, which the import keeps
    bool admin;
    const char* state;
    bool refused;
  };
  // Capture is judged by truthiness and not by type: "yes" and 1 count as on, 0 and the empty
  // string as off. The states "missing" and "unavailable" are refused just like "stopped".
  const Case cases[] = {
      {true, "true", false, "stopped", true},
      {true, "\"yes\"", false, "missing", true},
      {true, "1", false, "unavailable", true},
      {false, "true", false, "stopped", false},
      {true, "false", false, "stopped", false},
      {true, "0", false, "stopped", false},
      {true, "\"\"", false, "stopped", false},
      {true, "true", true, "stopped", false},
      {true, "true", false, "running", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.capture) + " " + c.state);
    backend.running = c.running;
    rights.admin = c.admin;
    rights.state = c.state;
    // An accepted import replaces the live preferences, so they are put back to let the refusal
    // check below start from a known value in each row.
    api.set_live_preferences(json::Object{{"theme", json::Value("dark")}});
    // The list of commits grows over the rows, so each row compares with the count it started
    // from.
    std::size_t commits = dispatch.commits.size();
    std::string current = std::string(R"({"app_capture": )") + c.capture + "}";
    // The file itself has capture off. Refusals still happen, which shows that the check looks at
    // the machine's kept value and not at the imported one.
    std::string result = apply(current.c_str(), R"({"nodes": {}, "routes": [], "app_capture": false})");
    if (c.refused) {
      EXPECT_EQ(result, "error: 新配置需要 Tarvel TUN 服务，请先停止链路再导入。");
      EXPECT_EQ(dispatch.commits.size(), commits);
      // The rights check has to come before the preferences are replaced, or a refused import
      // would already have changed the theme.
      EXPECT_EQ(dump(json::Value(api.copy_ui_preferences())), R"({"theme": "dark"})");
    } else {
      EXPECT_EQ(dispatch.commits.size(), commits + 1);
    }
  }
}

// The first half fails the commit and looks for traces; the second runs a whole import whose
// commit succeeds with an extra notice.
TEST_F(ImportedApply, AFailedCommitChangesNothingAndACommitNoticeStaysOut) {
  dispatch.commit_error = AppError::refused("运行中至少需要保留一条链路，请先停止再修改。");
  api.replace_settings(parse(R"({"nodes": {}, "routes": []})"));
  auto failed = apply_imported_configuration(context, parse(R"({"nodes": {"a": {}}, "routes": []})"));
  ASSERT_FALSE(failed);
  // The commit's error comes back unchanged, so the user reads the actual reason and not a general
  // import failure.
  EXPECT_EQ(failed.error(), *dispatch.commit_error);
  // Preferences, document and notice count are all as before. Preferences replaced ahead of a
  // failed commit would show a theme that belongs to no stored configuration.
  EXPECT_EQ(dump(json::Value(api.copy_ui_preferences())), R"({"theme": "dark"})");
  EXPECT_EQ(dump(*api.current_settings()), R"({"nodes": {}, "routes": []})");
  EXPECT_EQ(api.notified, 0);

  // Whatever the commit replies beside its success, the import's reply is its own.
  dispatch.commit_error.reset();
  dispatch.commit_reply = parse(R"({"elevation_required": true})");
  test::FakeWindow window;
  crypto::testing::TempDir dir;
  const auto path = dir.path() / "in.json";
  // Eight characters are enough here, the same length the export accepts.
  crypto::testing::write_file_bytes(path, *seal_transfer_file(R"({"nodes": {}, "routes": []})", "12345678"));
  window.open_answers = {path};
  api.window = &window;
  std::string token = import_settings_transfer(context, parse(R"({"step": "pick"})"))->get("token")->as_string();
  json::Object step{{"step", json::Value("preview")}, {"token", json::Value(token)},
                    {"passphrase", json::Value("12345678")}};
  // The preview has to succeed first, since apply takes the record it leaves in the slot.
  ASSERT_TRUE(import_settings_transfer(context, json::Value(step)));
  step.set("step", json::Value("apply"));
  step.set("confirmed", json::Value(true));
  auto reply = import_settings_transfer(context, json::Value(step));
  ASSERT_TRUE(reply) << reply.error().message;
  // Compared as a whole, so the commit's elevation_required member would show if it were passed
  // on.
  EXPECT_EQ(dump(*reply), R"({"detail": "完整配置已导入。"})");
}

}  // namespace
}  // namespace tarvel::settings
