/*
 * Judges a program name for Linux by its text alone: a leading slash, any slash or emptiness
 * decides, and nothing is looked up on disk.
 */
#include "coreconfig/program_path.h"

namespace coreconfig {

bool absoluteProgramPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool programFileName(std::string_view lowered) { return !lowered.empty(); }

bool bareProgramName(std::string_view name) { return name.find('/') == std::string_view::npos; }

bool platformProgramName(std::string_view) { return true; }

}  // namespace coreconfig
