/*
 * Gets a fresh id from the DNS leak service, builds test host names from it, and later reads back
 * what the service recorded under that id. The id ties the two requests together: it is a label in
 * each host name and a part of the result path. The retry function reaches the fetch through the
 * environment object, and treats an empty list as a reason to ask again.
 */
#include "desktop/checks/leak/dns_leak_test.h"

#include <array>

#include <fmt/format.h>

#include "common/sys/outside_endpoints.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/checks/leak/ip_details.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/checks/leak/report_texts.h"

namespace tarvel::checks {

namespace {

// The id is pasted into host names and a URL path, so a dot, slash or question mark in it would
// change their structure.
bool valid_test_id(std::string_view id) {
  if (id.size() < 6 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

std::expected<json::Value, ProbeError> default_start_dns_leak_test(const std::optional<ProxyEndpoint>& proxy) {
  std::string host = sys::check_host("dns_leak");
  ProbeRequest request;
  request.method = "GET";
  request.accept = "application/json";
  request.max_bytes = 256;
  request.timeout = 8.0;
  auto response = check_transport()->request(proxy, host, "/id", request);
  if (!response) return std::unexpected(response.error());
  // Malformed bytes become replacement characters, which the id check then rejects; trimming lets
  // an answer such as "abc123\n" pass as "abc123".
  std::string decoded = text::utf8_lossy(response->body);
  std::string id(text::trim_space(decoded));
  if (response->status != 200 || !valid_test_id(id)) return std::unexpected(ProbeError::message("DNS 检测服务未返回有效编号。"));
  json::Array hosts;
  // With the id abc123 the first name is "t1.abc123." followed by the service host, and the last
  // starts with t10.
  for (int k = 1; k <= 10; ++k) hosts.push_back(json::Value(fmt::format("t{}.{}.{}", k, id, host)));
  return json::Value(json::Object{{"id", id}, {"hosts", std::move(hosts)}});
}

std::expected<json::Array, ProbeError> default_fetch_dns_leak_results(const std::optional<ProxyEndpoint>& proxy,
                                                                      const std::string& test_id) {
  if (!valid_test_id(test_id)) return std::unexpected(ProbeError::message("DNS 检测编号无效。"));
  auto answer = default_get_json(proxy, sys::check_host("dns_leak"), "/dnsleak/test/" + test_id + "?json", 8.0);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_array()) return std::unexpected(ProbeError::message("DNS 检测服务返回了意外的结果格式"));
  json::Array records;
  for (const json::Value& element : answer->as_array()) {
    // Unusable elements are skipped, not reported, so an answer with entries but no usable one
    // gives an empty list, just as an empty answer does.
    if (!element.is_object()) continue;
    const json::Value* type = element.get("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "dns") continue;
    const json::Value* ip = element.get("ip");
    auto address = ip == nullptr ? std::nullopt : read_ip_value(*ip);
    if (!address) continue;
    auto [asn, asn_org] = split_asn_org(truthy_text(element.get("asn")));
    const json::Value* org = element.get("org");
    json::Object record;
    record.push_back("ip", json::Value(canonical_ip_text(*address)));
    record.push_back("country", json::Value(text::py_upper(truthy_text(element.get("country")))));
    record.push_back("asn", json::Value(std::move(asn)));
    // A truthy org keeps its own JSON value, whatever its type; a missing, null or empty one gives
    // way to the name split from the asn text.
    record.push_back("org", org != nullptr && org->truthy() ? *org : json::Value(std::move(asn_org)));
    records.push_back(json::Value(std::move(record)));
  }
  return records;
}

std::expected<json::Array, ProbeError> fetch_dns_leak_results_with_retry(const std::string& test_id,
                                                                         const std::optional<ProxyEndpoint>& proxy,
                                                                         const std::shared_ptr<LeakCheckEnv>& env,
                                                                         bool one_attempt) {
  // The single attempt passes its error on unchanged, without the rewording done below.
  if (one_attempt) return env->fetch_dns_leak_results(proxy, test_id);
  constexpr std::array<double, 3> kPauses{0.0, 0.5, 1.5};
  json::Array last;
  for (std::size_t attempt = 0; attempt < kPauses.size(); ++attempt) {
    env->sleep(kPauses[attempt]);
    auto fetched = env->fetch_dns_leak_results(proxy, test_id);
    if (fetched) {
      if (!fetched->empty()) return fetched;
      // An empty success is no error: empty, error, empty ends as an empty list, while empty,
      // empty, error ends as an error.
      last = std::move(*fetched);
      continue;
    }
    const ProbeError& error = fetched.error();
    // A certificate failure ends the loop at once, even on the first attempt.
    if (error.kind == ProbeError::Kind::CertificateVerify) return std::unexpected(ProbeError::message("DNS 检测服务证书验证失败"));
    // Errors of attempts 0 and 1 are dropped; only that of attempt 2 reaches the message.
    if (attempt + 1 < kPauses.size()) continue;
    std::string detail;
    if (error.kind == ProbeError::Kind::Timeout) {
      detail = "链路读取超时";
    } else if (error.kind == ProbeError::Kind::TlsEof) {
      detail = "链路连接中断";
    } else {
      detail = probe_error_message(error).text;
    }
    return std::unexpected(ProbeError::message(fmt::format("DNS 检测服务重试后仍未返回结果（{}）", detail)));
  }
  // Reached only when the third fetch succeeded with nothing in it, so this list is empty.
  return last;
}

}  // namespace tarvel::checks
