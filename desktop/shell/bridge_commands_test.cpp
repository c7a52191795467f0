/*
 * Drives the bridge commands without a web view: JSON messages go into handle_message or
 * handle_command, and a promise catches the reply that may come from a pool thread. The fixture's
 * echo backend records the calls that reach it, which shows what was refused on the way. Further
 * tests hold one call open to prove that others still run, and read the generated scripts back as
 * the page would.
 */
#include "desktop/shell/bridge_commands.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/shell/fake_backend.h"

namespace tarvel::shell {
namespace {

json::Value parse(std::string_view text) { return json::parse_json_text(text).value(); }

// Waits for the one answer a command gives.
struct Answer {
  // Takes a single reply: a second set_value would throw, and the future can be read once.
  std::promise<BridgeReply> promise;
  std::future<BridgeReply> future = promise.get_future();
  BridgeResponder responder() {
    // Holds a pointer to this Answer, so the Answer must stay in place until the reply has come.
    return [this](BridgeReply reply) { promise.set_value(std::move(reply)); };
  }
  BridgeReply get() {
    // The time limit reports a command that is late; the reply itself is taken on the next line.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }
};

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    // Runs on the pool's threads while the test reads from its own, so the list is guarded by the
    // mutex.
    backend_->on_call = [this](const std::string& action, const json::Value& payload) {
      std::lock_guard lock(mutex_);
      calls_.push_back(action + " " + json::py_json_dumps(payload, {}));
    };
  }
  // Returns after the reply, so messages sent one after another reach the backend in that order
  // and their calls are already recorded.
  BridgeReply send(const char* message, std::string_view origin = kPageOrigin) {
    Answer answer;
    bridge_.handle_message(parse(message), origin, answer.responder());
    return answer.get();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::shared_ptr<EchoBackend> backend_ = std::make_shared<EchoBackend>();
  std::shared_ptr<TrayVisibility> tray_ = std::make_shared<TrayVisibility>();
  BridgeCommands bridge_{backend_, tray_, "k3y"};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(Bridge, RefusesMessagesWithoutTheKeyOrFromAnotherOrigin) {
  const struct {
    const char* message;
    const char* origin;
  } cases[] = {
      {R"({"cmd": "call", "args": {"action": "x"}})", "tarvel://localhost"},
      {R"({"key": "k3", "cmd": "call", "args": {"action": "x"}})", "tarvel://localhost"},
      {R"({"key": "k3yy", "cmd": "call", "args": {"action": "x"}})", "tarvel://localhost"},
      {R"({"key": null, "cmd": "call", "args": {"action": "x"}})", "tarvel://localhost"},
      {R"({"key": "k3y", "cmd": "call", "args": {"action": "x"}})", "https://example.com"},
      {R"({"key": "k3y", "cmd": "call", "args": {"action": "x"}})", "tarvel://localhost.example.com"},
      {R"({"key": "k3y", "cmd": "call", "args": {"action": "x"}})", ""},
      {R"(["k3y", "call"])", "tarvel://localhost"},
  };
  for (const auto& c : cases) {
    BridgeReply reply = send(c.message, c.origin);
    EXPECT_FALSE(reply.ok) << c.message << " from " << c.origin;
    EXPECT_EQ(reply.error, "the bridge refused a message from outside the page");
  }
  // A refusal must come before the command is looked at, so nothing may have reached the backend.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Bridge, CommandsAnswerOrRejectWithTheirArgumentErrors) {
  // Set against the default of false, so the "true" expected for window_hidden has to come from
  // the flag.
  tray_->hidden = true;
  const struct {
    const char* message;
    bool ok;
    const char* answer;  // the value's JSON text, or the rejection
  } cases[] = {
      {R"({"key": "k3y", "cmd": "call", "args": {"action": "x", "payload": null}})", true,
       R"({"ok": true, "value": {"action": "x", "payload": null}})"},
      {R"({"key": "k3y", "cmd": "call", "args": {"action": "保存", "payload": {"a": [1, "中"]}}})", true,
       R"({"ok": true, "value": {"action": "保存", "payload": {"a": [1, "中"]}}})"},
      {R"({"key": "k3y", "cmd": "call", "args": {"action": "y"}})", true,
       R"({"ok": true, "value": {"action": "y", "payload": null}})"},
      {R"({"key": "k3y", "cmd": "call", "args": {"payload": 1}})", false,
       "invalid args `action` for command `call`: command call missing required key action"},
      {R"({"key": "k3y", "cmd": "call", "args": {"action": 5}})", false,
       "invalid args `action` for command `call`: invalid type: expected a string"},
      {R"({"key": "k3y", "cmd": "snapshot", "args": {"revisions": [3, 4]}})", true,
       R"({"config_revision": 0, "ui_build": "4491821f36", "version": "0.15.45"})"},
      {R"({"key": "k3y", "cmd": "snapshot", "args": {"revisions": {}}})", false,
       "invalid args `revisions` for command `snapshot`: invalid type: expected a sequence"},
      {R"({"key": "k3y", "cmd": "snapshot"})", false,
       "invalid args `revisions` for command `snapshot`: command snapshot missing required key revisions"},
      {R"({"key": "k3y", "cmd": "window_hidden", "args": {}})", true, "true"},
      {R"({"key": "k3y", "cmd": "ui_mounted", "args": {"ready": true, "ui": "4491821f36", "version": "v"}})", true, "null"},
      {R"({"key": "k3y", "cmd": "ui_mounted", "args": {"ready": "yes"}})", false,
       "invalid args `ready` for command `ui_mounted`: invalid type: expected a boolean"},
      {R"({"key": "k3y", "cmd": "ui_mounted", "args": {"ready": false, "ui": 1}})", false,
       "invalid args `ui` for command `ui_mounted`: invalid type: expected a string"},
      {R"({"key": "k3y", "cmd": "open_devtools", "args": {}})", false, "command open_devtools not found"},
  };
  for (const auto& c : cases) {
    BridgeReply reply = send(c.message);
    EXPECT_EQ(reply.ok, c.ok) << c.message;
    EXPECT_EQ(c.ok ? json::py_json_dumps(reply.value, {}) : reply.error, c.answer) << c.message;
  }
  // Three of the five "call" messages have a valid action, and just these are recorded. A payload
  // left out arrives as null, like one sent as null.
  EXPECT_EQ(calls(), (std::vector<std::string>{"x null", "保存 {\"a\": [1, \"中\"]}", "y null"}));
}

TEST_F(Bridge, MountReportReachesItsHandler) {
  std::vector<std::string> reports;
  // The handler runs on a pool thread, yet the list needs no lock: the reply that send waits for
  // is given after the handler has returned.
  bridge_.on_ui_mounted([&](const UiMounted& m) {
    reports.push_back(std::string(m.ready ? "ready " : "not ready ") + m.ui.value_or("-") + " " + m.version.value_or("-") +
                      (m.drawn_at ? " drawn " + std::to_string(static_cast<long long>(*m.drawn_at)) : ""));
  });
  send(R"({"key": "k3y", "cmd": "ui_mounted", "args": {"ready": true, "ui": "b", "version": "Tarvel 0.15.45 · Linux",)"
       R"( "drawn_at": 1766900000123}})");
  send(R"({"key": "k3y", "cmd": "ui_mounted", "args": {"ready": false, "ui": null, "version": "", "drawn_at": "x"}})");
  // In the second report a null "ui" reads as none and shows as "-", while the empty version is a
  // text of its own and leaves the trailing space. The "drawn_at" that is no number is dropped
  // without rejecting the report.
  EXPECT_EQ(reports, (std::vector<std::string>{"ready b Tarvel 0.15.45 · Linux drawn 1766900000123", "not ready - "}));
}

class BlockingBackend : public EchoBackend {
 public:
  // `entered` tells the test that a call is inside the backend, and `release` lets it go on. Each
  // counts down from 1, so only one call that gets past the "fail" check may be made per backend.
  std::latch entered{1};
  std::latch release{1};
  json::Value call(const std::string& action, const json::Value& payload) override {
    if (action == "fail") throw std::runtime_error("处理失败");
    entered.count_down();
    release.wait();
    return EchoBackend::call(action, payload);
  }
};

TEST(BridgeConcurrency, ASlowCallHoldsUpNoOtherCommand) {
  auto backend = std::make_shared<BlockingBackend>();
  BridgeCommands bridge(backend, std::make_shared<TrayVisibility>(), "k");
  Answer slow;
  bridge.handle_command("call", parse(R"({"action": "slow"})"), slow.responder());
  // Makes sure the slow call occupies its pool thread before the next command is sent; otherwise
  // the snapshot could simply have run first.
  backend->entered.wait();
  Answer snapshot;
  bridge.handle_command("snapshot", parse(R"({"revisions": []})"), snapshot.responder());
  EXPECT_TRUE(snapshot.get().ok);
  // A wait of zero only asks: the slow call must still be open after the snapshot was answered.
  EXPECT_EQ(slow.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Answer failed;
  bridge.handle_command("call", parse(R"({"action": "fail"})"), failed.responder());
  BridgeReply failure = failed.get();
  EXPECT_FALSE(failure.ok);
  EXPECT_EQ(failure.error, "处理失败");
  // Has to come before the end of the test, as the bridge's pool joins its threads when destroyed
  // and would wait for this call forever.
  backend->release.count_down();
  EXPECT_TRUE(slow.get().ok);
}

TEST(BridgeScripts, PageEventScriptCarriesTheDetailUnchangedWithoutAngleBrackets) {
  // The details put "<" inside texts, as in "</script>" and "<!--", beside null, a line separator,
  // numbers and nesting, which must all survive the two layers of JSON.
  const char* details[] = {
      R"({"id": "a", "update": "</script>中"})",
      "null",
      R"({"hidden": false})",
      R"([1, 2.5, "<!--", "\u2028", {"nested": {"k": "&amp;"}}])",
  };
  for (const char* text : details) {
    json::Value detail = parse(text);
    std::string script = ui_event_script("tarvel-check-progress", detail);
    EXPECT_EQ(script.find('<'), std::string::npos) << script;
    const std::string prefix = "window.dispatchEvent(new CustomEvent(...JSON.parse(";
    // With the prefix and the three closing brackets cut off, what is left is the string literal
    // alone.
    ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(")))")) << script;
    // What the page does: read the literal, then parse the text it holds.
    json::Value literal = parse(script.substr(prefix.size(), script.size() - prefix.size() - 3));
    ASSERT_TRUE(literal.is_string());
    json::Value arguments = parse(literal.as_string());
    // Equality here also shows that each escaped "<" was read back as itself.
    EXPECT_EQ(arguments, json::Value(json::Array{json::Value("tarvel-check-progress"),
                                                 json::Value(json::Object{{"detail", detail}})}));
  }
}

TEST(BridgeScripts, TrayVisibilityTellsThePageOnlyOfChanges) {
  TrayVisibility tray;
  tray.hidden = true;
  std::vector<std::string> posted;
  auto post = [&](std::string script) { posted.push_back(std::move(script)); };
  // The return value is the flag before the call. Hidden to hidden posts nothing, hidden to shown
  // posts once, and shown to shown posts nothing again.
  EXPECT_TRUE(set_tray_visibility(tray, true, post));
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(set_tray_visibility(tray, false, post));
  EXPECT_FALSE(set_tray_visibility(tray, false, post));
  EXPECT_FALSE(tray.hidden);
  EXPECT_EQ(posted, (std::vector<std::string>{ui_event_script("tarvel-window", parse(R"({"hidden": false})"))}));
}

TEST(BridgeScripts, KeyIsZ85OfSixteenRandomBytesWrittenAsAJsonString) {
  // Eight bytes make two groups of five characters, covering the digit order within a group and
  // the order of groups; the 16 bytes of a key make 20 characters in the same way.
  const std::array<std::uint8_t, 8> hello{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    std::string key = new_bridge_key();
    EXPECT_EQ(key.size(), 20u);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 3u);
  // This made-up key holds a quote, which must be escaped to keep the script's string closed in
  // the right place, and a "<", which stays as it is. Both placeholders are replaced.
  EXPECT_EQ(bridge_script_with_key(R"(var key = "__TARVEL_BRIDGE_KEY__"; f("__TARVEL_BRIDGE_KEY__");)", "a\"b<"),
            R"(var key = "a\"b<"; f("a\"b<");)");
}

}  // namespace
}  // namespace tarvel::shell
