#include "common/sys/command_line.h"

namespace tarvel::sys {

namespace {

void append_argument(std::string& out, std::string_view arg) {
  bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quoted) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(quoted ? backslashes * 2 : backslashes, '\\');
  if (quoted) out.push_back('"');
}

}  // namespace

std::string join_command_line(const std::vector<std::string_view>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out.push_back(' ');
    append_argument(out, arguments[i]);
  }
  return out;
}

std::string join_command_line_os(const std::vector<std::string>& arguments) {
  return join_command_line(std::vector<std::string_view>(arguments.begin(), arguments.end()));
}

}  // namespace tarvel::sys
