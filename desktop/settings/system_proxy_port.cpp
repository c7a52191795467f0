/*
 * Picks a port from the settings document: first come the switches that mean no port, then smart
 * routing, then the wanted route or else the first one. The value found goes through
 * py_int_of_json, which makes a 64-bit integer or an error of any JSON kind and leaves text to
 * int_of_text. An empty optional means that no port applies; an error means that the chosen entry
 * has no port or one that cannot be converted.
 */
#include "desktop/settings/system_proxy_port.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/text/unicode.h"

namespace tarvel::settings {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

AppError type_error(std::string_view type) {
  return AppError::internal("int() argument must be a string, a bytes-like object or a real number, not '" +
                            std::string(type) + "'");
}

// Accepts surrounding space, one sign and then ASCII digits only, so " +80 " gives 80 while "8.0",
// "+-1" and "" are refused.
std::expected<std::int64_t, AppError> int_of_text(const std::string& raw) {
  auto invalid = [&] { return AppError::refused("invalid literal for int() with base 10: '" + raw + "'"); };
  std::string_view text = text::trim_space(raw);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected(invalid());
  // Accumulated as a negative number so that the smallest value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(invalid());
    int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. Division rounds towards zero, so
    // at -922337203685477580 a next digit of 8 still fits and gives kMin, while 9 is refused.
    if (value < (kMin + digit) / 10) return std::unexpected(invalid());
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus arrives here as kMin, which has no positive counterpart
    // in 64 bits.
    if (value == kMin) return std::unexpected(invalid());
    value = -value;
  }
  return value;
}

}  // namespace

std::expected<std::int64_t, AppError> py_int_of_json(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null:
      return std::unexpected(type_error("NoneType"));
    case json::Kind::Bool:
      return value.as_bool() ? 1 : 0;
    case json::Kind::U64:
      // Numbers too large are clamped to kMax, whereas text too large is refused.
      return value.as_u64() > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value.as_u64());
    case json::Kind::I64:
      return value.as_i64();
    case json::Kind::Double: {
      double truncated = std::trunc(value.as_double());
      // Has to come before the range checks: every comparison with NaN is false, so it would reach
      // the cast.
      if (std::isnan(truncated)) return std::unexpected(AppError::internal("cannot convert float NaN to integer"));
      // As a double this constant is 2^63, one above kMax, so whatever passes both checks fits the
      // cast.
      if (truncated >= 9223372036854775807.0) return kMax;
      if (truncated <= -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(truncated);
    }
    case json::Kind::String:
      return int_of_text(value.as_string());
    case json::Kind::Array:
      return std::unexpected(type_error("list"));
    case json::Kind::Object:
      return std::unexpected(type_error("dict"));
  }
  return std::unexpected(type_error("object"));
}

std::expected<std::optional<std::int64_t>, AppError> system_proxy_target_port(const json::Value& settings) {
  using Answer = std::expected<std::optional<std::int64_t>, AppError>;
  auto port_of = [](const json::Value& value) -> Answer {
    auto port = py_int_of_json(value);
    if (!port) return std::unexpected(port.error());
    return std::optional<std::int64_t>(*port);
  };
  // When present, this switch decides alone; app_capture is looked at only when it is missing.
  if (const json::Value* enabled = settings.get("system_proxy_enabled")) {
    if (!enabled->truthy()) return std::nullopt;
  } else if (json::truthy(settings.get("app_capture"))) {
    return std::nullopt;
  }
  if (const json::Value* smart = settings.get("smart_routing"); smart != nullptr && smart->is_object()) {
    if (json::truthy(smart->get("enabled"))) {
      const json::Value* port = smart->get("port");
      // The default stands in for a missing port only; a port of null goes to the conversion and
      // gives a type error.
      return port_of(port != nullptr ? *port : json::Value(7900));
    }
  }
  const json::Value* routes = settings.get("routes");
  if (routes == nullptr || !routes->is_array() || routes->as_array().empty()) return std::nullopt;
  const json::Value* target = settings.get("system_proxy_route");
  json::Value wanted = target != nullptr ? *target : json::Value();
  const json::Value* chosen = nullptr;
  for (const auto& route : routes->as_array()) {
    const json::Value* name = route.is_object() ? route.get("name") : nullptr;
    // A missing name and a missing target both count as a default json::Value, so without a target
    // the first unnamed entry matches.
    if ((name != nullptr ? *name : json::Value()) == wanted) {
      chosen = &route;
      break;
    }
  }
  // An unknown name, or a match that is empty, falls back to the first route.
  if (chosen == nullptr || !chosen->truthy()) chosen = &routes->as_array().front();
  if (!chosen->truthy()) return std::nullopt;
  if (const json::Value* port = chosen->get("port")) return port_of(*port);
  return std::unexpected(AppError::internal("KeyError: 'port'"));
}

}  // namespace tarvel::settings
