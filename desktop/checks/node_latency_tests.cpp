#include "desktop/checks/node_latency_tests.h"

#include <chrono>
#include <cmath>
#include <set>

#include "common/crypto/random.h"
#include "common/sync/named_thread.h"
#include "common/sync/spawn_failure.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::checks {

namespace {

constexpr std::string_view kExiting = "测速服务正在退出。";
constexpr std::string_view kBusy = "已有测速任务，请先停止或等待完成。";
constexpr std::string_view kListInvalid = "测速节点列表无效。";
constexpr std::string_view kPickExisting = "请选择仍然存在的节点。";
constexpr std::string_view kJobFailed = "测速服务异常，请重新测试。";
constexpr std::string_view kNotSaved = "测速结果未保存，请重新测速。";

AppError refused(std::string_view text) { return AppError::refused(std::string(text)); }

}  // namespace

std::expected<json::Value, AppError> start_node_tests(const std::shared_ptr<LatencyWorker>& worker,
                                                      const json::Object& nodes, const json::Value& names,
                                                      std::function<void()> notify_changed) {
  NodeTestsState& state = *worker->state;
  std::lock_guard lock(state.mutex);
  if (worker->exiting.load()) return std::unexpected(refused(kExiting));
  if (const json::Value* active = state.document.get("active"); active != nullptr && *active == json::Value(true)) {
    return std::unexpected(refused(kBusy));
  }
  const json::Array* requested = names.if_array();
  if (requested == nullptr || requested->size() > kMaxLatencyNames) return std::unexpected(refused(kListInvalid));
  std::vector<std::string> unique;
  std::set<std::string, std::less<>> seen;
  for (const json::Value& name : *requested) {
    if (!name.is_string()) return std::unexpected(refused(kListInvalid));
    if (seen.insert(name.as_string()).second) unique.push_back(name.as_string());
  }
  if (unique.empty()) return std::unexpected(refused(kPickExisting));
  for (const std::string& name : unique) {
    if (!nodes.contains(name)) return std::unexpected(refused(kPickExisting));
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(probe_program_path(), error)) {
    return std::unexpected(AppError::refused("未找到测速程序 " + probe_program_path().string() +
                                             "，请先运行仓库中的 scripts/run 构建并放置测速程序。"));
  }
  std::string id = crypto::random_uuid_simple();
  std::filesystem::path folder = settings::run_dir();
  state.cancel.store(false);
  state.revision += 1;
  if (!state.document.is_object()) state.document = json::Object{};
  json::Object& document = state.document.as_object();
  json::Array listed;
  for (const std::string& name : unique) listed.emplace_back(name);
  document.set("active", true);
  document.set("id", id);
  document.set("names", std::move(listed));
  document.set("done", 0);
  document.set("total", json::Value::u64(unique.size()));
  document.set("elapsed_ms", 0);
  document.set("cancelled", false);
  document.set("error", "");
  document.set("completed", json::Array{});
  bool started = sync::spawn_detached_named(
      "tarvel-latency", [worker, nodes, unique, id, folder, notify = std::move(notify_changed)] {
        store_latency_results(worker, nodes, unique, id, folder, notify);
      });
  if (!started) {
    document.set("active", false);
    state.revision += 1;
    return std::unexpected(AppError::io(sync::spawn_failure()));
  }
  return json::Value(json::Object{{"id", id}});
}

void store_latency_results(const std::shared_ptr<LatencyWorker>& worker, const json::Object& nodes,
                           const std::vector<std::string>& names, const std::string& job_id,
                           const std::filesystem::path& folder, const std::function<void()>& notify_changed) {
  auto started = std::chrono::steady_clock::now();
  json::Object results;
  std::expected<void, AppError> ran = std::unexpected(AppError::internal(std::string(kJobFailed)));
  try {
    ran = run_latency_job(*worker, nodes, names, job_id, folder, results);
  } catch (...) {
    ran = std::unexpected(AppError::internal(std::string(kJobFailed)));
  }
  NodeTestsState& state = *worker->state;
  if (!ran) {
    std::string message =
        ran.error().code == settings::ErrorCode::action_refused ? ran.error().message : std::string(kJobFailed);
    if (!worker->cancel_requested()) settings::record_exception("check.latency", "check_failed");
    {
      std::lock_guard lock(state.mutex);
      state.revision += 1;
      if (state.document.is_object()) state.document.as_object().set("error", std::move(message));
    }
    discard_probe(*worker);
  }
  if (!results.empty() && worker->result_store_hook) {
    if (!worker->result_store_hook(nodes, results)) {
      std::lock_guard lock(state.mutex);
      if (state.document.is_object()) state.document.as_object().set("error", std::string(kNotSaved));
    }
  }
  {
    std::lock_guard lock(state.mutex);
    state.revision += 1;
    if (state.document.is_object()) {
      json::Object& document = state.document.as_object();
      document.set("active", false);
      document.set("cancelled", state.cancel.load());
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      document.set("elapsed_ms", json::Value::u64(static_cast<std::uint64_t>(std::llround(ms))));
    }
  }
  if (notify_changed) notify_changed();
}

}  // namespace tarvel::checks
