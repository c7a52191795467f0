// One PowerShell command text run to its end, for the few system queries that have no
// better interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::platform {

// Standard output as text when the command ran within 12 s, exited with 0 and wrote
// valid UTF-8; none in every other case (no interpreter, start failure, time-out, other
// exit code, undecodable output). Nothing is logged.
std::optional<std::string> run_powershell(std::string_view command_text);

// The interpreter to use instead of the platform's own; none restores the platform's
// (on Windows the system PowerShell, elsewhere none at all).
void set_powershell_interpreter(std::optional<std::string> program);

// The interpreter run_powershell would use now.
std::optional<std::string> powershell_program();

// The platform's own interpreter.
std::optional<std::string> default_powershell_program();

}  // namespace tarvel::platform

namespace tarvel::platform {

// The form PowerShell's -EncodedCommand takes: Base64 of the script's UTF-16LE units.
std::string encode_powershell_command(std::string_view script);
// The parameter text of an elevated PowerShell run of the script.
std::string elevated_powershell_parameters(std::string_view script);

}  // namespace tarvel::platform
