/*
 * Looks for one open connection in a proxy program's list by source port and host, and returns its
 * summary with the dialer path added. controller_inspector ties the listing to the program's
 * controller; run_connection_inspector sees only the function in the state, so another listing can
 * take its place. A connection that is not listed yet is waited for, but a listing error ends the
 * search at once.
 */
#include "desktop/checks/trace/connection_inspector.h"

#include <thread>

#include "desktop/import/controller_client.h"

namespace tarvel::checks {

namespace {

constexpr int kAttempts = 3;

// The port may be listed as text or as a number, so 5555 and "5555" both match. Any other type, or
// no port, matches nothing.
bool same_port(const json::Value* source_port, const std::string& port) {
  if (source_port == nullptr) return false;
  if (source_port->is_string()) return source_port->as_string() == port;
  if (source_port->is_u64()) return std::to_string(source_port->as_u64()) == port;
  if (source_port->is_i64()) return std::to_string(source_port->as_i64()) == port;
  return false;
}

// Gives an empty list, not a failure, when the proxies table is unknown or the summary names no
// node.
json::Value path_of(const InspectorState& state, const json::Value& summary) {
  json::Array path;
  const json::Value* node = summary.get("node");
  if (state.proxies && node != nullptr && node->is_string()) {
    for (auto& name : imports::expand_dialer_chain(*state.proxies, node->as_string())) path.emplace_back(std::move(name));
  }
  return path;
}

}  // namespace

InspectorState controller_inspector(imports::ProxySoftware software, std::optional<imports::ProxyChainContext> proxies) {
  InspectorState state;
  state.proxies = std::move(proxies);
  state.list_connections = [software = std::move(software)]() -> std::expected<json::Array, std::string> {
    auto reply = imports::controller_get(software, "/connections");
    if (!reply) return std::unexpected(reply.error().message);
    const json::Value* connections = reply->get("connections");
    // An answer without a list counts as no connections, so the caller tries again; an error here
    // would end its search.
    if (connections == nullptr || !connections->is_array()) return json::Array{};
    return connections->as_array();
  };
  return state;
}

std::expected<json::Value, std::string> run_connection_inspector(const InspectorState& state, std::uint16_t port,
                                                                 const std::string& host) {
  std::string port_text = std::to_string(port);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto records = state.list_connections();
    if (!records) return std::unexpected(records.error());
    for (const auto& record : *records) {
      const json::Value* metadata = record.get("metadata");
      if (metadata == nullptr || !metadata->truthy() || !metadata->is_object()) continue;
      const json::Value* record_host = metadata->get("host");
      if (!same_port(metadata->get("sourcePort"), port_text)) continue;
      if (record_host == nullptr || !record_host->is_string() || record_host->as_string() != host) continue;
      json::Value summary = imports::summarize_connection(record);
      // `path` is set on an object below, so any other summary is replaced by an empty one first.
      if (!summary.is_object()) summary = json::Object{};
      summary.as_object().set("path", path_of(state, summary));
      return summary;
    }
    // At the default wait, a search without a match spends 3 x 150 = 450 ms here, besides the
    // listings.
    std::this_thread::sleep_for(state.retry_wait);
  }
  return json::Value();
}

}  // namespace tarvel::checks
