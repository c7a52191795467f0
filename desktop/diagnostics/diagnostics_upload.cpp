/*
 * Sends the diagnostics bundle as one JSON POST and turns the answer into a reference code or a
 * message for the user. send_diagnostics() checks the note and configuration, builds the zip,
 * posts it through post_diagnostics() and hands status and body to parse_diagnostics_reply(). Each
 * step returns an AppError on failure, and the first one ends the sending.
 */
#include "desktop/diagnostics/diagnostics_upload.h"

#include <algorithm>

#include "common/crypto/digest.h"
#include "common/json/reader.h"
#include "common/text/base64.h"
#include "common/text/unicode.h"
#include "desktop/diagnostics/bundle.h"
#include "desktop/platform/test_endpoints.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"
#include "tarvel/build_values.h"

namespace tarvel::diagnostics {
namespace {

using settings::AppError;

constexpr std::size_t kNoteLimit = 500;
constexpr std::size_t kReplyLimit = 4096;
constexpr std::string_view kRequestFailed = "HTTPS 服务请求失败，请检查地址、网络或服务状态。";
constexpr std::string_view kBadReference = "支持服务返回了无效的参考编号。";

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

// The request body. The wire form sorts its keys, so the order here is only the reader's.
struct DiagnosticsUpload {
  std::string token;
  // None is sent as a JSON null, so a machine without a readable id can still send its bundle.
  std::optional<std::string> hwid;
  std::string version;
  std::string note;
  std::string zip_base64;

  json::Value to_json() const {
    return json::Object{{"token", token},
                        {"hwid", hwid ? json::Value(*hwid) : json::Value()},
                        {"version", version},
                        {"note", note},
                        {"zip_base64", zip_base64}};
  }
};

// Exactly twelve upper-case hex digits: "0A1B2C3D4E5F" passes, "0a1b2c3d4e5f" does not. A missing
// member arrives as a null pointer and fails too.
bool is_reference_code(const json::Value* code) {
  if (code == nullptr || !code->is_string() || code->as_string().size() != 12) return false;
  const std::string& text = code->as_string();
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

std::optional<std::string> machine_hwid() {
  // A test value is returned as given, without hashing.
  if (auto given = platform::test_endpoint_text("support_hwid")) return *given;
  auto id = sys::read_whole_file("/etc/machine-id");
  if (!id) return std::nullopt;
  // The id without its line end, as the system's tools print it.
  std::string_view text = text::trim_space(*id);
  // A blank id counts as none; hashing it would give all such machines the same value.
  if (text.empty()) return std::nullopt;
  return crypto::hex_lower(crypto::sha256(text)).substr(0, 32);
}

std::expected<service_client::ServiceResponse, AppError> post_diagnostics(const std::string& url,
                                                                         const json::Value& body) {
  // Checked first so that a malformed address keeps its own error; failures of the request itself
  // all become one general text.
  if (auto checked = service_client::parse_service_url(url); !checked) return std::unexpected(checked.error());
  auto response = service_client::service_request_json(url, body, kReplyLimit);
  if (!response) return refused(kRequestFailed);
  return *response;
}

std::expected<json::Value, AppError> parse_diagnostics_reply(std::uint16_t status, const std::string& body) {
  if (status >= 200 && status <= 299) {
    // A success status is not enough: without a well-formed code the user would have nothing to
    // quote. Other members of the reply are dropped.
    auto reply = json::parse_json_text(body);
    if (!reply || !reply->is_object()) return refused(kBadReference);
    const json::Value* code = reply->get("reference_code");
    if (!is_reference_code(code)) return refused(kBadReference);
    return json::Object{{"reference_code", *code}};
  }
  if (status == 413) return refused(kZipTooLarge);
  if (status == 429) return refused("发送过于频繁，请稍后重试。每台设备 24 小时内的上限为 3 份。");
  if (status == 401 || status == 403 || status == 409) return refused("支持服务拒绝了此设备的身份。");
  // Everything else ends here, including redirects and server errors.
  return refused("发送诊断包失败，请稍后重试或改用导出诊断包。");
}

std::expected<json::Value, AppError> send_diagnostics(const json::Value& settings, const std::string& note) {
  // Counted in code points, not bytes: 500 Chinese characters take 1500 bytes in UTF-8 and still
  // pass.
  if (text::code_point_count(note) > kNoteLimit) return refused("备注最多可填写 500 个字符。");
  std::string base = platform::test_endpoint_text("support_url").value_or(build_values::support_url);
  std::string token = platform::test_endpoint_text("support_token").value_or(build_values::support_token);
  // Refused before the bundle is built, which would be wasted work without a service to send it
  // to.
  if (base.empty() || token.empty()) return refused("未配置诊断支持服务。");
  auto zip = build_diagnostics_zip(settings);
  if (!zip) return std::unexpected(zip.error());
  DiagnosticsUpload upload{token, machine_hwid(), std::string(build_values::version), note, text::base64_encode(*zip)};
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The trailing slashes are gone by now, so a base ending in "/api//" gives "/api/diagnostics".
  auto response = post_diagnostics(base + "/diagnostics", upload.to_json());
  if (!response) return std::unexpected(response.error());
  return parse_diagnostics_reply(response->status, response->body);
}

}  // namespace tarvel::diagnostics
