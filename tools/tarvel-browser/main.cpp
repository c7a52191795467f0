// tarvel-browser session: the browser functions driven from tests, one command at a time.
//
// One JSON command {"op": ..., ...} per input line; one compact UTF-8 line per command, in
// order: {"ok":true,"value":V} or {"ok":false,"code":C,"error":T}. A function's plain
// message is refused with the code "action_refused". End of input ends the tool.
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/command_line.h"
#include "desktop/browser/chrome_location.h"
#include "desktop/browser/chrome_icon_endpoint.h"
#include "desktop/browser/chrome_shortcut.h"
#include "common/crypto/digest.h"
#include "desktop/browser/desktop_entry.h"
#include "desktop/browser/desktop_launch.h"
#include "desktop/browser/session_processes.h"
#include "desktop/browser/webrtc_policy.h"
#include "desktop/browser/webrtc_policy_state.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/data_dir.h"
#include "tools/tool-session/session.h"

namespace {

namespace json = tarvel::json;
namespace browser = tarvel::browser;
using tarvel::settings::AppError;
using Result = std::expected<json::Value, AppError>;
using Operation = std::function<Result(const json::Value&)>;

// The argument readers share this error for a member that is absent, has the wrong type or is out
// of range; a caller cannot tell these cases apart from the message.
std::unexpected<AppError> missing(std::string_view key) {
  return std::unexpected(AppError::internal(std::string("the command needs the member ").append(key)));
}

// An empty string counts as given; a number or null does not, and is refused like an absent
// member.
std::expected<std::string, AppError> text_arg(const json::Value& command, std::string_view key) {
  const json::Value* v = command.get(key);
  if (v == nullptr || !v->is_string()) return missing(key);
  return v->as_string();
}

std::expected<std::uint32_t, AppError> pid_arg(const json::Value& command) {
  const json::Value* v = command.get("pid");
  // The type test has to come before as_u64, and the range test before the cast: 4294967296 would
  // otherwise wrap to pid 0 and name another process.
  if (v == nullptr || !v->is_u64() || v->as_u64() > UINT32_MAX) return missing("pid");
  return static_cast<std::uint32_t>(v->as_u64());
}

// One element that is not a string refuses the whole list, so a command never runs with arguments
// silently dropped. An empty array is valid and gives an empty list.
std::expected<std::vector<std::string>, AppError> texts_arg(const json::Value& command, std::string_view key) {
  const json::Value* v = command.get(key);
  if (v == nullptr || !v->is_array()) return missing(key);
  std::vector<std::string> out;
  for (const json::Value& item : v->as_array()) {
    if (!item.is_string()) return missing(key);
    out.push_back(item.as_string());
  }
  return out;
}

json::Value text_list(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Turns a function of one string into an operation: the member is read first, and f runs only when
// it is there. The key is captured as a view, not a copy, so it must outlive the operation; the
// string literals in the table do.
template <typename F>
Operation on_text(std::string_view key, F f) {
  return [key, f](const json::Value& command) -> Result {
    auto text = text_arg(command, key);
    if (!text) return std::unexpected(text.error());
    return f(*text);
  };
}

// The same wrapping for functions of a process id, with the range check of pid_arg done before f
// sees the number.
template <typename F>
Operation on_pid(F f) {
  return [f](const json::Value& command) -> Result {
    auto pid = pid_arg(command);
    if (!pid) return std::unexpected(pid.error());
    return f(*pid);
  };
}

// Adapts functions that return nothing on success: the error passes through unchanged and success
// becomes a null value.
Result done(const std::expected<void, AppError>& result) {
  if (!result) return std::unexpected(result.error());
  return json::Value();
}

json::Value kind_value(const browser::PolicyValueState& v) {
  // The names are indexed by the enum's number, so they must stay in the order of its declaration,
  // and a new kind needs a new name here or the read runs past the array.
  static const char* names[] = {"absent", "protected", "foreign", "unreadable"};
  json::Object out{{"kind", names[static_cast<int>(v.kind)]}};
  // The member is left out when the text is empty, so a reader of the reply must treat a missing
  // "text" as empty.
  if (!v.text.empty()) out.push_back("text", json::Value(v.text));
  return out;
}

// Keys have their own, shorter list of kinds, again in enum order. The two counts are always
// present, even for an absent or unreadable key; the error appears only when there is one.
json::Value key_value(const browser::PolicyKeyState& k) {
  static const char* names[] = {"absent", "present", "unreadable"};
  json::Object out{{"kind", names[static_cast<int>(k.kind)]},
                   {"values", json::Value::u64(k.values)},
                   {"subkeys", json::Value::u64(k.subkeys)}};
  if (!k.error.empty()) out.push_back("error", json::Value(k.error));
  return out;
}

// The backup is looked up by data directory and the caller's SID, so the SID comes first and its
// failure ends the read. Both collections are copied into lists in their own iteration order.
Result read_backup() {
  auto sid = browser::caller_sid_string();
  if (!sid) return std::unexpected(sid.error());
  auto backup = browser::read_webrtc_policy_backup(tarvel::settings::data_dir(), *sid);
  if (!backup) return std::unexpected(backup.error());
  return json::Object{{"created_values", text_list({backup->created_values.begin(), backup->created_values.end()})},
                      {"created_keys", text_list({backup->created_keys.begin(), backup->created_keys.end()})}};
}

const std::map<std::string, Operation, std::less<>>& operations() {
  // The table is built on the first call and never deleted, so it stays valid while other statics
  // are destroyed at exit. The transparent std::less<> allows a lookup by string_view without
  // building a std::string.
  static const auto* table = new std::map<std::string, Operation, std::less<>>{
      {"find_chrome_executables", [](const json::Value&) -> Result { return text_list(browser::find_chrome_executables()); }},
      {"is_chrome_exe_path", on_text("path", [](const std::string& p) -> Result { return json::Value(browser::is_chrome_exe_path(p)); })},
      {"is_google_chrome_exe",
       on_text("path", [](const std::string& p) -> Result { return json::Value(browser::is_google_chrome_exe(p)); })},
      {"path_kind", on_text("path", [](const std::string& p) -> Result {
         // A path without a kind gives null as a successful answer, not an error.
         auto kind = browser::path_kind(p);
         return kind ? json::Value(browser::path_kind_name(*kind)) : json::Value();
       })},
      {"normalize_path", on_text("path", [](const std::string& p) -> Result { return json::Value(browser::normalize_path(p)); })},
      {"same_path", [](const json::Value& c) -> Result {
         // Both members are read before either is judged, so the message names the pair and does
         // not say which one was missing.
         auto a = text_arg(c, "a");
         auto b = text_arg(c, "b");
         if (!a || !b) return missing("a, b");
         return json::Value(browser::same_path(*a, *b));
       }},
      {"is_machine_wide_path", on_text("path", [](const std::string& p) -> Result {
         // Three outcomes stay apart: true, false, and an error when the question could not be
         // answered.
         auto wide = browser::is_machine_wide_path(p);
         if (!wide) return std::unexpected(wide.error());
         return json::Value(*wide);
       })},
      {"lnk_matches_hash", [](const json::Value& c) -> Result {
         auto path = text_arg(c, "path");
         auto hash = text_arg(c, "hash");
         if (!path || !hash) return missing("path, hash");
         return json::Value(browser::lnk_matches_hash(*path, *hash));
       }},
      {"expand_vars", on_text("text", [](const std::string& t) -> Result { return json::Value(browser::expand_vars(t)); })},
      {"is_reserved_name", on_text("name", [](const std::string& n) -> Result { return json::Value(browser::is_reserved_name(n)); })},
      {"join_command_line", [](const json::Value& c) -> Result {
         // texts_arg already names the member in its error, so that error is passed on as it is.
         auto args = texts_arg(c, "args");
         if (!args) return std::unexpected(args.error());
         return json::Value(tarvel::sys::join_command_line_os(*args));
       }},
      {"process_command_line_args", on_pid([](std::uint32_t pid) -> Result {
         // An absent result becomes null, which keeps it apart from an empty argument list,
         // printed as [].
         auto args = browser::process_command_line_args(pid);
         return args ? text_list(*args) : json::Value();
       })},
      {"process_override_country", on_pid([](std::uint32_t pid) -> Result {
         auto country = browser::process_override_country(pid);
         return country ? json::Value(*country) : json::Value();
       })},
      {"parse_country_code", on_text("text", [](const std::string& t) -> Result { return json::Value(browser::parse_country_code(t)); })},
      {"find_session_processes", on_text("path", [](const std::string& p) -> Result {
         // This function fails with a bare text, not an AppError, so the text is wrapped to fit
         // the shared result type.
         auto found = browser::find_session_processes(p);
         if (!found) return std::unexpected(AppError::refused(found.error()));
         json::Array out;
         for (std::uint32_t pid : *found) out.push_back(json::Value::u64(pid));
         return json::Value(std::move(out));
       })},
      {"open_with_region", [](const json::Value& c) -> Result {
         auto program = text_arg(c, "program");
         auto address = text_arg(c, "address");
         auto country = text_arg(c, "country");
         if (!program || !address || !country) return missing("program, address, country");
         return done(browser::open_with_region(*program, *address, *country));
       }},
      {"read_chrome_shortcut_record", [](const json::Value&) -> Result {
         // The result has two layers: the outer one says whether reading worked, the inner one
         // whether there is a record. A failed read is an error, a successful read without a
         // record is null, and the double dereference reaches the record itself.
         auto record = browser::read_chrome_shortcut_record();
         if (!record) return std::unexpected(record.error());
         return *record ? **record : json::Value();
       }},
      {"read_chrome_shortcut_binding", [](const json::Value&) -> Result {
         // The same two layers as for the record: an error, null for no binding, or the binding.
         auto binding = browser::read_chrome_shortcut_binding();
         if (!binding) return std::unexpected(binding.error());
         return *binding ? **binding : json::Value();
       }},
      {"bind_chrome_shortcut", on_text("source", [](const std::string& s) -> Result { return browser::bind_chrome_shortcut(s); })},
      {"unbind_chrome_shortcut", [](const json::Value&) -> Result { return browser::unbind_chrome_shortcut(); }},
      {"desktop_chrome_shortcut_path", [](const json::Value&) -> Result {
         auto path = browser::desktop_chrome_shortcut_path();
         if (!path) return std::unexpected(path.error());
         return json::Value(*path);
       }},
      {"parse_shortcut_arguments", on_text("text", [](const std::string& t) -> Result {
         auto args = browser::parse_shortcut_arguments(t);
         if (!args) return std::unexpected(args.error());
         return text_list(*args);
       })},
      {"canonical_path", on_text("path", [](const std::string& p) -> Result { return json::Value(browser::canonical_path(p)); })},
      {"is_local_drive_path",
       on_text("path", [](const std::string& p) -> Result { return json::Value(browser::is_local_drive_path(p)); })},
      {"normalize_chrome_exit_reply", [](const json::Value& c) -> Result {
         // The value may be of any JSON type, since judging it is the job of the function called;
         // only a missing member is refused. A reply the function gives no result for comes back
         // as null.
         const json::Value* v = c.get("value");
         if (v == nullptr) return missing("value");
         return browser::normalize_chrome_exit_reply(*v).value_or(json::Value());
       }},
      {"read_chrome_icon_endpoint", [](const json::Value&) -> Result {
         // Here the lack of an endpoint is null and carries no reason. The key is raw bytes, so it
         // is written as lowercase hex to fit in JSON text.
         auto endpoint = browser::read_chrome_icon_endpoint();
         if (!endpoint) return json::Value();
         return json::Value(json::Object{{"port", json::Value::u64(endpoint->port)},
                                         {"key", json::Value(tarvel::crypto::hex_lower(endpoint->key))}});
       }},
      {"query_chrome_icon_endpoint", [](const json::Value& c) -> Result {
         // The command gives a duration, which becomes a point on the steady clock at the moment
         // of the call: 500 means half a second from now. Changes to the wall clock do not move
         // that deadline.
         const json::Value* ms = c.get("deadline_ms");
         if (ms == nullptr || !ms->is_u64()) return missing("deadline_ms");
         auto reply = browser::query_chrome_icon_endpoint(std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(ms->as_u64()));
         if (!reply) return std::unexpected(reply.error());
         // A query that worked but brought no value gives null; a failed one was returned as an
         // error above.
         return reply->value_or(json::Value());
       }},
      {"open_proxy_powershell", [](const json::Value& c) -> Result {
         auto path = text_arg(c, "path");
         const json::Value* port = c.get("port");
         // The upper bound keeps the cast below from wrapping, as 65536 would become port 0. Port
         // 0 itself passes this check.
         if (!path || port == nullptr || !port->is_u64() || port->as_u64() > 65535) return missing("path, port");
         return done(browser::open_proxy_powershell(*path, static_cast<std::uint16_t>(port->as_u64())));
       }},
      {"shell_execute_as_desktop_user", [](const json::Value& c) -> Result {
         auto program = text_arg(c, "program");
         auto args = texts_arg(c, "args");
         if (!program || !args) return missing("program, args");
         // The folder is optional: when it is missing or not a string, the call gets an empty
         // optional and the command is not refused.
         std::optional<std::string> folder;
         if (auto f = text_arg(c, "folder")) folder = *f;
         return done(browser::shell_execute_as_desktop_user(*program, *args, folder));
       }},
      {"terminate_process", on_pid([](std::uint32_t pid) -> Result { return json::Value(browser::terminate_process(pid, 3.0)); })},
      {"caller_sid_string", [](const json::Value&) -> Result {
         auto sid = browser::caller_sid_string();
         if (!sid) return std::unexpected(sid.error());
         return json::Value(*sid);
       }},
      {"read_browser_policy_values", [](const json::Value&) -> Result {
         // Values and keys keep the order in which the state holds them, so a test can compare the
         // lists by position.
         browser::BrowserPolicyState state = browser::read_browser_policy_values();
         json::Array values, keys;
         for (const auto& v : state.values) values.push_back(kind_value(v));
         for (const auto& k : state.keys) keys.push_back(key_value(k));
         return json::Object{{"values", std::move(values)}, {"keys", std::move(keys)}};
       }},
      {"read_webrtc_policy_backup", [](const json::Value&) -> Result { return read_backup(); }},
      {"validate_sid_string", on_text("sid", [](const std::string& sid) -> Result {
         // Success has nothing to report and gives null; an unacceptable SID shows up as the
         // error.
         auto valid = browser::validate_sid_string(sid);
         if (!valid) return std::unexpected(valid.error());
         return json::Value();
       })},
      {"plan_policy_changes", [](const json::Value& c) -> Result {
         // Only a JSON true asks for the undo plan. A missing member, 1 or "true" all count as
         // false, without an error.
         const json::Value* undo = c.get("undo");
         auto sid = browser::caller_sid_string();
         if (!sid) return std::unexpected(sid.error());
         auto backup = browser::read_webrtc_policy_backup(tarvel::settings::data_dir(), *sid);
         if (!backup) return std::unexpected(backup.error());
         // The plan is worked out from the policy values read at this moment and the caller's own
         // backup, so the same command can answer differently after either changes.
         browser::PolicyPlan plan = browser::plan_policy_changes(undo != nullptr && undo->is_bool() && undo->as_bool(),
                                                                 browser::read_browser_policy_values(), *backup);
         // The cast expects numbers of zero or more; -1 would be printed as 18446744073709551615.
         auto list = [](const std::vector<int>& items) {
           json::Array out;
           for (int i : items) out.push_back(json::Value::u64(static_cast<std::uint64_t>(i)));
           return json::Value(std::move(out));
         };
         return json::Object{{"set", list(plan.set)}, {"remove", list(plan.remove)}, {"removeKeys", list(plan.remove_keys)}};
       }},
      {"webrtc_policy_status", [](const json::Value&) -> Result {
         // The status needs the same two inputs as the plan, and a failure to get the SID or the
         // backup is an error, not a status.
         auto sid = browser::caller_sid_string();
         if (!sid) return std::unexpected(sid.error());
         auto backup = browser::read_webrtc_policy_backup(tarvel::settings::data_dir(), *sid);
         if (!backup) return std::unexpected(backup.error());
         return browser::webrtc_policy_status(browser::read_browser_policy_values(), *backup);
       }},
      {"apply_webrtc_policy", [](const json::Value& c) -> Result {
         // The undo flag is read exactly as in plan_policy_changes, so one command body gives the
         // same direction to both operations.
         const json::Value* undo = c.get("undo");
         return browser::apply_webrtc_policy(undo != nullptr && undo->is_bool() && undo->as_bool());
       }},
  };
  return *table;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted, and it must be the word session.
  if (argc != 2 || std::string_view(argv[1]) != "session") {
    std::cerr << "usage: tarvel-browser session\n";
    return 2;
  }
  // A refused command is told in its reply line only; the exit code is 0 once the session returns.
  tarvel::tools::run_session(operations());
  return 0;
}
