// What the engine asks of the machine around it: administrator rights and the TUN
// service's state, the service itself, and the capture checks. Their owners install
// working objects at start-up; the defaults describe a machine without the service.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::core {

using settings::AppError;

// The TUN service as the start sequence and the launch reach it.
class TunServiceAccess {
 public:
  virtual ~TunServiceAccess() = default;
  // A request without payload: over the running core's session while one is open, else one-shot.
  virtual std::expected<json::Value, AppError> call(std::string_view op) = 0;
  virtual std::expected<std::shared_ptr<platform::TunServiceSession>, AppError> connect() = 0;
  virtual std::shared_ptr<platform::TunServiceLink> link() = 0;
};

// The checks before the core captures applications through the TUN adapter.
class CaptureChecks {
 public:
  virtual ~CaptureChecks() = default;
  virtual std::expected<void, AppError> check_capture_prerequisites(bool captures_all, bool second) = 0;
  virtual std::expected<std::vector<std::string>, AppError> enabled_tun_adapters() = 0;
};

struct EngineHost {
  std::shared_ptr<settings::CaptureRights> rights;
  std::shared_ptr<TunServiceAccess> service;
  std::shared_ptr<CaptureChecks> capture;
};

// No administrator rights, no service ("missing"), no refusals and no TUN adapters.
EngineHost default_engine_host();

// The TUN service over its pipe.
class PipeTunServiceAccess final : public TunServiceAccess {
 public:
  std::expected<json::Value, AppError> call(std::string_view op) override;
  std::expected<std::shared_ptr<platform::TunServiceSession>, AppError> connect() override;
  std::shared_ptr<platform::TunServiceLink> link() override;
};

// The machine's rights and the TUN service over its pipe; the capture checks of the default.
EngineHost machine_engine_host(std::shared_ptr<settings::CaptureRights> rights);

}  // namespace tarvel::core
