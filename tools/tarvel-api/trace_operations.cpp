/*
 * Provides a table of named operations around proxy tracing, connection summaries, usage fields
 * and a few system helpers. Each handler turns its JSON arguments into typed ones, calls one
 * helper and turns the result back into JSON. A helper's failure is passed on as an AppError,
 * while an optional without a value answers null, so "failed" and "nothing there" stay distinct.
 * The table is reached through call_operation, which supplies the state object.
 */
#include <cstdint>
#include <functional>
#include <map>

#include "common/sys/clock.h"
#include "common/text/py_str.h"
#include "desktop/api/browser/location_opener.h"
#include "desktop/api/import/clash_conversions.h"
#include "desktop/api/checks/trace_actions.h"
#include "desktop/settings/secret_protection.h"
#include "tools/tarvel-api/operations.h"
#include "tools/tarvel-api/trace_operations.h"

namespace tarvel::tools {

using settings::AppError;

namespace {

using Result = std::expected<json::Value, AppError>;

// Other types are turned into text by py_str, not by display_text as in the helper of the same
// name in operations.cpp, so a number or null may read differently there.
std::string text_arg(const json::Array& args, std::size_t i) { return text::py_str(call_arg(args, i)); }

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& text : list) out.emplace_back(text);
  return out;
}

// Writes the shape that context_of reads, so the context one operation answers can be given to
// another as an argument.
json::Value context_value(const imports::ProxyChainContext& context) {
  json::Object selections;
  for (const auto& [group, now] : context.selections) selections.set(group, now);
  return json::Object{{"proxies", context.proxies}, {"selections", std::move(selections)}};
}

// {"proxies": {name: proxy}, "selections": {group: now}} back into a chain context.
imports::ProxyChainContext context_of(const json::Value& value) {
  // Starts empty, and a part that is missing or not an object stays empty, so a malformed context
  // yields less data and no error.
  imports::ProxyChainContext context;
  if (const json::Value* proxies = value.get("proxies"); proxies != nullptr && proxies->is_object()) {
    context.proxies = proxies->as_object();
  }
  if (const json::Value* selections = value.get("selections"); selections != nullptr && selections->is_object()) {
    // A selection that is not text is converted, since the context holds its selections as
    // strings.
    for (const auto& [group, now] : selections->as_object()) context.selections.emplace_back(group, text::py_str(now));
  }
  return context;
}

// Gives nullopt for a missing, negative, fractional or text argument, so each caller picks its own
// fallback.
std::optional<std::uint64_t> unsigned_arg(const json::Array& args, std::size_t i) {
  const json::Value& value = call_arg(args, i);
  if (value.is_u64()) return value.as_u64();
  return std::nullopt;
}

}  // namespace

// Built on the first call and then shared. Being a map, it holds one handler for each name.
const std::map<std::string, Operation, std::less<>>& trace_operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"analyse_proxy_software_rules",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         // The finder is optional in the environment and has to be tested before it is
         // dereferenced below.
         auto& finder = api.environment().proxy_software_finder;
         if (!finder) return std::unexpected(AppError::internal("no proxy software finder"));
         // A missing or unusable pid becomes 0, while a missing port stays absent.
         auto pid = unsigned_arg(args, 0).value_or(0);
         auto port = unsigned_arg(args, 1);
         std::optional<std::uint16_t> proxy_port;
         // The range is checked before the value is narrowed: 7890 is passed on, but 70000 would
         // wrap to 4464 in 16 bits, so it counts as no port.
         if (port && *port <= 65535) proxy_port = static_cast<std::uint16_t>(*port);
         auto trace = api::analyse_proxy_software_rules(*finder, static_cast<std::uint32_t>(pid), proxy_port);
         if (!trace) return std::unexpected(trace.error());
         return json::Object{{"context", context_value(trace->context)}, {"analysis", std::move(trace->analysis)}};
       }},
      {"summarize_proxy_config_file",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         auto summary = api::summarize_proxy_config_file(text_arg(args, 0));
         if (!summary) return std::unexpected(summary.error());
         // Two layers are unpacked here: the outer one held a failure, handled above, and the
         // inner one may be empty, which answers null.
         return *summary ? std::move(**summary) : json::Value();
       }},
      {"summarize_connection",
       [](api::DesktopApi&, const json::Array& args) -> Result { return imports::summarize_connection(call_arg(args, 0)); }},
      {"expand_dialer_chain",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         return texts(imports::expand_dialer_chain(context_of(call_arg(args, 0)), text_arg(args, 1)));
       }},
      {"proxy_owner_label",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         std::optional<std::string> client;
         // Only a real string counts as a client. Null or a number leaves it absent and is not
         // turned into text, so "no client" differs from a client named "".
         if (call_arg(args, 0).is_string()) client = call_arg(args, 0).as_string();
         auto label = api::proxy_owner_label(client, call_arg(args, 1));
         return label ? json::Value(*label) : json::Value();
       }},
      {"rule_field",
       [](api::DesktopApi&, const json::Array& args) -> Result { return api::rule_field(call_arg(args, 0), text_arg(args, 1)); }},
      {"read_payload_ip",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         auto address = api::read_payload_ip(call_arg(args, 0), text_arg(args, 1));
         if (!address) return std::unexpected(address.error());
         return json::Value(*address);
       }},
      {"system_route_name",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         auto name = api::system_route_name(call_arg(args, 0));
         return name ? json::Value(*name) : json::Value();
       }},
      {"launch_with_argument",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         auto started = api::launch_with_argument(api, text_arg(args, 0), text_arg(args, 1));
         if (!started) return std::unexpected(started.error());
         return json::Value();
       }},
      {"absolute_normalized_path",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         return json::Value(api::absolute_normalized_path(text_arg(args, 0)).string());
       }},
      {"usage_member_texts",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         const json::Object* members = call_arg(args, 0).if_object();
         // Anything but an object answers an empty list. The empty vector is spelled out so that
         // both sides of the conditional have the same type.
         return texts(members != nullptr ? api::usage_member_texts(*members) : std::vector<std::string>{});
       }},
      {"read_usage_field",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         auto field = api::read_usage_field(call_arg(args, 0));
         json::Value written = settings::subscription_usage_to_value(field);
         // The key tells how the field was read: "usage" for a typed record, "raw" for a value
         // that did not fit one. Both are written by the same function.
         return json::Object{{field.is_typed() ? "usage" : "raw", std::move(written)}};
       }},
      {"unprotect_secret",
       [](api::DesktopApi&, const json::Array& args) -> Result { return settings::unprotect_secret(text_arg(args, 0)); }},
      {"format_local_time",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         const json::Value& seconds = call_arg(args, 0);
         // Unsigned is tried first, then signed, so that times before 1970 can be given as
         // negative numbers. Any other type counts as 0, the start of 1970 in UTC.
         std::int64_t whole = seconds.is_u64() ? static_cast<std::int64_t>(seconds.as_u64())
                              : seconds.is_i64() ? seconds.as_i64()
                                                 : 0;
         auto nanos = unsigned_arg(args, 1).value_or(0);
         auto utc = sys::utc_from_unix(whole, static_cast<std::uint32_t>(nanos));
         // Seconds and nanoseconds that don't make a valid time answer null.
         if (!utc) return json::Value();
         // The instant is converted to a zoned time before it is formatted; the third argument is
         // the format.
         return json::Value(sys::format_zoned_time(sys::to_zoned_time(*utc), text_arg(args, 2)));
       }},
  };
  return table;
}

}  // namespace tarvel::tools
