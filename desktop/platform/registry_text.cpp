// The registry's names and value bytes as text, the same on every platform.
#include "desktop/platform/registry_store.h"

namespace tarvel::platform {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string bytes_to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<Hive> parse_hive(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (lower == "hkcu" || lower == "hkey_current_user") return Hive::CurrentUser;
  if (lower == "hklm" || lower == "hkey_local_machine") return Hive::LocalMachine;
  return std::nullopt;
}

HiveFiles hive_files_in(const std::filesystem::path& folder) { return {folder / "HKCU.json", folder / "HKLM.json"}; }

std::string_view registry_op_name(RegistryOp op) {
  switch (op) {
    case RegistryOp::read: return "read";
    case RegistryOp::set: return "set";
    case RegistryOp::remove: return "delete";
    case RegistryOp::notify: return "notify";
  }
  return "read";
}

RegistryStore::RegistryStore(HiveFiles files, RegistryOpHook hook) : files_(std::move(files)), hook_(std::move(hook)) {}

const std::filesystem::path& RegistryStore::hive_file(Hive hive) const {
  return hive == Hive::CurrentUser ? files_.current_user : files_.local_machine;
}

}  // namespace tarvel::platform
