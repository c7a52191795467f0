// The files of a core start: its run folder with the ordinary node's provider file, the
// listener ports of its configuration and whether each is free before the start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::core {

using settings::AppError;

class CoreEngine;

// A copy of the engine's run folder, or internal_error "内核运行目录不存在。".
std::expected<std::filesystem::path, AppError> core_run_dir(CoreEngine& engine);

// Makes the `run` folder of the data folder and a fresh "run-" folder of six random
// letters and digits in it, both owner-only, and puts it into the engine.
std::expected<std::filesystem::path, AppError> make_run_folder(CoreEngine& engine);

// ordinary.yaml in the run folder: {"proxies": [node]} as YAML, written through
// ordinary.tmp; both owner-only, since the node holds its credentials in clear.
std::expected<void, AppError> write_ordinary_provider(CoreEngine& engine, const json::Value& node);

// The system-proxy route's `port` as Python's str() prints it ("None" without one), or
// the empty text without routes.
std::string system_proxy_port(const json::Value& settings);

// A copy of the configuration's first proxy named "tarvel-ordinary".
std::optional<json::Value> find_ordinary_proxy(const json::Value& config);

// A copy of the engine's endpoint, or internal_error "内核控制接口不存在。".
std::expected<settings::ControllerEndpoint, AppError> require_controller_endpoint(CoreEngine& engine);

bool contains_text(std::string_view text, const std::vector<std::string>& texts);

// The `port` of every listener in order; a listener without a JSON integer port from 0 to
// 65535 (8080.0, -1, "8080", or not an object) fails with "KeyError: 'port'".
std::expected<std::vector<std::uint16_t>, AppError> config_listener_ports(const json::Value& config);

// Nothing when 127.0.0.1 and the port could be bound while no other socket holds it
// (connections lingering after their close do not count), else the system's error. The
// socket is closed before it returns.
std::expected<void, AppError> port_free(std::uint16_t port);

}  // namespace tarvel::core
