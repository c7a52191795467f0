#include "coreconfig/program_path.h"

namespace coreconfig {

namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// A drive-rooted path (C:\ or C:/) or a UNC path (\\server\share).
bool absoluteProgramPath(std::string_view path) {
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
  return path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\';
}

bool programFileName(std::string_view lowered) { return lowered.ends_with(".exe"); }

bool bareProgramName(std::string_view name) { return name.find_first_of("/\\:") == std::string_view::npos; }

bool platformProgramName(std::string_view name) { return name.ends_with(".exe"); }

}  // namespace coreconfig
