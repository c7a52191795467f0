// One PowerShell command text run to its end, for the few system queries that have no
// better interface.
#pragma once

#include <cstdint>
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

// Windows PowerShell under the Windows folder: <root>\System32\WindowsPowerShell\v1.0\powershell.exe,
// a relative path when the folder is not known.
std::string system_powershell_path(std::string_view windows_root);

}  // namespace tarvel::platform

namespace tarvel::platform {

// The form PowerShell's -EncodedCommand takes: Base64 of the script's UTF-16LE units.
std::string encode_powershell_command(std::string_view script);
// The parameter text of an elevated PowerShell run of the script.
std::string elevated_powershell_parameters(std::string_view script);

// What the shell is asked to start, with its verb ("runas": through the elevation prompt).
struct ShellLaunch {
  std::string verb;
  std::string program;
  std::string parameters;
  std::string directory;
  friend bool operator==(const ShellLaunch&, const ShellLaunch&) = default;
};
// The elevated PowerShell run of the script: the system folder's PowerShell, started in
// the system folder.
ShellLaunch elevated_powershell_launch(std::string_view system_dir, std::string_view script);

// The HRESULT form of a Windows error code; 0 stays 0.
std::uint32_t hresult_from_win32(std::uint32_t code);
// The shell's answer when the user declined the elevation prompt (ERROR_CANCELLED).
inline constexpr std::uint32_t kElevationCancelled = 0x800704C7;
// A failed elevated start by the thread's last error: none when the user declined the
// prompt, else the HRESULT to report.
std::optional<std::uint32_t> launch_failure_code(std::uint32_t last_error);

}  // namespace tarvel::platform
