// One command line from a list of arguments, quoted so that the Windows C run time's
// argument parser reads the same list back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvel::sys {

// Arguments separated by one space; an empty argument or one holding a space or a tab is
// put in double quotes; a double quote is written \" with the backslashes before it
// doubled, and backslashes at the end of a quoted argument are doubled.
std::string join_command_line(const std::vector<std::string_view>& arguments);
std::string join_command_line_os(const std::vector<std::string>& arguments);

}  // namespace tarvel::sys
