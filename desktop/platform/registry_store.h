// The registry on this platform: one JSON file per hive holding keys by their backslash
// path, each value raw bytes with a type number. Key and value names match without
// regard to case. Every change is a read-modify-write of the hive under its lock, written
// atomically; reads take no lock, since a hive is only ever replaced whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::platform {

using settings::AppError;

enum class Hive { CurrentUser, LocalMachine };

// "HKCU" / "HKEY_CURRENT_USER", "HKLM" / "HKEY_LOCAL_MACHINE", any letter case.
std::optional<Hive> parse_hive(std::string_view name);

inline constexpr std::string_view kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct RawValue {
  std::vector<std::uint8_t> bytes;
  std::uint32_t type = 0;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

// Raw bytes as lower-case hex digits, as the hive files keep them, and back (either case;
// none for an odd length or a non-digit).
std::string bytes_to_hex(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view text);

// Where the hives live. The default: HKCU under the user's configuration folder, HKLM in
// the system's state folder (writable by root only); a test build's endpoints file may
// name one folder for both (member `registry_root`).
struct HiveFiles {
  std::filesystem::path current_user;
  std::filesystem::path local_machine;
};
HiveFiles default_hive_files();
HiveFiles hive_files_in(const std::filesystem::path& folder);

enum class RegistryOp { read, set, remove, notify };
std::string_view registry_op_name(RegistryOp op);

// Called before an operation touches anything (value name, or the notice's option in
// decimal); an error stops the operation. Test tools stand in for a refusing or stuck system.
using RegistryOpHook = std::function<std::expected<void, AppError>(RegistryOp op, std::string_view name)>;

class RegistryStore {
 public:
  explicit RegistryStore(HiveFiles files = default_hive_files(), RegistryOpHook hook = {});

  // The key exists (a missing key: not_found, as opening it would fail).
  std::expected<void, AppError> open_key(Hive hive, std::string_view key) const;
  // None when the key exists but the value does not.
  std::expected<std::optional<RawValue>, AppError> read_value(Hive hive, std::string_view key,
                                                              std::string_view name) const;
  // `create_key`: a missing key is made; otherwise it is not_found.
  std::expected<void, AppError> set_value(Hive hive, std::string_view key, std::string_view name,
                                          const RawValue& value, bool create_key = false) const;
  // A value that does not exist counts as deleted.
  std::expected<void, AppError> delete_value(Hive hive, std::string_view key, std::string_view name) const;
  // A key also exists when only keys below it are stored. Values and direct subkey names
  // in stored order; a missing key is not_found.
  std::expected<std::vector<std::pair<std::string, RawValue>>, AppError> list_values(Hive hive,
                                                                                     std::string_view key) const;
  std::expected<std::vector<std::string>, AppError> list_subkeys(Hive hive, std::string_view key) const;
  // Removes the key with everything below it; a missing key counts as removed.
  std::expected<void, AppError> delete_key_tree(Hive hive, std::string_view key) const;

  const std::filesystem::path& hive_file(Hive hive) const;
  const RegistryOpHook& hook() const { return hook_; }

 private:
  HiveFiles files_;
  RegistryOpHook hook_;
};

}  // namespace tarvel::platform
