#include "service/entry.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/crypto/random.h"
#include "common/sys/process.h"
#include "coreconfig/settings.h"
#include "service/host.h"
#include "service/machine_config.h"
#include "service/policy.h"
#include "service/version.h"
#include "service/wfp.h"
#include "service/worker.h"

namespace service {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvel::json::Object;
using tarvel::sys::ServiceConfig;

Error sysError(const tarvel::sys::IoError& e) { return Error{e.text(), {}}; }

// The path with repeated separators, "." and ".." parts resolved.
std::string cleaned(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The system's argument quoting: quotes around a path that holds a space.
std::string quotedImage(const std::string& path) {
  return path.find_first_of(" \t") == std::string::npos ? path : "\"" + path + "\"";
}

// Removes the folder with everything in it when the scope ends.
struct tempFolder {
  std::string path;
  ~tempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Result<void> clearFilters() { return serviceScope().replace({}, 0); }

// Windows waits on its service control manager and installs under Program Files; this
// system has its service manager and the install root.
#ifdef _WIN32
std::string waitTimedOut(int wanted) { return fmt::format("等候 Windows 服务状态 {} 超时", wanted); }
std::string registerFromInstall(const std::string&) { return "请从 Program Files 中的正式安装位置注册服务"; }
#else
std::string waitTimedOut(int wanted) { return fmt::format("等候系统服务状态 {} 超时", wanted); }
std::string registerFromInstall(const std::string& root) {
  return fmt::format("请从 {} 中的正式安装位置注册服务", root);
}
#endif

constexpr std::string_view kCheckSettings = R"({"nodes":{"local":{"type":"socks5","server":"127.0.0.1","port":19400}},)"
                                            R"("routes":[{"name":"local","mode":"自定义链路","chain":["local"],"port":19401}],)"
                                            R"("app_capture":true,"tun_scope":"all",)"
                                            R"("smart_routing":{"enabled":true,"port":19402,"ordinary_node":"local"}})";

}  // namespace

Value versionReport() {
  Object o;
  o.push_back("arch", "amd64");
  o.push_back("os", "linux");
  o.push_back("protocol", kProtocol);
  o.push_back("runtime", std::string(kRuntime));
  o.push_back("service", std::string(kServiceName));
  o.push_back("version", std::string(kServiceVersion));
  return Value(std::move(o));
}

Result<void> setRecovery(tarvel::sys::ServiceManager& scm, std::string_view service) {
  auto config = scm.query_config(service);
  if (!config) return std::unexpected(sysError(config.error()));
  if (!*config) return fail("服务未注册");
  ServiceConfig c = **config;
  c.recovery = {{2000, 10000, 60000}, 86400, true};
  if (auto ok = scm.write_config(c); !ok) return std::unexpected(sysError(ok.error()));
  return {};
}

Result<void> awaitService(tarvel::sys::ServiceManager& scm, std::string_view service, int wanted,
                          std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = scm.query_status(service);
    if (!status) return std::unexpected(sysError(status.error()));
    const int state = *status ? (*status)->state : tarvel::sys::kServiceStopped;
    if (state == wanted) return {};
    if (wanted == tarvel::sys::kServiceRunning && state == tarvel::sys::kServiceStopped) return fail("Tarvel 服务启动失败");
    std::this_thread::sleep_for(150ms);
  }
  return fail(waitTimedOut(wanted));
}

Result<void> manage(std::string_view mode, const std::string& executable) {
  const machineConfig machine = readMachineConfig();
  tarvel::sys::FileServiceManager scm(machine.ServiceManagerDir);
  auto existing = scm.query_config(kServiceName);
  if (!existing) return std::unexpected(sysError(existing.error()));

  if (mode == "--register") {
    // Paths on this system are case-sensitive: only the installed file itself registers.
    if (cleaned(executable) != cleaned(machine.InstallRoot + "/" + std::string(kServiceName))) {
      return fail(registerFromInstall(machine.InstallRoot));
    }
    ServiceConfig c;
    if (*existing) {
      c = **existing;  // the account stays
      c.error_control = tarvel::sys::kServiceErrorNormal;
    } else {
      c.account = "LocalSystem";
      c.error_control = tarvel::sys::kServiceErrorIgnore;
    }
    c.name = std::string(kServiceName);
    c.display_name = std::string(kDisplayName);
    c.description = std::string(kDescription);
    c.image_path = quotedImage(executable);
    c.service_type = tarvel::sys::kServiceWin32OwnProcess;
    c.start_type = tarvel::sys::kServiceAutoStart;
    c.sid_type = tarvel::sys::kServiceSidTypeNone;
    c.delayed_auto_start = false;
    if (auto ok = scm.write_config(c); !ok) return std::unexpected(sysError(ok.error()));
    if (auto ok = setRecovery(scm, kServiceName); !ok) return ok;
    // A service that runs already counts as started.
    if (auto started = scm.start_service(kServiceName); !started) return std::unexpected(sysError(started.error()));
    return awaitService(scm, kServiceName, tarvel::sys::kServiceRunning);
  }

  if (!*existing) return mode == "--remove" ? clearFilters() : Result<void>{};
  auto status = scm.query_status(kServiceName);
  if (!status) return std::unexpected(sysError(status.error()));
  const int state = *status ? (*status)->state : tarvel::sys::kServiceStopped;
  if (state != tarvel::sys::kServiceStopped) {
    if (state != tarvel::sys::kServiceStopPending) {
      if (auto ok = scm.stop_service(kServiceName); !ok) return std::unexpected(sysError(ok.error()));
    }
    if (auto ok = awaitService(scm, kServiceName, tarvel::sys::kServiceStopped); !ok) return ok;
  }
  if (mode == "--stop") return {};
  // No filter may outlive the service: they go before the registration does.
  if (auto ok = clearFilters(); !ok) return ok;
  if (auto ok = scm.remove_service(kServiceName); !ok) return std::unexpected(sysError(ok.error()));
  return {};
}

Result<void> selfCheck(const resources& res) {
  tempFolder folder;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  for (int attempt = 0; attempt < 16 && folder.path.empty(); ++attempt) {
    fs::path candidate = base / ("tarvel-service-check-" + tarvel::crypto::random_token());
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, ec);
      folder.path = candidate.string();
    } else if (ec) {
      return fail(ec.message());
    }
  }
  if (folder.path.empty()) return fail("无法创建自检目录");

  auto settings = coreconfig::DecodeSettings(kCheckSettings);
  if (!settings) return fail(settings.error().message);
  worker w(res, folder.path);
  w.ep.port = 19403;
  w.ep.secret = "dryrun-local-tests";
  auto session = w.configure(false, *settings);
  if (!session) return std::unexpected(session.error());

  policy p;
  p.Bindings = std::vector<coreconfig::Binding>{};
  p.Rules = std::vector<coreconfig::Rule>{{"DOMAIN", "service.test", "local", ""}};
  auto guardMade = guardConfig(p, res.core, liveRoutes{}, *res.domains);
  if (!guardMade) return std::unexpected(guardMade.error());

  for (const std::string& configuration : {session->bytes, renderConfig(guardMade->config)}) {
    if (auto ok = selfTest(res, folder.path, configuration); !ok) return ok;
  }
  Object o;
  o.push_back("core_config", true);
  o.push_back("guard_config", true);
  o.push_back("protocol", kProtocol);
  o.push_back("runtime", std::string(kRuntime));
  o.push_back("service", std::string(kServiceName));
  std::printf("%s\n", Encode(Value(std::move(o))).c_str());
  return {};
}

Result<int> run(const std::vector<std::string>& args) {
  auto exe = tarvel::sys::executable_path();
  if (!exe) return std::unexpected(sysError(exe.error()));
  if (args.size() > 1) return fail("未知参数");
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "--stop" || mode == "--remove" || mode == "--register") {
    if (auto ok = manage(mode, *exe); !ok) return std::unexpected(ok.error());
    return 0;
  }
  if (mode == "--version") {
    std::printf("%s\n", Encode(versionReport()).c_str());
    return 0;
  }
  if (!mode.empty() && mode != "--self-check") return fail("未知的服务操作");
  auto catalog = coreconfig::LoadCatalog();
  if (!catalog) return fail(catalog.error().message);
  const std::string folder = fs::path(*exe).parent_path().string();
  resources res = resourcesFor(folder, std::move(*catalog));
  if (mode == "--self-check") {
    if (auto spawner = tarvel::sys::start_spawner(); !spawner) return std::unexpected(sysError(spawner.error()));
    if (auto ok = selfCheck(res); !ok) return std::unexpected(ok.error());
    return 0;
  }
  return Execute(res, folder);
}

}  // namespace service
