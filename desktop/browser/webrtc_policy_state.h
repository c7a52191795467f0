// What the browsers' WebRTC policies are now, which of them this program wrote (its
// ownership record), and the status the page and the leak report show. Only reads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::browser {

struct PolicyValueState {
  enum class Kind { Absent, Protected, Foreign, Unreadable };
  Kind kind = Kind::Absent;
  std::string text;  // the foreign value's display text, or the read error
};

struct PolicyKeyState {
  enum class Kind { Absent, Present, Unreadable };
  Kind kind = Kind::Absent;
  std::uint32_t values = 0;
  std::uint32_t subkeys = 0;
  std::string error;
};

// Chrome, Edge, Chromium; then the ten policy folders from /etc/opt down.
struct BrowserPolicyState {
  std::array<PolicyValueState, 3> values;
  std::array<PolicyKeyState, 10> keys;
};

struct Backup {
  std::set<std::string> created_values;
  std::set<std::string> created_keys;
};

BrowserPolicyState read_browser_policy_values();
// "S-1-22-1-<uid>": the Unix-user form, so records keep one name per user.
std::expected<std::string, settings::AppError> caller_sid_string();
std::expected<Backup, settings::AppError> read_webrtc_policy_backup(const std::filesystem::path& data_folder,
                                                                    const std::string& sid);
// The record's text: {created_values, created_keys} or the pair of lists.
std::expected<Backup, settings::AppError> parse_webrtc_policy_backup(std::string_view text);
json::Value webrtc_policy_status(const BrowserPolicyState& state, const Backup& owner);

// What a repair (`set`) or an undo (`remove`, then `remove_keys` in removal order) would change.
struct PolicyPlan {
  std::vector<int> set;
  std::vector<int> remove;
  std::vector<int> remove_keys;
  bool empty() const { return set.empty() && remove.empty() && remove_keys.empty(); }
};
PolicyPlan plan_policy_changes(bool undo, const BrowserPolicyState& state, const Backup& owner);
// A claim lasts only while the folders still show what this program made.
void prune_policy_record(Backup& owner, const BrowserPolicyState& state);
std::expected<void, settings::AppError> validate_sid_string(std::string_view sid);
std::filesystem::path webrtc_policy_record_path(const std::filesystem::path& data_folder, const std::string& sid);
// The compact record text, written atomically and owner-only.
std::expected<void, settings::AppError> write_webrtc_policy_backup(const std::filesystem::path& record, const Backup& owner);
std::string webrtc_policy_record_text(const Backup& owner);

// The record's next version, its temporary file created in the data folder before any
// policy changes, so that a folder the record cannot be written to stops the change first.
// Dropped unspent, the temporary file goes.
class PolicyRecordDraft {
 public:
  static std::expected<PolicyRecordDraft, settings::AppError> create_in(const std::filesystem::path& folder);
  PolicyRecordDraft(PolicyRecordDraft&& other) noexcept;
  PolicyRecordDraft& operator=(PolicyRecordDraft&&) = delete;
  ~PolicyRecordDraft();
  // Writes the record's text, flushes it and renames it over `record`; spent either way.
  std::expected<void, settings::AppError> commit(const std::filesystem::path& record, const Backup& owner);

 private:
  PolicyRecordDraft(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void drop();
  std::string path_;
  int fd_ = -1;
};

// The fixed tables: browser names and policy folders by index 0 to 2, folders 0 to 9.
std::string_view policy_browser(int index);
std::string_view policy_folder(int index);
std::string_view policy_key(int index);

// The folders a state is read from; tests point them elsewhere.
void set_policy_root_for_tests(std::filesystem::path root);

}  // namespace tarvel::browser
