/*
 * Reads release version texts into comparable numbers and names the folder of the update channel.
 * The parser works on a shrinking view: the helpers cut what they accept off its front, so
 * whatever is left after the third number must be empty or a pre-release suffix.
 */
#include "desktop/updater/release_version.h"

#include <limits>
#include <optional>

#include "desktop/updater/release_records.h"

namespace tarvel::updater {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Digits up to the next character outside 0-9; none when there are none or they overflow.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::size_t length = 0;
  std::uint64_t value = 0;
  while (length < text.size() && ascii_digit(text[length])) {
    auto digit = static_cast<std::uint64_t>(text[length] - '0');
    // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit 5
    // still fits and gives the 64-bit maximum, while a 6 lowers the bound to ...160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++length;
  }
  if (length == 0) return std::nullopt;
  text.remove_prefix(length);
  return value;
}

bool take_dot(std::string_view& text) {
  if (!text.starts_with('.')) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::expected<ReleaseVersion, settings::AppError> parse_release_version(std::string_view text) {
  auto invalid = [] { return std::unexpected(settings::AppError::refused("更新版本号无效。")); };
  std::string_view rest = text;
  auto major = take_number(rest);
  if (!major || !take_dot(rest)) return invalid();
  auto minor = take_number(rest);
  if (!minor || !take_dot(rest)) return invalid();
  auto patch = take_number(rest);
  if (!patch) return invalid();
  if (!rest.empty()) {
    // A lone "-" is refused by the size test, and a fourth number such as ".1" by the front test.
    if (rest.size() < 2 || rest.front() != '-') return invalid();
    for (char c : rest.substr(1)) {
      if (!ascii_alnum(c) && c != '.') return invalid();
    }
  }
  return ReleaseVersion{*major, *minor, *patch};
}

// Where the service admits an updated desktop, whatever data folder this run uses.
std::filesystem::path update_channel_dir() {
  return user_home_dir() / ".local" / "share" / "Tarvel" / "updates" / "commercial";
}

}  // namespace tarvel::updater
