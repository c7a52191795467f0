#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "desktop/checks/claude_monitor.h"
#include "desktop/checks/claude_tests.h"
#include "desktop/checks/process_tcp.h"

// The core's connection list is outside input: whatever it holds, the evaluation counts each
// connection at most once, offers only truthy ids for closing, and splits the unaccounted
// OS connections into bypass and pending.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  auto reply = json::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  core::ClaudeMonitorState state;
  state.config.route = std::string("R");
  state.config.outlet = std::string("tarvel-1-out");
  state.config.listener_ports = {{"tarvel-1", 7891}};
  state.config.other_listeners = {"tarvel-2"};
  state.config.domains = {{"DOMAIN-WILDCARD", "*.example.com"}};
  checks::ProcessTcpSet os = {
      {1, 40000, 7891, checks::parse_ip_text("127.0.0.1"), checks::parse_ip_text("127.0.0.1")},
      {1, 40001, 443, checks::parse_ip_text("10.0.0.2"), checks::parse_ip_text("1.1.1.1")},
  };
  auto evaluated = checks::evaluate_guard_connections(state, os, os, *reply);
  if (!evaluated) return 0;
  std::int64_t total = 0;
  for (const auto& member : evaluated->counters.as_object()) total += checks::json_int_or_zero(&member.value);
  const json::Value* list = reply->is_object() ? reply->get("connections") : nullptr;
  std::size_t listed = list != nullptr && list->is_array() ? list->as_array().size() : 0;
  std::int64_t unaccounted = static_cast<std::int64_t>(evaluated->unaccounted.size());
  if (total - unaccounted > static_cast<std::int64_t>(listed)) __builtin_trap();
  if (evaluated->close.size() > listed) __builtin_trap();
  for (const json::Value& id : evaluated->close) {
    if (!id.truthy()) __builtin_trap();
  }
  if (list != nullptr && list->is_array()) {
    for (const json::Value& c : list->as_array()) {
      (void)checks::is_claude_connection(state.config.domains, c);
      const json::Value* chains = c.is_object() ? c.get("chains") : nullptr;
      if (chains != nullptr && chains->is_array()) (void)checks::is_wrong_chain(c, chains->as_array(), "x", {"y"});
    }
  }
  return 0;
}
