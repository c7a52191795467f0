#include "desktop/browser/webrtc_policy.h"

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sys/files.h"
#include "desktop/browser/webrtc_policy_state.h"
#include "desktop/platform/elevation.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::browser {

namespace {

using settings::AppError;
using VK = PolicyValueState::Kind;
using KK = PolicyKeyState::Kind;

constexpr std::uint32_t kReceiptMark = 0x40000000;
constexpr std::uint32_t kReceiptMask = 0xFFFFC000;
constexpr std::uint32_t kOperationFailed = 0x2000;
// The policies sit in registry keys on Windows and in managed-policy folders on Linux.
#ifdef _WIN32
constexpr std::string_view kKeysCleared = "已清理 {} 个 Tarvel 创建的空键。";
constexpr std::string_view kKeysLeft = "仍有 Tarvel 创建的注册表键待清理。";
#else
constexpr std::string_view kKeysCleared = "已清理 {} 个 Tarvel 创建的空策略文件夹。";
constexpr std::string_view kKeysLeft = "仍有 Tarvel 创建的策略文件夹待清理。";
#endif

std::mutex& policy_lock() {
  static std::mutex lock;
  return lock;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

bool contains(const std::vector<int>& items, int item) { return std::find(items.begin(), items.end(), item) != items.end(); }

struct Outcome {
  std::vector<int> written;
  std::vector<int> created_keys;
  std::uint32_t failure = 0;
  std::optional<AppError> record_error;
};

std::expected<json::Value, AppError> finish_webrtc_policy(bool undo, const PolicyPlan& plan, const BrowserPolicyState& state,
                                            const Backup& record, const Outcome& outcome) {
  json::Value status = webrtc_policy_status(state, record);
  std::vector<std::string> lines;
  bool failed = false;
  std::vector<std::string> changed;
  for (int i = 0; i < 3; ++i) {
    bool now_changed = undo ? (state.values[i].kind == VK::Absent && contains(plan.remove, i))
                            : (state.values[i].kind == VK::Protected && contains(outcome.written, i));
    if (now_changed) changed.emplace_back(policy_browser(i));
  }
  if (!changed.empty()) {
    lines.push_back(fmt::format("已{} {} 的 WebRTC 策略。已打开的浏览器需重启后生效。", undo ? "移除" : "写入", joined(changed, "、")));
  } else if (undo) {
    lines.emplace_back("没有移除浏览器的 WebRTC 策略值。");
  } else if (status.get("enabled")->as_bool()) {
    lines.emplace_back("浏览器已配置 WebRTC 防护。");
  }
  json::Array removed_keys;
  for (int k : plan.remove_keys) {
    if (state.keys[k].kind == KK::Absent) removed_keys.emplace_back(std::string(policy_key(k)));
  }
  if (!removed_keys.empty()) lines.push_back(fmt::format(fmt::runtime(kKeysCleared), removed_keys.size()));
  for (int i = 0; i < 3; ++i) {
    if (state.values[i].kind == VK::Foreign) {
      lines.push_back(fmt::format("{} 已有其他来源设置的 WebRTC 策略（值「{}」），未修改。", policy_browser(i), state.values[i].text));
    }
  }
  std::vector<std::string> wrong;
  for (int i = 0; i < 3; ++i) {
    bool still = undo ? (state.values[i].kind == VK::Protected && contains(plan.remove, i)) : state.values[i].kind == VK::Absent;
    if (still) wrong.emplace_back(policy_browser(i));
  }
  if (!wrong.empty()) {
    lines.push_back(fmt::format("{} {} WebRTC 策略值。", joined(wrong, "、"), undo ? "仍保留" : "仍缺少"));
    failed = true;
  }
  if (undo && !plan_policy_changes(true, state, record).remove_keys.empty()) {
    lines.emplace_back(kKeysLeft);
    failed = true;
  }
  if (const json::Value* error = status.get("error")) {
    lines.push_back(error->as_string());
    failed = true;
  }
  if (outcome.failure != 0) {
    lines.push_back(fmt::format("WebRTC 策略脚本执行失败（退出码 {}）。", outcome.failure));
    failed = true;
  }
  if (outcome.record_error) {
    lines.push_back(fmt::format("无法保存 WebRTC 策略归属记录：{}", outcome.record_error->message));
    failed = true;
  }
  std::string detail = joined(lines, " ");
  if (failed) return std::unexpected(AppError::refused(std::move(detail)));
  json::Array browsers;
  for (const auto& name : changed) browsers.emplace_back(name);
  return json::Value(json::Object{{"browsers", json::Value(std::move(browsers))},
                                  {"removed_keys", json::Value(std::move(removed_keys))},
                                  {"policy", std::move(status)},
                                  {"detail", std::move(detail)}});
}

// The helper's operations: writes in table order; an undo's files first, then its folders
// in removal order.
std::vector<std::string> helper_operations(const PolicyPlan& plan) {
  std::vector<std::string> ops;
  for (int i : plan.set) ops.push_back(fmt::format("set:{}", i));
  for (int i : plan.remove) ops.push_back(fmt::format("remove:{}", i));
  for (int k : plan.remove_keys) ops.push_back(fmt::format("rmdir:{}", k));
  return ops;
}

}  // namespace

std::expected<json::Value, AppError> apply_webrtc_policy(bool undo) {
  std::lock_guard hold(policy_lock());
  auto sid = caller_sid_string();
  if (!sid) return std::unexpected(sid.error());
  const std::filesystem::path data_folder = settings::data_dir();
  auto read = read_webrtc_policy_backup(data_folder, *sid);
  if (!read) return std::unexpected(read.error());
  const std::filesystem::path record_path = webrtc_policy_record_path(data_folder, *sid);
  BrowserPolicyState state = read_browser_policy_values();
  Backup record = *read;
  prune_policy_record(record, state);
  if (record.created_values != read->created_values || record.created_keys != read->created_keys) {
    if (auto made = sys::make_folders(data_folder.string(), 0700); !made) return std::unexpected(AppError::io(made.error()));
    if (auto written = write_webrtc_policy_backup(record_path, record); !written) return std::unexpected(written.error());
  }
  PolicyPlan plan = plan_policy_changes(undo, state, record);
  if (plan.empty()) return finish_webrtc_policy(undo, plan, state, record, Outcome{});

  // The record must be writable before anything changes, or a repair's claims would be lost.
  if (auto made = sys::make_folders(data_folder.string(), 0700); !made) return std::unexpected(AppError::io(made.error()));
  auto draft = PolicyRecordDraft::create_in(data_folder);
  if (!draft) return std::unexpected(draft.error());
  if (auto valid = validate_sid_string(*sid); !valid) return std::unexpected(valid.error());
  for (int i : plan.set) {
    if (i > 2) return std::unexpected(AppError::refused("WebRTC 策略操作超出允许范围。"));
  }
  for (int i : plan.remove) {
    if (i > 2) return std::unexpected(AppError::refused("WebRTC 策略操作超出允许范围。"));
  }
  for (int k : plan.remove_keys) {
    if (k > 9) return std::unexpected(AppError::refused("WebRTC 策略操作超出允许范围。"));
  }
  auto ran = platform::run_elevated("webrtc-policy", helper_operations(plan));
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) {
    return json::Value(json::Object{{"cancelled", true}, {"detail", undo ? "已取消撤销 WebRTC 策略。" : "已取消写入 WebRTC 策略。"}});
  }
  const std::uint32_t code = **ran;
  Outcome outcome;
  if ((code & kReceiptMask) == kReceiptMark) {
    for (int i = 0; i < 3; ++i) {
      if (code & (1u << i)) outcome.written.push_back(i);
    }
    for (int k = 0; k < 10; ++k) {
      if (code & (1u << (3 + k))) outcome.created_keys.push_back(k);
    }
    outcome.failure = (code & kOperationFailed) != 0 ? code : 0;
  } else {
    outcome.failure = code;
  }
  BrowserPolicyState after = read_browser_policy_values();
  Backup updated = record;
  for (int i : outcome.written) updated.created_values.emplace(policy_browser(i));
  for (int k : outcome.created_keys) updated.created_keys.emplace(policy_key(k));
  prune_policy_record(updated, after);
  if (updated.created_values != record.created_values || updated.created_keys != record.created_keys) {
    if (auto written = draft->commit(record_path, updated); !written) outcome.record_error = written.error();
  }
  return finish_webrtc_policy(undo, plan, after, updated, outcome);
}

}  // namespace tarvel::browser
