// tarvel-engine: drives the desktop's core engine from the shell for checks.
//
//   tarvel-engine session [--app-dir DIR]
//
// One JSON command {"op": ..., ...} per input line; one compact UTF-8 line per command, in
// order: {"ok":true,"value":V} or {"ok":false,"code":C,"error":T}. DIR stands for the
// application folder (default: the folder above this tool's own); TARVEL_HOME is the data
// folder, whose logs/tarvel.log receives the log records. End of input releases the engine.
//
// Ops: config {settings, diagnostic}; probe_pid; controller {port, secret, method, path,
// body, timeout} -> {status, body}; delay {port, secret, name, url}; select {port, secret,
// group, member}; explain {output, settings, config}; listener_ports {config};
// port_free {port}; finalize {settings, controller_port} -> {config, run_dir}: the
// probe's configuration completed in a fresh run folder, which is kept.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/text/unicode.h"
#include "desktop/core/chain_errors.h"
#include "desktop/core/config_client.h"
#include "desktop/core/config_request.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/core_process.h"
#include "desktop/core/engine.h"
#include "desktop/core/final_config.h"
#include "desktop/core/run_files.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/data_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = tarvel::json;
namespace core = tarvel::core;
using tarvel::settings::AppError;

using Result = std::expected<json::Value, AppError>;

std::string line_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(value, options);
}

const json::Value& member(const json::Value& command, std::string_view key) {
  static const json::Value null;
  const json::Value* v = command.get(key);
  return v ? *v : null;
}

std::string text_member(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  return v.is_string() ? v.as_string() : std::string();
}

std::optional<std::string> optional_text(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

std::expected<core::ControllerEndpoint, AppError> endpoint_of(const json::Value& command) {
  const json::Value& port = member(command, "port");
  if (port.kind() != json::Kind::U64 || port.as_u64() > 65535) {
    return std::unexpected(AppError::internal("KeyError: 'port'"));
  }
  return core::ControllerEndpoint{text_member(command, "secret"), static_cast<std::uint16_t>(port.as_u64())};
}

Result run_controller(const json::Value& command) {
  auto endpoint = endpoint_of(command);
  if (!endpoint) return std::unexpected(endpoint.error());
  const json::Value& timeout = member(command, "timeout");
  double seconds = 5.0;
  if (timeout.kind() == json::Kind::U64) seconds = static_cast<double>(timeout.as_u64());
  if (timeout.kind() == json::Kind::Double) seconds = timeout.as_double();
  auto body = optional_text(command, "body");
  std::optional<std::string_view> body_view;
  if (body) body_view = *body;
  auto reply = core::core_controller_request(*endpoint, text_member(command, "method"), text_member(command, "path"),
                                             seconds, body_view);
  if (!reply) return std::unexpected(reply.error());
  return json::Value(json::Object{{"status", json::Value(static_cast<std::uint64_t>(reply->status))},
                                  {"body", json::Value(tarvel::text::utf8_lossy(reply->body))}});
}

Result run_delay(const json::Value& command) {
  auto endpoint = endpoint_of(command);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto url = optional_text(command, "url");
  std::optional<std::string_view> url_view;
  if (url) url_view = *url;
  auto delay = core::test_route_delay(*endpoint, text_member(command, "name"), url_view);
  if (!delay) return std::unexpected(delay.error());
  return json::Value(*delay);
}

Result run_select(const json::Value& command) {
  auto endpoint = endpoint_of(command);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto selected = core::select_proxy(*endpoint, text_member(command, "group"), text_member(command, "member"));
  if (!selected) return std::unexpected(selected.error());
  return json::Value();
}

Result run_finalize(const json::Value& command) {
  const json::Value& port = member(command, "controller_port");
  if (port.kind() != json::Kind::U64 || port.as_u64() > 65535) {
    return std::unexpected(AppError::internal("KeyError: 'controller_port'"));
  }
  const json::Value& settings = member(command, "settings");
  auto config = core::generate_core_config(settings, false);
  if (!config) return std::unexpected(config.error());
  core::CoreEngine engine;
  auto folder = core::make_run_folder(engine);
  if (!folder) return std::unexpected(folder.error());
  engine.set_endpoint(core::ControllerEndpoint{core::new_controller_secret(), static_cast<std::uint16_t>(port.as_u64())});
  auto built = core::build_core_config(engine, settings, *config);
  engine.release_run_dir();
  if (!built) return std::unexpected(built.error());
  return json::Value(json::Object{{"config", std::move(*config)}, {"run_dir", json::Value(folder->string())}});
}

const std::map<std::string, std::function<Result(const json::Value&)>, std::less<>>& operations() {
  static const std::map<std::string, std::function<Result(const json::Value&)>, std::less<>> ops = {
      {"config",
       [](const json::Value& c) {
         return core::generate_core_config(member(c, "settings"), member(c, "diagnostic").truthy());
       }},
      {"probe_pid",
       [](const json::Value&) -> Result {
         auto pid = core::config_client().probe_pid();
         return pid ? json::Value(static_cast<std::uint64_t>(*pid)) : json::Value();
       }},
      {"controller", run_controller},
      {"delay", run_delay},
      {"select", run_select},
      {"explain",
       [](const json::Value& c) -> Result {
         return json::Value(core::check_route_chains(text_member(c, "output"), member(c, "settings"), member(c, "config")));
       }},
      {"finalize", run_finalize},
      {"listener_ports",
       [](const json::Value& c) -> Result {
         auto ports = core::config_listener_ports(member(c, "config"));
         if (!ports) return std::unexpected(ports.error());
         json::Array out;
         for (std::uint16_t port : *ports) out.emplace_back(static_cast<std::uint64_t>(port));
         return json::Value(std::move(out));
       }},
      {"port_free",
       [](const json::Value& c) -> Result {
         auto endpoint = endpoint_of(c);
         if (!endpoint) return std::unexpected(endpoint.error());
         auto free = core::port_free(std::get<std::uint16_t>(endpoint->via));
         if (!free) return std::unexpected(free.error());
         return json::Value();
       }},
  };
  return ops;
}

std::string answer(std::string_view line) {
  auto command = json::parse_json_text(line);
  Result result = std::unexpected(AppError::internal("the command is not a JSON object"));
  if (command && command->is_object()) {
    std::string op = text_member(*command, "op");
    auto found = operations().find(op);
    result = found == operations().end() ? std::unexpected(AppError::internal("unknown op: " + op))
                                         : found->second(*command);
  } else if (!command) {
    result = std::unexpected(AppError::invalid_json(command.error()));
  }
  json::Object out;
  if (result) {
    out.push_back("ok", json::Value(true));
    out.push_back("value", std::move(*result));
  } else {
    out.push_back("ok", json::Value(false));
    out.push_back("code", json::Value(std::string(tarvel::settings::error_code(result.error()))));
    out.push_back("error", json::Value(result.error().message));
  }
  return line_text(json::Value(std::move(out)));
}

// Records go to logs/tarvel.log of the data folder, in the application log's layout.
void log_to_data_folder() {
  fs::path logs = tarvel::settings::data_dir() / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  fs::path file = logs / "tarvel.log";
  tarvel::log::set_sink([file](const tarvel::log::Record& record) {
    std::ofstream(file, std::ios::binary | std::ios::app) << tarvel::log::format_line(record);
  });
}

int usage() {
  std::cerr << "usage: tarvel-engine session [--app-dir DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "session") return usage();
  fs::path app_dir = tarvel::settings::app_dir().parent_path();
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--app-dir" && i + 1 < argc) {
      app_dir = argv[++i];
    } else {
      return usage();
    }
  }
  tarvel::settings::ScopedAppDirOverride app(app_dir);
  log_to_data_folder();
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << answer(line) << "\n" << std::flush;
  }
  core::stop_config_probe();
  return 0;
}
