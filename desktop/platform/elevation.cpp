/*
 * Runs the installed helper through the elevator and turns its output into one of three results: a
 * reported code, an empty optional for a declined prompt, or an error. The helper's own last line
 * takes precedence over the elevator's exit code.
 */
#include "desktop/platform/elevation.h"

#include <fmt/format.h>

#include <charconv>

#include "desktop/platform/install_paths.h"
#include "desktop/platform/process_runner.h"
#include "desktop/platform/test_endpoints.h"

namespace tarvel::platform {

namespace {

// pkexec's answer when the user dismissed the prompt or was not authorised.
constexpr std::int32_t kPromptDeclined = 126;

std::string elevator_program() {
  // A test endpoint can replace the elevator, so tests need no real prompt.
  if (auto fake = test_endpoint_text("elevator")) return *fake;
  return "/usr/bin/pkexec";
}

// "exit N" as the last line of the helper's output.
std::optional<std::uint32_t> reported_exit(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  // With trailing line ends gone, "working\nexit 5" has its last break at index 7, which leaves
  // "exit 5". Output of a single line has no break and is used whole.
  std::size_t start = out.rfind('\n');
  std::string_view line = start == std::string_view::npos ? out : out.substr(start + 1);
  if (!line.starts_with("exit ")) return std::nullopt;
  line.remove_prefix(5);
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), code);
  // The number must fill the rest of the line and fit 32 bits: "exit 7x", "exit " and "exit
  // 4294967296" all count as no report.
  if (ec != std::errc{} || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return code;
}

}  // namespace

std::filesystem::path elevated_helper_path() { return install_root() / "bin" / "tarvel-elevated"; }

std::expected<std::optional<std::uint32_t>, AppError> run_elevated(std::string_view action,
                                                                   const std::vector<std::string>& arguments,
                                                                   std::chrono::milliseconds limit) {
  sys::Command command;
  command.program = elevator_program();
  command.args.push_back(elevated_helper_path().string());
  command.args.emplace_back(action);
  command.args.insert(command.args.end(), arguments.begin(), arguments.end());
  auto ran = run_command(command, std::nullopt, false, limit);
  if (!ran) return std::unexpected(AppError::io(ran.error()));
  // This must come before the test for 126: an elevator that ends with 126 after the helper
  // reported a code is not a declined prompt.
  if (auto code = reported_exit(ran->stdout_bytes)) return std::optional<std::uint32_t>(*code);
  if (ran->exit_code == kPromptDeclined) return std::optional<std::uint32_t>{};
  // Any other ending without a report is an error, even exit code 0, since nothing shows that the
  // action ran to its end.
  return std::unexpected(AppError::io(sys::IoError::with_message(
      sys::IoErrorKind::Other, fmt::format("管理员操作没有完成（退出代码 {}）。", ran->exit_code))));
}

bool relaunch_elevated(const std::vector<std::string>&) { return false; }

bool can_relaunch_elevated() { return false; }

}  // namespace tarvel::platform
