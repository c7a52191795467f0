#include "desktop/platform/system_proxy.h"

#include <fmt/format.h>

#include <system_error>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/text/unicode.h"
#include "desktop/platform/json_truthy.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"

namespace tarvel::platform {

namespace {

constexpr std::string_view kLogTarget = "tarvel_lib::platform::system_proxy";

json::Value server_value(std::string_view endpoint) { return json::Array{json::Value(endpoint), json::Value(1)}; }

// A member of a values object; an absent one counts as null.
const json::Value& member(const json::Value& values, std::string_view name) {
  static const json::Value null_value;
  const json::Value* v = values.get(name);
  return v != nullptr ? *v : null_value;
}

json::Value only(std::string_view name, json::Value value) {
  json::Object object;
  object.push_back(std::string(name), std::move(value));
  return object;
}

AppError from_error_code(const std::error_code& ec) { return AppError::io(sys::IoError::os(ec.value())); }

bool valid_registry_value(const json::Value& v) {
  if (v.is_null()) return true;
  const json::Array* pair = v.if_array();
  return pair != nullptr && pair->size() == 2 && (*pair)[1].is_u64();
}

bool valid_values(const json::Value* values) {
  if (values == nullptr || !values->is_object()) return false;
  for (std::string_view name : kProxyValueNames) {
    const json::Value* v = values->get(name);
    if (v == nullptr || !valid_registry_value(*v)) return false;
  }
  return true;
}

bool is_dotted_ipv4_with_127(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) value = value * 10 + (host[i++] - '0');
    std::size_t length = i - start;
    if (length == 0 || value > 255 || (length > 1 && host[start] == '0')) return false;
    if (first < 0) first = value;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4 && first == 127;
}

bool valid_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Puts the journal aside when it cannot be relied on; if the registry still points at
// a proxy on this machine it is switched off, and nothing else is touched.
std::expected<void, AppError> set_journal_aside(SystemProxy& proxy) {
  auto current = proxy.store->read();
  if (!current) return std::unexpected(current.error());
  const json::Value& server = member(*current, "ProxyServer");
  const json::Array* pair = server.if_array();
  if (pair != nullptr && !pair->empty() && (*pair)[0].is_string() && names_loopback_host((*pair)[0].as_string())) {
    if (auto off = proxy.store->write(only("ProxyEnable", json::Array{json::Value(0), json::Value(4)})); !off) return off;
  }
  std::filesystem::path journal = proxy_journal_path();
  std::error_code ec;
  std::filesystem::rename(journal, journal.parent_path() / kProxyJournalSetAsideName, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  proxy.applied_endpoint.clear();
  return {};
}

std::expected<void, AppError> change_port(SystemProxy& proxy, const std::string& endpoint) {
  auto journal = read_proxy_journal();
  if (!journal) return std::unexpected(journal.error());
  if (!journal->is_object()) return std::unexpected(AppError::internal("invalid proxy journal"));
  journal->as_object().set("previous_server", server_value(proxy.applied_endpoint));
  json::Value* applied = journal->get("applied");
  if (applied == nullptr || !applied->is_object()) return std::unexpected(AppError::internal("KeyError: 'applied'"));
  applied->as_object().set("ProxyServer", server_value(endpoint));
  if (auto written = write_proxy_journal(*journal); !written) return written;
  auto moved = proxy.store->write(only("ProxyServer", server_value(endpoint)));
  if (moved) {
    proxy.applied_endpoint = endpoint;
    return {};
  }
  // The journal already names both servers, so a restore can tell either one apart.
  if (auto back = proxy.store->write(only("ProxyServer", server_value(proxy.applied_endpoint))); !back) return back;
  return moved;
}

}  // namespace

std::filesystem::path proxy_journal_path() { return settings::data_dir() / kProxyJournalName; }

json::Value applied_proxy_values(std::string_view endpoint) {
  json::Object values;
  values.push_back("ProxyEnable", json::Array{json::Value(1), json::Value(4)});
  values.push_back("ProxyServer", server_value(endpoint));
  values.push_back("ProxyOverride", json::Array{json::Value(kAppliedProxyOverride), json::Value(1)});
  values.push_back("AutoConfigURL", nullptr);
  return values;
}

bool valid_proxy_journal(const json::Value& journal) {
  return journal.is_object() && valid_values(journal.get("before")) && valid_values(journal.get("applied"));
}

bool names_loopback_host(std::string_view server) {
  std::string_view trimmed = text::trim_space(server);
  std::string_view host = trimmed;
  if (std::size_t colon = trimmed.rfind(':'); colon != std::string_view::npos && valid_port_text(trimmed.substr(colon + 1))) {
    host = trimmed.substr(0, colon);
  }
  return host == "[::1]" || text::ascii_lower(host) == "localhost" || is_dotted_ipv4_with_127(host);
}

std::expected<json::Value, AppError> read_proxy_journal() {
  auto text = sys::read_whole_file(settings::sys_path(proxy_journal_path()));
  if (!text) return std::unexpected(AppError::io(text.error()));
  auto parsed = json::parse_json_text(*text);
  if (!parsed) return std::unexpected(AppError::invalid_json(parsed.error()));
  return std::move(*parsed);
}

std::expected<void, AppError> write_proxy_journal(const json::Value& journal) {
  std::filesystem::path path = proxy_journal_path();
  if (auto made = settings::create_private_folders(path.parent_path()); !made) return made;
  json::PyJsonOptions options;
  options.ensure_ascii = true;
  // Durable: the registry change that follows must never outlive its journal.
  return settings::write_file_durably(path, json::py_json_dumps(journal, options), settings::TempFileName{".tmp", ""});
}

void log_system_proxy_change(SystemProxy& proxy, std::optional<std::string_view> state) {
  std::optional<std::string> previous = std::move(proxy.last_state);
  proxy.last_state = state ? std::optional<std::string>(std::string(*state)) : std::nullopt;
  if (!state || previous == proxy.last_state) return;
  settings::record_exception("system_proxy", *state);
#ifdef _WIN32
  log::warning(kLogTarget, fmt::format("Windows 系统代理状态变化：{}", *state));
#else
  log::warning(kLogTarget, fmt::format("系统代理状态变化：{}", *state));
#endif
}

std::expected<std::string, AppError> check_system_proxy(SystemProxy& proxy) {
  if (proxy.applied_endpoint.empty()) return std::string();
  auto values = proxy.store->read();
  if (!values) {
    log_system_proxy_change(proxy, "registry_read");
    return std::unexpected(values.error());
  }
  bool enabled = member(*values, "ProxyEnable") == json::Value(json::Array{json::Value(1), json::Value(4)});
  bool server = member(*values, "ProxyServer") == server_value(proxy.applied_endpoint);
  if (enabled && server) {
    log_system_proxy_change(proxy, std::nullopt);
    return proxy.applied_endpoint;
  }
  log_system_proxy_change(proxy, enabled ? "endpoint_changed" : "proxy_disabled");
  return std::string();
}

std::expected<void, AppError> apply_system_proxy(SystemProxy& proxy, std::optional<std::uint16_t> port) {
  if (!port) return {};
  std::string endpoint = fmt::format("127.0.0.1:{}", *port);
  std::error_code ec;
  if (!proxy.applied_endpoint.empty() &&
      std::filesystem::symlink_status(proxy_journal_path(), ec).type() == std::filesystem::file_type::regular) {
    auto shown = check_system_proxy(proxy);
    if (!shown) return std::unexpected(shown.error());
    if (!shown->empty()) {
      if (endpoint == proxy.applied_endpoint) return {};
      return change_port(proxy, endpoint);
    }
  }
  // A fresh apply: first give back whatever an earlier journal describes.
  if (auto restored = restore_system_proxy(proxy); !restored) return restored;
  json::Value applied = applied_proxy_values(endpoint);
  auto before = proxy.store->read();
  if (!before) return std::unexpected(before.error());
  json::Object journal;
  journal.push_back("before", std::move(*before));
  journal.push_back("applied", applied);
  if (auto written = write_proxy_journal(journal); !written) return written;
  auto set = proxy.store->write(applied);
  if (set) {
    proxy.applied_endpoint = endpoint;
    return {};
  }
  if (auto restored = restore_system_proxy(proxy); !restored) return restored;
  return set;
}

std::expected<void, AppError> restore_system_proxy(SystemProxy& proxy) {
  std::filesystem::path path = proxy_journal_path();
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return {};

  auto journal = read_proxy_journal();
  if (!journal) {
    if (journal.error().code == settings::ErrorCode::invalid_json) return set_journal_aside(proxy);
    return std::unexpected(journal.error());
  }
  if (!valid_proxy_journal(*journal)) return set_journal_aside(proxy);

  auto current = proxy.store->read();
  if (!current) return std::unexpected(current.error());
  const json::Value& before = *journal->get("before");
  json::Value applied = *journal->get("applied");
  const json::Value& current_server = member(*current, "ProxyServer");
  // A port change whose registry write never happened: the old server is still ours.
  if (const json::Value* previous = json_truthy(journal->get("previous_server")); previous && *previous == current_server) {
    applied.as_object().set("ProxyServer", *previous);
  }
  bool ours = current_server == member(applied, "ProxyServer") || current_server == member(before, "ProxyServer");
  if (ours) {
    json::Object changes;
    for (std::string_view name : kProxyValueNames) {
      if (member(*current, name) == member(applied, name)) changes.push_back(std::string(name), member(before, name));
    }
    if (!changes.empty()) {
      if (auto written = proxy.store->write(changes); !written) return written;
    }
  }
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  proxy.applied_endpoint.clear();
  return {};
}

}  // namespace tarvel::platform
