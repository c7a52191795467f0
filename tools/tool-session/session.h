// The line protocol the test tools speak: one JSON command {"op": ...} per input line,
// one compact UTF-8 line per command, in order: {"ok":true,"value":V} or
// {"ok":false,"code":C,"error":T}, C being the application error's code word.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::tools {

using OpResult = std::expected<json::Value, settings::AppError>;
using Op = std::function<OpResult(const json::Value&)>;
using OpTable = std::map<std::string, Op, std::less<>>;

// The command's member, null when absent.
const json::Value& member(const json::Value& command, std::string_view key);
// The member's text, empty when it is no text.
std::string text_member(const json::Value& command, std::string_view key);

// The reply line (without its line feed) for one command.
std::string answer_command(const OpTable& ops, std::string_view line);

// The application folder of "TOOL session [--app-dir DIR]" (default: the folder above the
// tool's own); none, after a usage line on standard error, for any other command line.
std::optional<std::filesystem::path> session_app_dir(int argc, char** argv, std::string_view tool);

// Answers standard input line by line until it ends; `after_reply` runs after each reply
// is written (a tool that logs flushes its log there).
void run_session(const OpTable& ops, const std::function<void()>& after_reply = {});

}  // namespace tarvel::tools
