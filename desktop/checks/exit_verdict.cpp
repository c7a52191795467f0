/*
 * Parses the measured address and, if one is set, the expected one, and compares the parsed forms,
 * so that "2001:DB8:0:0::1" matches "2001:db8::0:1".
 */
#include "desktop/checks/exit_verdict.h"

#include <fmt/format.h>
#include <optional>

#include "common/text/ip_address.h"

namespace tarvel::checks {

namespace {

std::expected<text::IpAddress, settings::AppError> parse_address(std::string_view text) {
  auto address = text::parse_ip_address(text);
  if (!address) {
    return std::unexpected(
        settings::AppError::internal(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", text)));
  }
  return *address;
}

}  // namespace

std::expected<json::Value, settings::AppError> judge_expected_exit(const json::Value& answer,
                                                                   std::string_view expected) {
  const json::Value* ip = answer.get("ip");
  // A missing or non-text `ip` is parsed as "", which fails with the message quoting an empty
  // address.
  auto measured = parse_address(ip != nullptr && ip->is_string() ? std::string_view(ip->as_string()) : "");
  if (!measured) return std::unexpected(measured.error());
  std::string verdict = "unconfigured";
  std::string detail = "已取得出口，请设置预期 IP 以核验";
  if (!expected.empty()) {
    auto wanted = parse_address(expected);
    if (!wanted) return std::unexpected(wanted.error());
    // The zone counts too, and an IPv4 address does not match an IPv6 one whatever its bytes.
    bool same = wanted->v6 == measured->v6 && wanted->bytes == measured->bytes && wanted->zone == measured->zone;
    verdict = same ? "match" : "mismatch";
    detail = same ? "出口与预期一致" : "出口与预期不一致，请检查链路配置";
  }
  // Passed on as it came, whatever its type; when absent, the result holds null.
  const json::Value* request_ms = answer.get("request_ms");
  return json::Value(json::Object{{"connection", "ok"},
                                  {"ip", measured->to_python_string()},
                                  {"exit", verdict},
                                  {"detail", detail},
                                  {"exit_request_ms", request_ms != nullptr ? *request_ms : json::Value()}});
}

}  // namespace tarvel::checks
