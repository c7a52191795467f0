#include "desktop/checks/listen_core.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "common/json/py_text.h"
#include "desktop/checks/latency_worker.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/platform/network_adapters.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::checks {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyWait = 15s;
constexpr auto kSlice = 200ms;
constexpr std::string_view kNoDetail = "测速服务启动临时测试内核失败。";

bool regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

const json::Value* member(const json::Value& event, std::string_view key) {
  return event.is_object() ? event.get(key) : nullptr;
}

AppError listen_error(const json::Value& event) {
  const json::Value* detail = member(event, "detail");
  if (!json::truthy(detail)) return AppError::refused(std::string(kNoDetail));
  return AppError::refused(probe_detail_text(*detail));
}

}  // namespace

ListenGuard::~ListenGuard() { close_probe_process(std::move(probe_)); }

std::expected<std::unique_ptr<ListenGuard>, AppError> start_listen_core(const json::Value& config, std::uint16_t port) {
  std::filesystem::path core = core::mihomo_path();
  if (!regular_file(core)) return std::unexpected(AppError::refused(std::string(kListenCoreMissing)));
  if (!regular_file(probe_program_path())) return std::unexpected(AppError::refused(std::string(kListenProbeMissing)));
  std::filesystem::path folder = settings::data_dir() / "run";
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return std::unexpected(AppError::io(sys::IoError::os(made.value())));

  auto spawned = spawn_latency_probe();
  if (!spawned) return std::unexpected(spawned.error());
  // From here the guard owns the helper, so every return below ends it.
  auto guard = std::make_unique<ListenGuard>(std::move(*spawned));
  ProbeProcess& probe = *guard->probe_process();

  std::string id = settings::random_uuid_v4();
  auto adapter = platform::default_outbound_adapter();
  json::Value command = json::Object{{"op", "listen"},
                                     {"id", id},
                                     {"core", core.string()},
                                     {"dir", folder.string()},
                                     {"config", config},
                                     {"port", json::Value(static_cast<std::uint64_t>(port))},
                                     {"interface", adapter ? adapter->first : std::string()}};
  if (auto sent = probe.send(command); !sent) return std::unexpected(sent.error());

  auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(AppError::refused(std::string(kListenCoreTimeout)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto event = probe.next_event(std::min<std::chrono::milliseconds>(kSlice, left + 1ms));
    if (!event) continue;
    const json::Value* kind = member(*event, "kind");
    const json::Value* event_id = member(*event, "id");
    bool own = event_id != nullptr && event_id->is_string() && event_id->as_string() == id;
    if (kind != nullptr && kind->is_string() && kind->as_string() == "error") {
      bool anonymous = event_id == nullptr || (event_id->is_string() && event_id->as_string().empty());
      if (anonymous || own) return std::unexpected(listen_error(*event));
      continue;
    }
    if (own && kind != nullptr && kind->is_string() && (kind->as_string() == "ready" || kind->as_string() == "done")) {
      return guard;
    }
  }
}

}  // namespace tarvel::checks
