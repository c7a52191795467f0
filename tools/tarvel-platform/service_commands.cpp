#include "tools/tarvel-platform/service_commands.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/platform/service_files.h"
#include "desktop/platform/service_install.h"
#include "desktop/platform/tun_service.h"

namespace tarvel::tools {

namespace {

using platform::AppError;
using Outcome = std::expected<std::string, AppError>;

std::optional<std::filesystem::path> app_dir;

std::string compact(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::pair<std::string, std::string>{",", ":"};
  return json::py_json_dumps(value, options);
}

int finish(const Outcome& outcome) {
  std::string line = outcome ? *outcome
                             : "error " + std::string(settings::error_code(outcome.error())) + " " +
                                   outcome.error().message;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return outcome ? 0 : 1;
}

std::expected<json::Value, AppError> parse(std::string_view text) {
  auto parsed = json::parse_json_text(text);
  if (!parsed) return std::unexpected(AppError::invalid_json(parsed.error()));
  return std::move(*parsed);
}

Outcome value_text(const std::expected<json::Value, AppError>& value) {
  if (!value) return std::unexpected(value.error());
  return compact(*value);
}

Outcome call(const std::vector<std::string>& a) {
  std::optional<json::Value> spec;
  if (a.size() == 4) {
    auto parsed = parse(a[3]);
    if (!parsed) return std::unexpected(parsed.error());
    spec = std::move(*parsed);
  }
  return value_text(platform::tun_service_call(a[2], spec, nullptr));
}

Outcome guard_set(const std::string& text) {
  auto spec = parse(text);
  if (!spec) return std::unexpected(spec.error());
  platform::TunGuardServiceLink link;
  return value_text(settings::send_guard_set(*spec, link));
}

Outcome format_steps(const std::string& text) {
  auto steps = parse(text);
  if (!steps) return std::unexpected(steps.error());
  return platform::format_step_timings(*steps).value_or("none");
}

// A session whose follower copies the service core's log into FILE for a while, then the
// stop of a service-run core.
Outcome follow_log(const std::string& file, const std::string& seconds_text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
  if (ec != std::errc{} || end != seconds_text.data() + seconds_text.size() || seconds < 0) {
    return std::unexpected(AppError::internal("SECONDS is not a number"));
  }
  auto connected = platform::connect_tun_service();
  if (!connected) return std::unexpected(connected.error());
  std::shared_ptr<platform::TunServiceSession> session = std::move(*connected);
  if (auto opened = platform::open_tun_service_log_file(*session, file); !opened) return std::unexpected(opened.error());
  std::thread follower(platform::follow_tun_service_log, session);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (auto stopped = platform::stop_tun_service_core(*session, follower); !stopped) {
    return std::unexpected(stopped.error());
  }
  return "ok";
}

Outcome digests() {
  switch (platform::service_file_digests()) {
    case platform::ServiceFileDigests::match: return "match";
    case platform::ServiceFileDigests::differ: return "differ";
    case platform::ServiceFileDigests::cannot_tell: return "cannot tell";
  }
  return "cannot tell";
}

Outcome verify() {
  auto differs = platform::verify_service_files();
  if (!differs) return std::unexpected(differs.error());
  return *differs ? "true" : "false";
}

Outcome install() {
  if (auto done = platform::install_tun_service(app_dir); !done) return std::unexpected(done.error());
  return "ok";
}

}  // namespace

void set_service_app_dir(std::string dir) { app_dir = std::move(dir); }

int service_command(const std::vector<std::string>& a) {
  if (a.size() < 2 || a[0] != "service") return -1;
  const std::string& verb = a[1];
  if (verb == "call" && (a.size() == 3 || a.size() == 4)) return finish(call(a));
  if (verb == "guard-set" && a.size() == 3) return finish(guard_set(a[2]));
  if (verb == "format-steps" && a.size() == 3) return finish(format_steps(a[2]));
  if (verb == "follow-log" && a.size() == 4) return finish(follow_log(a[2], a[3]));
  if (verb == "digests" && a.size() == 2) return finish(digests());
  if (verb == "verify" && a.size() == 2) return finish(verify());
  if (verb == "install" && a.size() == 2) return finish(install());
  return -1;
}

}  // namespace tarvel::tools
