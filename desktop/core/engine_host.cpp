#include "desktop/core/engine_host.h"

namespace tarvel::core {

namespace {

struct NoRights : settings::CaptureRights {
  bool is_user_an_admin() override { return false; }
  std::string tun_service_state() override { return "missing"; }
};

struct NoService : TunServiceAccess {
  static AppError missing() { return AppError::refused("Tarvel TUN 服务未安装。"); }
  std::expected<json::Value, AppError> call(std::string_view) override { return std::unexpected(missing()); }
  std::expected<std::shared_ptr<platform::TunServiceSession>, AppError> connect() override {
    return std::unexpected(missing());
  }
  std::shared_ptr<platform::TunServiceLink> link() override { return nullptr; }
};

struct NoChecks : CaptureChecks {
  std::expected<void, AppError> check_capture_prerequisites(bool, bool) override { return {}; }
  std::expected<std::vector<std::string>, AppError> enabled_tun_adapters() override {
    return std::vector<std::string>{};
  }
};

}  // namespace

EngineHost default_engine_host() {
  return {std::make_shared<NoRights>(), std::make_shared<NoService>(), std::make_shared<NoChecks>()};
}

std::expected<json::Value, AppError> PipeTunServiceAccess::call(std::string_view op) {
  return platform::tun_service_call(op, std::nullopt, nullptr);
}

std::expected<std::shared_ptr<platform::TunServiceSession>, AppError> PipeTunServiceAccess::connect() {
  return platform::connect_tun_service();
}

std::shared_ptr<platform::TunServiceLink> PipeTunServiceAccess::link() {
  return std::make_shared<platform::PipeTunServiceLink>();
}

EngineHost machine_engine_host(std::shared_ptr<settings::CaptureRights> rights) {
  EngineHost host = default_engine_host();
  host.rights = std::move(rights);
  host.service = std::make_shared<PipeTunServiceAccess>();
  return host;
}

}  // namespace tarvel::core
