// How a binding names a program, in the platform's own forms: by its full path, or by the
// executable's file name.
#pragma once

#include <string_view>

namespace coreconfig {

// On Windows a drive-rooted path or one that begins with two separators, either slash
// counting as one; on Linux an absolute POSIX path.
bool absoluteProgramPath(std::string_view path);

// Whether the text can name an executable file at all (lower-cased): on Windows it must end
// in ".exe"; on Linux programs carry no extension, so any file name can.
bool programFileName(std::string_view lowered);

// Whether a name binding is a bare file name: no folder separator (on Windows no drive
// colon or backslash either).
bool bareProgramName(std::string_view name);

// Whether a catalog program name is one the platform runs: on Windows the ".exe" names, on
// Linux every name, since the Linux clients' programs carry no extension.
bool platformProgramName(std::string_view name);

}  // namespace coreconfig
