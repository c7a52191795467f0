#include "coreconfig/program_path.h"

namespace coreconfig {

namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Windows takes either slash as a folder separator.
bool separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// A drive-rooted path (C:\ or C:/), or one that begins with two separators (a UNC path such
// as \\server\share or //server/share, or a device path).
bool absoluteProgramPath(std::string_view path) {
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && separator(path[2])) return true;
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

bool programFileName(std::string_view lowered) { return lowered.ends_with(".exe"); }

bool bareProgramName(std::string_view name) { return name.find_first_of("/\\:") == std::string_view::npos; }

bool platformProgramName(std::string_view name) { return name.ends_with(".exe"); }

}  // namespace coreconfig
