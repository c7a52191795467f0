#include <cstdint>
#include <optional>
#include <string>

#include "desktop/diagnostics/app_log.h"
#include "desktop/diagnostics/system_facts.h"
#include "desktop/platform/utf16.h"

namespace tarvel::diagnostics {
namespace {

constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;

// A string value's text without its terminating NULs; none for another type.
std::optional<std::string> text_value(const platform::RegistryStore& registry, std::string_view name) {
  auto value = registry.read_value(platform::Hive::LocalMachine, kCurrentVersionKey, name);
  if (!value || !*value) return std::nullopt;
  const platform::RawValue& raw = **value;
  if (raw.type != kRegSz && raw.type != kRegExpandSz) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < raw.bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(raw.bytes[i] | (raw.bytes[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return platform::utf8_from_utf16(units.data(), units.size());
}

// A decimal u32 with an optional leading "+".
std::optional<std::uint32_t> parse_build(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string windows_version_text(const platform::RegistryStore& registry) {
  if (!registry.open_key(platform::Hive::LocalMachine, kCurrentVersionKey)) return system_name_text();
  std::string product = text_value(registry, "ProductName").value_or("windows");
  std::optional<std::string> build = text_value(registry, "CurrentBuildNumber");
  if (!build) return product;
  if (auto number = parse_build(*build); number && *number >= 22000) replace_all(product, "Windows 10 ", "Windows 11 ");
  return product + "-" + *build;
}

std::string windows_version_text() { return windows_version_text(platform::RegistryStore()); }

}  // namespace tarvel::diagnostics
