/*
 * Gathers what outside services report about a route's exit and merges it into one report with
 * items, a verdict and a summary. The fingerprint page is fetched first and is the only required
 * answer; the purity and fraud score lookups may fail and then leave a short reason instead. The
 * address found by the first two requests decides whether the third is made. A final step compares
 * the page's address with the expected one and folds the verdict again.
 */
#include "desktop/checks/pages/exit_fingerprint.h"

#include <fmt/format.h>

#include "common/sys/outside_endpoints.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/pages/fingerprint_page.h"
#include "desktop/checks/pages/purity_reports.h"
#include "desktop/checks/pages/report_items.h"
#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks {

namespace {

ProbeRequest browser_request(const char* accept, std::uint64_t max_bytes, double timeout) {
  ProbeRequest request;
  request.method = "GET";
  request.accept = accept;
  request.max_bytes = max_bytes;
  request.user_agent = std::string(kDesktopChromeUserAgent);
  request.timeout = timeout;
  return request;
}

// The short words a failed service leaves in the items.
std::string short_failure(const std::expected<ProbeResponse, ProbeError>& response) {
  if (!response) return response.error().kind == ProbeError::Kind::Timeout ? "超时" : "连接失败";
  return fmt::format("HTTP {}", response->status);
}

// A missing key and a value that is not a string both give an empty text.
std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// The report must be an object holding an "items" array; neither is checked here.
json::Array& items_of(json::Value& report) { return report.as_object().find("items")->as_array(); }

}  // namespace

std::expected<json::Value, std::string> collect_fingerprint_reports(const ProxyEndpoint& endpoint) {
  auto transport = check_transport();
  std::string page_host = sys::check_host("fingerprint");
  auto page = transport->request(endpoint, page_host, "/ip", browser_request("text/html", 128000, 20.0));
  if (!page || page->status != 200) {
    return std::unexpected(probe_error_message(ProbeError::message(
        fmt::format("无法经所选链路访问 {}，出口指纹未检测。", page_host))).text);
  }
  json::Value report = parse_fingerprint_page(text::utf8_lossy(page->body));

  PurityOutcome purity = std::unexpected(std::string());
  auto purity_answer = transport->request(endpoint, sys::check_host("purity"), "/v1/info",
                                          browser_request("application/json", 16000, 10.0));
  if (purity_answer && purity_answer->status == 200) {
    purity = read_purity_answer(purity_answer->body);
  } else {
    purity = std::unexpected(short_failure(purity_answer));
  }

  // The page's own address comes first and the purity service's is the fallback. Each must parse
  // as an IP before it is put into the request path below.
  std::string address;
  if (std::string ip = text_of(report, "ip"); read_ip_text(ip)) {
    address = ip;
  } else if (purity && read_ip_text(purity->ip)) {
    address = purity->ip;
  }
  // This reason stays in place when neither source gave a usable address, and no request is made.
  FraudScoreOutcome fraud = std::unexpected(std::string("不知道出口 IP，未查询"));
  if (!address.empty()) {
    auto page_answer = transport->request(endpoint, sys::check_host("fraud_score"), std::string("/ip/").append(address),
                                          browser_request("text/html", 256000, 15.0));
    if (page_answer && page_answer->status == 200) {
      fraud = read_fraud_score_page(text::utf8_lossy(page_answer->body));
    } else {
      fraud = std::unexpected(short_failure(page_answer));
    }
  }

  PurityReports reports = parse_purity_reports(fraud, purity);
  json::Array& items = items_of(report);
  // Must precede the fold, so that the verdict counts the purity and fraud items along with the
  // page's own.
  for (auto& item : reports.items) items.push_back(std::move(item));
  std::string verdict = fold_item_verdicts(items);
  json::Object& members = report.as_object();
  members.set("verdict", json::Value(std::move(verdict)));
  if (const json::Value* score = reports.purity.get("score"); score != nullptr && score->is_u64()) {
    members.set("summary", json::Value(fmt::format("{} · 纯净度风险分 {}", text_of(report, "summary"), score->as_u64())));
  }
  // Moved out last, because score above points into reports.purity.
  members.set("purity", std::move(reports.purity));
  return report;
}

// With an empty expectation no item is added and mismatch stays false. An address that cannot be
// read gives "unknown", also without a mismatch; only two readable, different addresses set it.
json::Value compare_fingerprint_exit(json::Value report, const std::string& via, const std::string& expected) {
  bool mismatch = false;
  if (!expected.empty()) {
    std::string ip = text_of(report, "ip");
    auto seen = read_ip_text(ip);
    auto wanted = read_ip_text(expected);
    std::string verdict;
    std::string detail;
    if (!seen || !wanted) {
      verdict = "unknown";
      // Parsed bytes are compared, not text, so two spellings of one IPv6 address agree.
      detail = fmt::format("无法核对检测页看到的 IP 与链路预期出口 {}", expected);
    } else if (seen->v6 == wanted->v6 && seen->bytes == wanted->bytes) {
      verdict = "ok";
      detail = fmt::format("与链路预期出口 {} 一致", expected);
    } else {
      verdict = "bad";
      detail = fmt::format("检测页看到 {}，与链路预期出口 {} 不一致，可能没有经过出口", ip, expected);
      mismatch = true;
    }
    json::Array& items = items_of(report);
    items.push_back(make_report_item("exit_ip", "检测页看到的出口", ip, std::move(verdict), std::move(detail)));
    // Folded again because the item just added can change the overall verdict.
    report.as_object().set("verdict", json::Value(fold_item_verdicts(items)));
  }
  json::Object& members = report.as_object();
  members.set("via", json::Value(via));
  members.set("expected", json::Value(expected));
  members.set("mismatch", json::Value(mismatch));
  return report;
}

std::expected<json::Value, std::string> check_exit_fingerprint(const ProxyEndpoint& endpoint, const std::string& via,
                                                               const std::string& expected) {
  auto report = collect_fingerprint_reports(endpoint);
  if (!report) return report;
  return compare_fingerprint_exit(std::move(*report), via, expected);
}

}  // namespace tarvel::checks
