// What the browsers' WebRTC policies are now, which of them this program wrote (its
// ownership record), and the status the page and the leak report show. Only reads.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <set>
#include <string>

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

// The folders a state is read from; tests point them elsewhere.
void set_policy_root_for_tests(std::filesystem::path root);

}  // namespace tarvel::browser
