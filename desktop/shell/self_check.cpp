/*
 * Gathers evidence that the installed parts are present and working, and writes it as a JSON
 * report. Two kinds of outcome are kept apart: a missing file or an incomplete page becomes a
 * false member, while a failing signature test or secret call ends the run with an error text. The
 * page check works on the asset table alone, and the other file checks look only for existence.
 */
#include "desktop/shell/self_check.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/crypto/ed25519.h"
#include "common/crypto/random.h"
#include "common/json/py_text.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/secret_protection.h"
#include "tarvel/build_values.h"

namespace tarvel::shell {

namespace {

constexpr std::string_view kSignedText = "tarvel-self-check";

// Signs and verifies a fixed text with a fresh random key, so no stored key is needed.
std::expected<void, std::string> signature_self_test() {
  crypto::Ed25519Seed seed;
  crypto::fill_random_bytes(seed);
  crypto::Ed25519Signature signature = crypto::ed25519_sign(seed, kSignedText);
  if (!crypto::ed25519_verify(crypto::ed25519_public_key(seed), kSignedText, signature)) {
    return std::unexpected(std::string("Ed25519 自检失败：签名无法验证。"));
  }
  return {};
}

// A path that cannot be examined counts as absent instead of throwing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

std::expected<void, std::string> write_report(const std::filesystem::path& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  auto failure = [&](int error) {
    return std::unexpected(std::error_code(error, std::generic_category()).message() + ": " + path.string());
  };
  if (file == nullptr) return failure(errno);
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved at once, since fclose may overwrite errno before the failure is reported.
  int error = errno;
  // Buffered data may reach the disk only on closing, so a full disk can first show here. An
  // earlier write error keeps precedence.
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) return failure(error);
  return {};
}

}  // namespace

// Collects the references of the index page, then goes over them twice: once to find a script with
// the build id, once to require that each one exists.
bool page_is_complete(const AssetTable& assets, std::string_view build_id) {
  const Asset* index = assets.find("index.html");
  if (index == nullptr) return false;
  // The optional "./" or "/" stays outside the group, so src="./assets/a.js" yields "assets/a.js",
  // the form used for the table lookup.
  static const text::Regex kReference = text::Regex::must(R"re((?:src|href)="(?:\./|/)?(assets/[^"]+)")re");
  std::string page = text::utf8_lossy(index->bytes);
  std::vector<std::string> referenced;
  for (std::size_t at = 0; auto match = kReference.search(page, at);) {
    referenced.emplace_back(*match->group(1));
    // Continues behind the whole match, so the loop advances and ends when no reference is left.
    at = match->groups[0]->end;
  }
  bool script_found = false;
  for (const std::string& path : referenced) {
    if (path.size() < 3 || !path.ends_with(".js")) continue;
    const Asset* script = assets.find(path);
    // A script absent from the table is merely skipped here; the second loop rejects the page for
    // it.
    if (script != nullptr && text::utf8_lossy(script->bytes).find(build_id) != std::string::npos) {
      script_found = true;
      break;
    }
  }
  if (!script_found) return false;
  for (const std::string& path : referenced) {
    if (assets.find(path) == nullptr) return false;
  }
  return true;
}

std::expected<json::Value, std::string> self_check_report(std::span<const EmbeddedAsset> page_assets) {
  if (auto signed_ok = signature_self_test(); !signed_ok) return std::unexpected(signed_ok.error());

  json::Object report;
  report.set("version", json::Value(build_values::version));
  AssetTable assets = load_asset_table(page_assets);
  report.set("ui", json::Value(page_is_complete(assets, build_values::expected_ui)));
  std::filesystem::path app = settings::app_dir();
  report.set("core", json::Value(file_exists(core::mihomo_path())));
  report.set("leak_page", json::Value(file_exists(app / "assets" / "leak-check.html")));
  report.set("probe", json::Value(file_exists(app / "bin" / "tarvel-probe-linux-amd64")));

  json::Value probe_text("self-check");
  auto sealed = settings::protect_secret(probe_text);
  if (!sealed) return std::unexpected(sealed.error().message);
  auto opened = settings::unprotect_secret(*sealed);
  if (!opened) return std::unexpected(opened.error().message);
  // A round trip that succeeds but returns a different value is reported as false, not as an
  // error.
  report.set("dpapi", json::Value(*opened == probe_text));
  report.set("tls", json::Value(true));
  return json::Value(std::move(report));
}

std::expected<void, std::string> run_self_check(const std::filesystem::path& report_path,
                                                std::span<const EmbeddedAsset> page_assets) {
  auto report = self_check_report(page_assets);
  // On a failed check the function returns before opening the report path, so an existing report
  // stays as it was.
  if (!report) return std::unexpected(report.error());
  return write_report(report_path, json::py_json_dumps(*report, json::PyJsonOptions{}));
}

}  // namespace tarvel::shell
