/*
 * Turns a page's bridge messages into backend calls and builds the scripts sent the other way. A
 * message passes the origin and key check, then the command is picked by name and its arguments
 * are checked on the caller's thread. Work that may block goes to the pool, whose thread gives the
 * answer; refusals and window_hidden are answered at once. Page events are written as scripts that
 * dispatch a CustomEvent on window.
 */
#include "desktop/shell/bridge_commands.h"

#include <array>
#include <chrono>
#include <exception>
#include <fmt/format.h>

#include "common/crypto/random.h"
#include "common/json/compact.h"
#include "common/json/py_text.h"
#include "common/log/log.h"

namespace tarvel::shell {

namespace {

// The quotes are part of the placeholder, because the JSON string that replaces it brings its own.
constexpr std::string_view kKeyPlaceholder = "\"__TARVEL_BRIDGE_KEY__\"";

BridgeReply rejected(std::string text) { return BridgeReply{false, json::Value(), std::move(text)}; }
BridgeReply resolved(json::Value value) { return BridgeReply{true, std::move(value), {}}; }

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// A value that is not an object has no members, so callers treat an array or null like an object
// without the key.
const json::Value* member(const json::Value& args, std::string_view key) {
  return args.is_object() ? args.as_object().find(key) : nullptr;
}

// An optional text: absent or null is none; anything else but a text is an argument error.
std::optional<std::optional<std::string>> optional_text(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  // The outer optional tells whether the argument is valid, the inner one whether there is a text:
  // null gives a filled outer and an empty inner, while the number 1 gives an empty outer.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>(value->as_string());
}

// Runs `work` on the pool and answers with its value, or with the failure's text.
void run_blocking(BlockingPool& pool, BridgeResponder respond, std::function<json::Value()> work) {
  // Failures must be caught here: the pool runs its tasks without a handler, so an exception
  // leaving one would end the process, and the page's promise would stay open.
  pool.submit([respond = std::move(respond), work = std::move(work)] {
    try {
      respond(resolved(work()));
    } catch (const std::exception& e) {
      respond(rejected(e.what()));
    } catch (...) {
      respond(rejected("the command's task failed"));
    }
  });
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool bridge_key_matches(std::string_view sent, std::string_view key) {
  if (sent.size() != key.size()) return false;
  unsigned char differ = 0;
  // Gathers the differing bits of all positions instead of stopping at the first; only a different
  // length returns early.
  for (std::size_t i = 0; i < sent.size(); ++i) differ |= static_cast<unsigned char>(sent[i] ^ key[i]);
  return differ == 0;
}

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each 4 bytes, read as a big-endian number, become 5 digits in base 85, which is enough as 85^5
  // exceeds 2^32. 86 4F D2 6F is 2253378159, with the digits 43, 14, 21, 21, 24, or "Hello". Bytes
  // left over after the last full group are dropped.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
    std::array<char, 5> group;
    // The remainders come out lowest digit first, so the group is filled from its end.
    for (int j = 4; j >= 0; --j) {
      group[static_cast<std::size_t>(j)] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    out.append(group.data(), group.size());
  }
  return out;
}

std::string new_bridge_key() {
  std::array<std::uint8_t, 16> bytes;
  crypto::fill_random_bytes(bytes);
  return z85_encode(bytes);
}

std::string bridge_script_with_key(std::string_view script, std::string_view key) {
  std::string out(script);
  std::string literal;
  json::py_json_string(literal, key, false);
  for (std::size_t at = out.find(kKeyPlaceholder); at != std::string::npos; at = out.find(kKeyPlaceholder, at)) {
    out.replace(at, kKeyPlaceholder.size(), literal);
    // Goes on behind the inserted text, so a key that held the placeholder itself could not keep
    // the loop running.
    at += literal.size();
  }
  return out;
}

// The event's arguments are encoded twice: first as the JSON array [name, {"detail": ...}], then
// that text as a string literal. The page parses the literal and spreads the array into the
// CustomEvent constructor, so the detail is never read as script source.
std::string ui_event_script(std::string_view name, const json::Value& detail) {
  json::Object wrapper;
  wrapper.set("detail", detail);
  json::Array arguments{json::Value(name), json::Value(std::move(wrapper))};
  std::string compact = json::compact_json(json::Value(std::move(arguments)), {});
  std::string literal = json::py_json_dumps(json::Value(compact), json::PyJsonOptions{});
  std::string escaped;
  escaped.reserve(literal.size());
  for (char c : literal) {
    if (c == '<') {
      escaped += "\\u003c";
    } else {
      escaped += c;
    }
  }
  return "window.dispatchEvent(new CustomEvent(...JSON.parse(" + escaped + ")))";
}

bool set_tray_visibility(TrayVisibility& tray, bool hidden, const std::function<void(std::string)>& post) {
  // One atomic step reads and sets the flag, so of two threads hiding the window at once only one
  // sees a change and posts it. With an empty `post` the flag still changes.
  bool previous = tray.hidden.exchange(hidden);
  if (previous != hidden && post) {
    post(ui_event_script("tarvel-window", json::Value(json::Object{{"hidden", json::Value(hidden)}})));
  }
  return previous;
}

BridgeCommands::BridgeCommands(std::shared_ptr<Backend> backend, std::shared_ptr<TrayVisibility> tray, std::string key)
    : backend_(std::move(backend)), tray_(std::move(tray)), key_(std::move(key)) {}

void BridgeCommands::handle_message(const json::Value& message, std::string_view origin, BridgeResponder respond) {
  const json::Value* key = member(message, "key");
  // A missing, non-text or wrong key and a foreign origin all get the same reply. The origin must
  // match in full; a longer one that begins with it is refused.
  if (origin != kPageOrigin || key == nullptr || !key->is_string() || !bridge_key_matches(key->as_string(), key_)) {
    respond(rejected("the bridge refused a message from outside the page"));
    return;
  }
  const json::Value* cmd = member(message, "cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    respond(rejected("the bridge message names no command"));
    return;
  }
  const json::Value* args = member(message, "args");
  // Stands in for missing arguments, so each command reports its own missing key.
  static const json::Value kNoArgs = json::Value(json::Object());
  handle_command(cmd->as_string(), args != nullptr ? *args : kNoArgs, std::move(respond));
}

void BridgeCommands::handle_command(std::string_view cmd, const json::Value& args, BridgeResponder respond) {
  if (cmd == "window_hidden") {
    respond(resolved(json::Value(tray_->hidden.load())));
    return;
  }
  if (cmd == "call") {
    const json::Value* action = member(args, "action");
    if (action == nullptr || !action->is_string()) {
      respond(rejected(argument_error(cmd, "action", action == nullptr ? "command call missing required key action"
                                                                       : "invalid type: expected a string")));
      return;
    }
    const json::Value* payload = member(args, "payload");
    // The task may outlive this call, so it takes copies of the action and payload, and its share
    // of the backend keeps that alive. A missing payload is passed on as null.
    run_blocking(pool_, std::move(respond),
                 [backend = backend_, action = action->as_string(), payload = payload ? *payload : json::Value()] {
                   return backend->call(action, payload);
                 });
    return;
  }
  if (cmd == "snapshot") {
    const json::Value* revisions = member(args, "revisions");
    if (revisions == nullptr || !revisions->is_array()) {
      respond(rejected(argument_error(cmd, "revisions", revisions == nullptr
                                                            ? "command snapshot missing required key revisions"
                                                            : "invalid type: expected a sequence")));
      return;
    }
    // The first one's moments show how long the page waits for its first state, and why.
    bool first = !first_snapshot_seen_.exchange(true);
    // Taken before queueing, so the logged span covers the wait for a thread as well as the build.
    // A snapshot with bad arguments has already returned and does not count as the first.
    double asked = first ? wall_ms() : 0;
    run_blocking(pool_, std::move(respond), [backend = backend_, revisions = revisions->as_array(), first, asked] {
      json::Value document = backend->snapshot(revisions);
      if (first) log::info("tarvel_lib::shell", fmt::format("First page snapshot: asked {:.0f}, built {:.0f}", asked, wall_ms()));
      return document;
    });
    return;
  }
  if (cmd == "ui_mounted") {
    const json::Value* ready = member(args, "ready");
    if (ready == nullptr || !ready->is_bool()) {
      respond(rejected(argument_error(cmd, "ready", "invalid type: expected a boolean")));
      return;
    }
    // Both are read before either is judged; when both are wrong, the error names "ui".
    auto ui = optional_text(args, "ui");
    auto version = optional_text(args, "version");
    if (!ui || !version) {
      respond(rejected(argument_error(cmd, !ui ? "ui" : "version", "invalid type: expected a string")));
      return;
    }
    // Only whole milliseconds count; anything else reads as a page that did not say.
    const json::Value* drawn = member(args, "drawn_at");
    std::optional<double> drawn_at;
    if (drawn != nullptr && drawn->is_u64()) drawn_at = static_cast<double>(drawn->as_u64());
    UiMounted report{ready->as_bool(), *ui, *version, drawn_at};
    // The handler is copied when the report is queued, so one set later misses this report. If it
    // throws, the page's promise is rejected.
    run_blocking(pool_, std::move(respond), [handler = mounted_, report] {
      if (handler) handler(report);
      return json::Value();
    });
    return;
  }
  respond(rejected(fmt::format("command {} not found", cmd)));
}

}  // namespace tarvel::shell
