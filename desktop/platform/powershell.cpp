#include "desktop/platform/powershell.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "common/text/base64.h"
#include "desktop/platform/process_runner.h"
#include "desktop/platform/utf16.h"

namespace tarvel::platform {

namespace {

struct Interpreter {
  std::mutex mutex;
  std::optional<std::string> program;
};

// Never destroyed: detached threads may still ask for it while the process ends.
Interpreter& interpreter() {
  static auto* i = new Interpreter;
  return *i;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<std::uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

void set_powershell_interpreter(std::optional<std::string> program) {
  std::lock_guard lock(interpreter().mutex);
  interpreter().program = std::move(program);
}

std::optional<std::string> powershell_program() {
  {
    std::lock_guard lock(interpreter().mutex);
    if (interpreter().program) return interpreter().program;
  }
  return default_powershell_program();
}

std::optional<std::string> run_powershell(std::string_view command_text) {
  auto program = powershell_program();
  if (!program) return std::nullopt;
  sys::Command command;
  command.program = std::move(*program);
  command.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(command_text)};
  auto run = run_command(command, std::nullopt, false, std::chrono::seconds(12));
  if (!run || run->exit_code != 0 || !valid_utf8(run->stdout_bytes)) return std::nullopt;
  return std::move(run->stdout_bytes);
}

}  // namespace tarvel::platform

namespace tarvel::platform {

std::string encode_powershell_command(std::string_view script) { return text::base64_encode(utf16le_bytes(script)); }

std::string elevated_powershell_parameters(std::string_view script) {
  return "-NoLogo -NoProfile -NonInteractive -EncodedCommand " + encode_powershell_command(script);
}

namespace {

// A Windows path join: no separator after one already there or after a bare drive.
std::string join_windows(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  std::string out(base);
  if (out.back() != '\\' && out.back() != '/' && out.back() != ':') out.push_back('\\');
  out += rest;
  return out;
}

}  // namespace

std::string system_powershell_path(std::string_view windows_root) {
  return join_windows(windows_root, "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

ShellLaunch elevated_powershell_launch(std::string_view system_dir, std::string_view script) {
  return ShellLaunch{"runas", join_windows(system_dir, "WindowsPowerShell\\v1.0\\powershell.exe"),
                     elevated_powershell_parameters(script), std::string(system_dir)};
}

std::uint32_t hresult_from_win32(std::uint32_t code) {
  if (code == 0 || (code & 0x80000000u) != 0) return code;
  return (code & 0xFFFFu) | (7u << 16) | 0x80000000u;
}

std::optional<std::uint32_t> launch_failure_code(std::uint32_t last_error) {
  std::uint32_t hr = hresult_from_win32(last_error);
  if (hr == kElevationCancelled) return std::nullopt;
  return hr;
}

}  // namespace tarvel::platform
