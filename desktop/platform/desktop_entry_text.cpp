/*
 * Builds desktop-entry text in two layers: arguments are first quoted and joined for `Exec=`, then
 * the whole line gets the string-value escapes.
 */
#include "desktop/platform/desktop_entry_text.h"

namespace tarvel::platform {

std::string desktop_entry_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_exec_value(const std::vector<std::string>& args) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string command;
  for (const std::string& arg : args) {
    if (!command.empty()) command += ' ';
    std::string escaped_percent;
    for (char c : arg) {
      // A lone percent sign would start a field code, so "50%" becomes "50%%".
      escaped_percent += c;
      if (c == '%') escaped_percent += '%';
    }
    // An empty argument must be quoted too, or it would vanish from the command.
    if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) {
      command += escaped_percent;
      continue;
    }
    command += '"';
    for (char c : escaped_percent) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') command += '\\';
      command += c;
    }
    command += '"';
  }
  // Escaping comes last and doubles the quoting's backslashes: a$b becomes "a\$b", then "a\\$b".
  return desktop_entry_escape(command);
}

}  // namespace tarvel::platform
