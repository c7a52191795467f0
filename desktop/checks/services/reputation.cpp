/*
 * Builds a report on the exit address of a route: where it is, how a rating service scores it, and
 * whether it is the address the caller expected. The key file is read first, then the exit is
 * looked up, and the address found goes into the rating request and the final comparison. An
 * unreadable key file or a failed exit lookup ends the check with an error, while a missing key or
 * a failed rating only leaves a note in the report.
 */
#include "desktop/checks/services/reputation.h"

#include <array>
#include <system_error>

#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/url_quote.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/checks/pages/fingerprint_page.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/secret_protection.h"

namespace tarvel::checks {

using settings::AppError;

namespace {

// Copied into the report in this order; a member the answer lacks is written as null, so a rated
// report has all of them.
constexpr std::array<std::string_view, 9> kRatingMembers = {"fraud_score", "proxy",        "vpn",
                                                            "tor",         "ISP",          "ASN",
                                                            "organization", "connection_type", "country_code"};

// The rating answer when it is a 200 object whose `success` is exactly true.
std::optional<json::Value> successful_answer(const std::expected<ProbeResponse, ProbeError>& response) {
  if (!response || response->status != 200) return std::nullopt;
  auto parsed = json::parse_json_text(response->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* success = parsed->get("success");
  // The type is tested before the value, so a number or a string does not count as success.
  if (success == nullptr || !success->is_bool() || !success->as_bool()) return std::nullopt;
  return std::move(*parsed);
}

// Equal only for the same family and bytes; no address equals only no address.
bool same_address(const std::optional<text::IpAddress>& a, const std::optional<text::IpAddress>& b) {
  // One address without the other is a difference, so an expected address with no readable
  // measured one is a mismatch.
  if (!a || !b) return !a && !b;
  return a->v6 == b->v6 && a->bytes == b->bytes;
}

}  // namespace

// Has three outcomes: a key, no key, or an error. A file that is absent or whose state cannot be
// read means no key; one that exists but cannot be read, parsed or unprotected is an error.
std::expected<std::optional<std::string>, AppError> read_ipqs_key(const std::filesystem::path& file) {
  std::error_code error;
  auto state = std::filesystem::status(file, error);
  if (error || !std::filesystem::exists(state)) return std::optional<std::string>();
  auto bytes = sys::read_file_limited(file.string(), kIpqsFileLimit);
  if (!bytes) {
    // The size is asked only after a failed read, to tell a file over the limit from an I/O
    // failure. If the size cannot be had either, the read error is returned.
    std::error_code size_error;
    auto size = std::filesystem::file_size(file, size_error);
    if (!size_error && size > kIpqsFileLimit) return std::unexpected(AppError::invalid_json("文件过大", 0, 0));
    return std::unexpected(AppError::io(bytes.error()));
  }
  auto document = json::parse_json_text(*bytes);
  if (!document) return std::unexpected(AppError::invalid_json(document.error()));
  const json::Value* key = document->get("key");
  std::string protected_text = key != nullptr && key->is_string() ? key->as_string() : std::string();
  auto opened = settings::unprotect_secret(protected_text);
  if (!opened) return std::unexpected(opened.error());
  // An opened value that is empty or not a string also means no key.
  if (opened->is_string() && !opened->as_string().empty()) return std::optional<std::string>(opened->as_string());
  return std::optional<std::string>();
}

std::expected<json::Value, AppError> check_reputation(const ProxyEndpoint& proxy, const std::string& via,
                                                      const std::string& expected) {
  auto key = read_ipqs_key(settings::data_dir() / "ipqs.json");
  // Returns before any request is made.
  if (!key) return std::unexpected(key.error());
  auto transport = check_transport();
  json::Object report;
  report.push_back("checked_at", unix_seconds_now());
  auto exit = lookup_exit_geo(*transport, proxy);
  if (!exit) return std::unexpected(AppError::refused(probe_error_message(exit.error()).text));
  for (auto& member : exit->as_object()) report.push_back(member.key, std::move(member.value));

  const json::Value* ip = report.find("ip");
  bool ip_is_text = ip != nullptr && ip->is_string();
  // Copied out of the report, so nothing below needs the pointer while the report grows.
  std::string address = ip_is_text ? ip->as_string() : std::string();
  if (!*key) {
    report.push_back("configured", false);
    report.push_back("note", std::string(kIpqsNoKeyNote));
  } else {
    std::string path = "/api/json/ip/";
    // Both parts are quoted, since they become segments of the request path.
    path.append(text::url_quote(**key, false)).append("/").append(text::url_quote(address, false));
    ProbeRequest request;
    request.method = "GET";
    request.accept = "application/json";
    request.max_bytes = 128000;
    request.timeout = 8.0;
    auto answer = successful_answer(transport->request(proxy, sys::check_host("ipqs"), path, request));
    if (answer) {
      report.push_back("configured", true);
      report.push_back("provider", "IPQS");
      for (std::string_view name : kRatingMembers) {
        const json::Value* value = answer->get(name);
        report.push_back(std::string(name), value != nullptr ? *value : json::Value());
      }
    } else {
      // The check goes on: the rest of the report holds without a rating, and the note differs
      // from the one for a missing key.
      settings::record_exception("check.ipqs", "check_failed");
      report.push_back("configured", false);
      report.push_back("note", std::string(kIpqsFailedNote));
    }
  }
  report.push_back("via", via);
  report.push_back("expected", expected);
  bool mismatch = false;
  // An empty expected address means there is nothing to compare, so no mismatch is reported.
  if (!expected.empty()) {
    std::optional<text::IpAddress> measured = ip_is_text ? read_ip_text(address) : std::nullopt;
    // Parsed addresses are compared instead of their text, so a different spelling of the same
    // address is no mismatch.
    mismatch = !same_address(measured, read_ip_text(expected));
  }
  report.push_back("mismatch", mismatch);
  // A mismatch does not fail the check; it is flagged in the report and recorded as an event.
  if (mismatch) settings::record_exception("check.reputation", "exit_mismatch");
  return json::Value(std::move(report));
}

}  // namespace tarvel::checks
