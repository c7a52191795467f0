/*
 * Reads commands line by line, looks each one's "op" up in the tool's table and writes the outcome
 * as one JSON line. Bad JSON, a command that is no object, an unknown op and an op's own error all
 * become failure lines, so the session goes on after them. The op handlers use the member helpers
 * to read their arguments without checking for absence first.
 */
#include "tools/tool-session/session.h"

#include <iostream>
#include <utility>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/settings/app_dir.h"

namespace tarvel::tools {

namespace {

// Separators without spaces give the compact form.
std::string line_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(value, options);
}

std::string failure_line(const settings::AppError& error) {
  return line_text(json::Value(
      json::Object{{"ok", false}, {"code", std::string(settings::error_code(error))}, {"error", error.message}}));
}

}  // namespace

const json::Value& member(const json::Value& command, std::string_view key) {
  // Static because a reference to it is returned and must outlive the call. A found member instead
  // lives only as long as the command.
  static const json::Value null;
  const json::Value* v = command.get(key);
  return v != nullptr ? *v : null;
}

std::string text_member(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  return v.is_string() ? v.as_string() : std::string();
}

std::string answer_command(const OpTable& ops, std::string_view line) {
  auto command = json::parse_json_text(line);
  if (!command) return failure_line(settings::AppError::invalid_json(command.error()));
  if (!command->is_object()) return failure_line(settings::AppError::internal("the command is not a JSON object"));
  std::string op = text_member(*command, "op");
  auto found = ops.find(op);
  OpResult result =
      found == ops.end() ? std::unexpected(settings::AppError::internal("unknown op: " + op)) : found->second(*command);
  if (!result) return failure_line(result.error());
  return line_text(json::Value(json::Object{{"ok", true}, {"value", std::move(*result)}}));
}

std::optional<std::filesystem::path> session_app_dir(int argc, char** argv, std::string_view tool) {
  std::filesystem::path app_dir = settings::app_dir().parent_path();
  bool usable = argc >= 2 && std::string_view(argv[1]) == "session";
  // An --app-dir without a value makes the line unusable; when repeated, the last one wins.
  for (int i = 2; usable && i < argc; ++i) {
    if (std::string_view(argv[i]) == "--app-dir" && i + 1 < argc) {
      app_dir = argv[++i];
    } else {
      usable = false;
    }
  }
  if (usable) return app_dir;
  std::cerr << "usage: " << tool << " session [--app-dir DIR]\n";
  return std::nullopt;
}

void run_session(const OpTable& ops, const std::function<void()>& after_reply) {
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    // Flushed per reply, since the other side may wait for it before sending its next command.
    std::cout << answer_command(ops, line) << "\n" << std::flush;
    if (after_reply) after_reply();
  }
}

}  // namespace tarvel::tools
