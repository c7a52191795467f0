// The service control manager of Windows behind the programs' service interface.
#include <windows.h>

#include <winsvc.h>

#include <utility>
#include <vector>

#include "common/sys/service_manager.h"
#include "common/sys/wide_text.h"

namespace tarvel::sys {

namespace {

class Handle {
 public:
  explicit Handle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Handle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os_error()); }

std::expected<Handle, IoError> open_manager(DWORD access) {
  Handle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (manager.get() == nullptr) return last_error();
  return manager;
}

// None when the service is not registered.
std::expected<std::optional<Handle>, IoError> open_service(std::string_view name, DWORD access,
                                                           DWORD manager_access = SC_MANAGER_CONNECT) {
  auto manager = open_manager(manager_access);
  if (!manager) return std::unexpected(manager.error());
  Handle service(OpenServiceW(manager->get(), wide_from_utf8(name).c_str(), access));
  if (service.get() == nullptr) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::optional<Handle>{};
    return last_error();
  }
  return std::optional<Handle>(std::move(service));
}

// One of the QueryServiceConfig2W records, in a buffer of the size the system asks for.
std::expected<std::vector<unsigned char>, IoError> config2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  if (needed == 0) return last_error();
  std::vector<unsigned char> buffer(needed);
  if (!QueryServiceConfig2W(service, level, buffer.data(), needed, &needed)) return last_error();
  return buffer;
}

std::string text_of(const wchar_t* text) { return text == nullptr ? std::string() : utf8_from_wide(text); }

// The first configuration record: names, program, start and account.
std::expected<void, IoError> read_base(SC_HANDLE handle, ServiceConfig& config) {
  DWORD needed = 0;
  QueryServiceConfigW(handle, nullptr, 0, &needed);
  if (needed == 0) return last_error();
  std::vector<unsigned char> buffer(needed);
  auto* base = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(handle, base, needed, &needed)) return last_error();
  config.display_name = text_of(base->lpDisplayName);
  config.image_path = text_of(base->lpBinaryPathName);
  config.service_type = static_cast<int>(base->dwServiceType);
  config.start_type = static_cast<int>(base->dwStartType);
  config.error_control = static_cast<int>(base->dwErrorControl);
  config.account = text_of(base->lpServiceStartName);
  return {};
}

std::expected<void, IoError> write_extras(SC_HANDLE service, const ServiceConfig& config) {
  std::wstring description = wide_from_utf8(config.description);
  SERVICE_DESCRIPTIONW described{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &described)) return last_error();

  std::vector<SC_ACTION> actions;
  for (std::uint32_t delay : config.recovery.restart_delays_ms) actions.push_back(SC_ACTION{SC_ACTION_RESTART, delay});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = config.recovery.reset_seconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.empty() ? nullptr : actions.data();
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return last_error();
  SERVICE_FAILURE_ACTIONS_FLAG flag{config.recovery.non_crash_failures ? TRUE : FALSE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) return last_error();
  SERVICE_DELAYED_AUTO_START_INFO delayed{config.delayed_auto_start ? TRUE : FALSE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) return last_error();
  SERVICE_SID_INFO sid{static_cast<DWORD>(config.sid_type)};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) return last_error();
  return {};
}

}  // namespace

std::expected<void, IoError> SystemServiceManager::report_status(std::string_view, const ServiceStatus&) {
  return std::unexpected(IoError::os(ERROR_NOT_SUPPORTED));
}

std::expected<std::optional<ServiceStatus>, IoError> SystemServiceManager::query_status(std::string_view name) {
  auto service = open_service(name, SERVICE_QUERY_STATUS);
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::optional<ServiceStatus>{};
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx((*service)->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return last_error();
  }
  ServiceStatus out;
  out.state = static_cast<int>(status.dwCurrentState);
  out.pid = status.dwProcessId;
  out.exit_code = static_cast<int>(status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? status.dwServiceSpecificExitCode
                                                                                           : status.dwWin32ExitCode);
  out.controls = static_cast<int>(status.dwControlsAccepted);
  out.wait_hint_ms = static_cast<int>(status.dwWaitHint);
  return out;
}

std::expected<std::optional<ServiceConfig>, IoError> SystemServiceManager::query_config(std::string_view name) {
  auto service = open_service(name, SERVICE_QUERY_CONFIG);
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::optional<ServiceConfig>{};
  SC_HANDLE handle = (*service)->get();
  ServiceConfig config;
  config.name = std::string(name);
  if (auto base = read_base(handle, config); !base) return std::unexpected(base.error());

  auto description = config2(handle, SERVICE_CONFIG_DESCRIPTION);
  if (!description) return std::unexpected(description.error());
  config.description = text_of(reinterpret_cast<SERVICE_DESCRIPTIONW*>(description->data())->lpDescription);
  auto failure = config2(handle, SERVICE_CONFIG_FAILURE_ACTIONS);
  if (!failure) return std::unexpected(failure.error());
  const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure->data());
  config.recovery.reset_seconds = actions->dwResetPeriod;
  for (DWORD i = 0; i < actions->cActions; ++i) {
    if (actions->lpsaActions[i].Type == SC_ACTION_RESTART) config.recovery.restart_delays_ms.push_back(actions->lpsaActions[i].Delay);
  }
  auto flag = config2(handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  if (!flag) return std::unexpected(flag.error());
  config.recovery.non_crash_failures = reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag->data())->fFailureActionsOnNonCrashFailures != FALSE;
  auto delayed = config2(handle, SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
  if (!delayed) return std::unexpected(delayed.error());
  config.delayed_auto_start = reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(delayed->data())->fDelayedAutostart != FALSE;
  auto sid = config2(handle, SERVICE_CONFIG_SERVICE_SID_INFO);
  if (!sid) return std::unexpected(sid.error());
  config.sid_type = static_cast<int>(reinterpret_cast<SERVICE_SID_INFO*>(sid->data())->dwServiceSidType);
  return config;
}

std::expected<std::optional<std::string>, IoError> SystemServiceManager::query_image_path(std::string_view name) {
  auto service = open_service(name, SERVICE_QUERY_CONFIG);
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::optional<std::string>{};
  ServiceConfig config;
  if (auto base = read_base((*service)->get(), config); !base) return std::unexpected(base.error());
  return std::optional<std::string>(std::move(config.image_path));
}

std::expected<void, IoError> SystemServiceManager::write_config(const ServiceConfig& config) {
  auto manager = open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return std::unexpected(manager.error());
  std::wstring name = wide_from_utf8(config.name);
  std::wstring display = wide_from_utf8(config.display_name);
  std::wstring image = wide_from_utf8(config.image_path);
  std::wstring account = wide_from_utf8(config.account);
  const DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG;
  Handle service(OpenServiceW(manager->get(), name.c_str(), access));
  bool created = false;
  if (service.get() != nullptr) {
    if (!ChangeServiceConfigW(service.get(), static_cast<DWORD>(config.service_type), static_cast<DWORD>(config.start_type),
                              static_cast<DWORD>(config.error_control), image.c_str(), nullptr, nullptr, nullptr,
                              account.c_str(), nullptr, display.c_str())) {
      return last_error();
    }
  } else {
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return last_error();
    service = Handle(CreateServiceW(manager->get(), name.c_str(), display.c_str(), access,
                                    static_cast<DWORD>(config.service_type), static_cast<DWORD>(config.start_type),
                                    static_cast<DWORD>(config.error_control), image.c_str(), nullptr, nullptr, nullptr,
                                    account.c_str(), nullptr));
    if (service.get() == nullptr) return last_error();
    created = true;
  }
  auto extras = write_extras(service.get(), config);
  if (!extras && created) {
    // No half-made registration is left behind.
    Handle made(OpenServiceW(manager->get(), name.c_str(), DELETE));
    if (made.get() != nullptr) DeleteService(made.get());
  }
  return extras;
}

std::expected<void, IoError> SystemServiceManager::register_service(std::string_view name, std::string_view image_path) {
  auto existing = query_config(name);
  if (!existing) return std::unexpected(existing.error());
  ServiceConfig config;
  if (*existing) {
    config = std::move(**existing);
  } else {
    config.name = std::string(name);
    config.display_name = std::string(name);
  }
  config.image_path = std::string(image_path);
  return write_config(config);
}

std::expected<void, IoError> SystemServiceManager::remove_service(std::string_view name) {
  auto service = open_service(name, DELETE);
  if (!service) return std::unexpected(service.error());
  if (!*service) return {};
  if (!DeleteService((*service)->get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return last_error();
  return {};
}

std::expected<bool, IoError> SystemServiceManager::start_service(std::string_view name) {
  auto service = open_service(name, SERVICE_START);
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::unexpected(IoError::os(ERROR_SERVICE_DOES_NOT_EXIST));
  if (!StartServiceW((*service)->get(), 0, nullptr)) {
    if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) return false;
    return last_error();
  }
  return true;
}

std::expected<void, IoError> SystemServiceManager::stop_service(std::string_view name) {
  auto service = open_service(name, SERVICE_STOP);
  if (!service) return std::unexpected(service.error());
  if (!*service) return {};
  SERVICE_STATUS status{};
  if (!ControlService((*service)->get(), SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    return last_error();
  }
  return {};
}

}  // namespace tarvel::sys
