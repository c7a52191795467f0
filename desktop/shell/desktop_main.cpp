#include "desktop/shell/desktop_main.h"

#include <cstdio>

#include "common/log/log.h"
#include "common/sys/environment.h"
#include "desktop/browser/chrome_icon_mode.h"
#include "desktop/browser/chrome_shortcut.h"
#include "desktop/browser/shortcut_worker.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/diagnostics/app_log.h"
#include "desktop/diagnostics/diagnostics_clock.h"
#include "desktop/settings/catalog_rules_migration.h"
#include "desktop/settings/data_dir.h"
#include "desktop/shell/self_check.h"
#include "desktop/shell/windowed_start.h"
#include "desktop/updater/release_launcher.h"
#include "desktop/updater/update_worker.h"

namespace tarvel::shell {

namespace {

void write_error_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

template <typename T>
std::expected<void, std::string> as_mode_result(const std::expected<T, settings::AppError>& result) {
  if (!result) return std::unexpected(result.error().message);
  return {};
}

struct ChromeIconLaunch {
  std::optional<std::string> chrome_exe;
  std::vector<std::string> chrome_args;
  std::optional<std::string> working_dir;
  bool bound = false;
};

// An unreadable, missing or disabled binding still starts Chrome, unbound.
ChromeIconLaunch chrome_icon_launch(const std::expected<std::optional<json::Value>, settings::AppError>& binding) {
  ChromeIconLaunch launch;
  if (!binding || !*binding) return launch;
  const json::Value& record = **binding;
  const json::Value* enabled = record.is_object() ? record.as_object().find("enabled") : nullptr;
  if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) return launch;
  const json::Object& object = record.as_object();
  if (const json::Value* exe = object.find("chrome_exe"); exe && exe->is_string()) launch.chrome_exe = exe->as_string();
  if (const json::Value* list = object.find("chrome_args"); list && list->is_array()) {
    for (const json::Value& item : list->as_array()) {
      if (item.is_string()) launch.chrome_args.push_back(item.as_string());
    }
  }
  if (const json::Value* dir = object.find("working_dir"); dir && dir->is_string()) launch.working_dir = dir->as_string();
  launch.bound = true;
  return launch;
}

// A detached worker's standard error goes nowhere, so its failure also goes to the data
// folder's log; the mode writes nothing else there, so it opens that file only for this.
void log_shortcut_worker_failure(std::string_view text) {
  diagnostics::AppLogger logger(settings::data_dir() / "logs" / "tarvel.log");
  if (logger.open()) logger.write(log::Level::Error, "tarvel_lib::shell", text, diagnostics::clock_now());
}

// The exit country of the route behind a local port, as the exit lookup names it.
std::optional<std::string> lookup_exit_country(std::uint16_t port) {
  json::Value found = checks::lookup_exit_ip(*checks::check_transport(), checks::ProxyEndpoint{"127.0.0.1", port});
  const json::Value* country = found.get("exit_country");
  if (country == nullptr || !country->is_string()) return std::nullopt;
  return country->as_string();
}

}  // namespace

int finish_mode(const std::expected<void, std::string>& result) {
  if (result) return 0;
  write_error_line(result.error());
  return 1;
}

ModeServices default_mode_services(std::span<const EmbeddedAsset> page_assets) {
  ModeServices services;
  services.run_shortcut_worker_mode = browser::run_shortcut_worker_mode;
  services.unbind_chrome_shortcut = browser::unbind_chrome_shortcut;
  services.read_chrome_shortcut_binding = browser::read_chrome_shortcut_binding;
  services.run_chrome_icon_mode = browser::run_chrome_icon_mode;
  browser::set_chrome_icon_exit_lookup(lookup_exit_country);
  services.run_self_check = [page_assets](const std::string& report_path) {
    return shell::run_self_check(report_path, page_assets);
  };
  services.run_update_worker = [](const std::string& job) { return updater::run_update_worker(job); };
  services.run_update_child = [] { return updater::run_update_child(); };
  services.windowed_start = windowed_start;
  return services;
}

int desktop_main(std::span<const std::string> args, const ModeServices& services) {
  // Before any settings document is read.
  settings::catalog::install_smart_routing_rules_migration();
  auto parsed = parse_launch_args(args);
  if (!parsed) {
    write_error_line(parsed.error());
    return kBadCommandLineExitCode;
  }
  const LaunchArgs& launch = *parsed;
  // Before anything reads the data folder, so that every child process inherits it too.
  if (launch.home) sys::set_environment_variable("TARVEL_HOME", absolute_home(*launch.home));

  if (launch.shortcut_worker) {
    auto done = as_mode_result(
        services.run_shortcut_worker_mode(*launch.shortcut_worker, launch.shortcut_source, launch.shortcut_reply));
    if (!done) log_shortcut_worker_failure(done.error());
    return finish_mode(done);
  }
  if (launch.restore_chrome_icon) return finish_mode(as_mode_result(services.unbind_chrome_shortcut()));
  if (launch.chrome_icon) {
    ChromeIconLaunch icon = chrome_icon_launch(services.read_chrome_shortcut_binding());
    return finish_mode(
        as_mode_result(services.run_chrome_icon_mode(icon.chrome_exe, icon.chrome_args, icon.working_dir, icon.bound)));
  }
  if (launch.self_check) return finish_mode(services.run_self_check(*launch.self_check));
  if (launch.update_worker) return finish_mode(as_mode_result(services.run_update_worker(*launch.update_worker)));

  auto handed_over = services.run_update_child();
  if (!handed_over) {
    write_error_line(handed_over.error().message);
  } else if (*handed_over) {
    return 0;
  }
  return services.windowed_start(launch);
}

int desktop_main(std::span<const std::string> args) {
  return desktop_main(args, default_mode_services(embedded_page_assets()));
}

}  // namespace tarvel::shell
