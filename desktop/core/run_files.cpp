/*
 * Makes and finds the files of a core start and picks single values out of the settings and the
 * configuration. make_run_folder has to come first: it stores the new folder in the engine, where
 * core_run_dir finds it for write_ordinary_provider, which fails without one. The JSON lookups
 * keep no state and return copies, so their results do not depend on the document staying alive.
 */
#include "desktop/core/run_files.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/crypto/random.h"
#include "common/yaml/writer.h"
#include "desktop/core/engine.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/route_lookup.h"
#include "common/text/py_str.h"

namespace tarvel::core {

namespace fs = std::filesystem;

namespace {

AppError io_error(const std::error_code& ec) { return AppError::io(sys::IoError::os(ec.value())); }

std::string random_folder_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Bytes from 248 up are thrown away, so 16 bytes usually give the six characters but may not,
  // and the loop then draws again. A byte of 247 gives 247 % 62 = 61, the last character, "9".
  while (out.size() < 6) {
    std::array<std::uint8_t, 16> bytes;
    crypto::fill_random_bytes(bytes);
    for (std::uint8_t b : bytes) {
      // 248 = 4 * 62: drawing below it keeps every character equally likely.
      if (b < 248 && out.size() < 6) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace

std::expected<fs::path, AppError> core_run_dir(CoreEngine& engine) {
  auto folder = engine.run_dir();
  if (!folder) return std::unexpected(AppError::internal("内核运行目录不存在。"));
  return *folder;
}

std::expected<fs::path, AppError> make_run_folder(CoreEngine& engine) {
  fs::path base = settings::run_dir();
  if (auto made = settings::create_private_folders(base); !made) return std::unexpected(made.error());
  std::error_code mode_ec;
  // The folder may remain from an earlier start with wider permissions, so they are replaced, not
  // just set at creation.
  fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace, mode_ec);
  if (mode_ec) return std::unexpected(io_error(mode_ec));
  for (;;) {
    fs::path folder = base / ("run-" + random_folder_suffix());
    std::error_code ec;
    // False with no error means the folder already exists. It is never reused, so a start does not
    // mix its files with another's.
    if (!fs::create_directory(folder, ec)) {
      if (ec) return std::unexpected(io_error(ec));
      continue;  // the name was taken: draw another
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(io_error(ec));
    // Stored after the permissions are set, so a folder whose permissions failed never reaches the
    // engine.
    engine.set_run_dir(folder);
    return folder;
  }
}

std::expected<void, AppError> write_ordinary_provider(CoreEngine& engine, const json::Value& node) {
  auto folder = core_run_dir(engine);
  if (!folder) return std::unexpected(folder.error());
  std::string text = yaml::yaml_dump(json::Value(json::Object{{"proxies", json::Value(json::Array{node})}}));
  // Owner-only from the start, since the node's credentials go in.
  return settings::write_file_atomically(*folder / "ordinary.yaml", text, settings::TempFileName{.fixed = "ordinary.tmp"});
}

std::string system_proxy_port(const json::Value& settings) {
  const json::Value* route = settings::system_proxy_route_value(settings);
  if (route == nullptr) return "";
  // A missing port is passed on as a null pointer and prints as "None". A text port is kept as it
  // stands, with its spaces.
  return text::py_str_optional(route->get("port"));
}

std::optional<json::Value> find_ordinary_proxy(const json::Value& config) {
  const json::Value* proxies = config.get("proxies");
  if (proxies == nullptr || !proxies->is_array()) return std::nullopt;
  for (const json::Value& proxy : proxies->as_array()) {
    const json::Value* name = proxy.get("name");
    if (name != nullptr && name->is_string() && name->as_string() == "tarvel-ordinary") return proxy;
  }
  return std::nullopt;
}

std::expected<settings::ControllerEndpoint, AppError> require_controller_endpoint(CoreEngine& engine) {
  auto endpoint = engine.controller_endpoint();
  if (!endpoint) return std::unexpected(AppError::internal("内核控制接口不存在。"));
  return *endpoint;
}

bool contains_text(std::string_view text, const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A missing or non-array "listeners" gives an empty list, but one bad listener fails the whole
// call and drops the ports already read. Duplicates and 0 are kept.
std::expected<std::vector<std::uint16_t>, AppError> config_listener_ports(const json::Value& config) {
  std::vector<std::uint16_t> ports;
  const json::Value* listeners = config.get("listeners");
  if (listeners == nullptr || !listeners->is_array()) return ports;
  for (const json::Value& listener : listeners->as_array()) {
    const json::Value* port = listener.get("port");
    if (port == nullptr || port->kind() != json::Kind::U64 || port->as_u64() > 65535) {
      return std::unexpected(AppError::internal("KeyError: 'port'"));
    }
    ports.push_back(static_cast<std::uint16_t>(port->as_u64()));
  }
  return ports;
}

}  // namespace tarvel::core
