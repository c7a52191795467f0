/*
 * Fetches, validates and describes the signed update manifest. validate_update_manifest is the
 * gate that a manifest passes whether it comes from the feed, from the saved manifest.json or from
 * the staged record, and build_update_info turns an accepted payload into the answer for the page.
 * check_update asks the feed and keeps the envelope on disk together with its address, so that
 * saved_manifest_offer can stand in during an outage. Files read back are validated again instead
 * of being taken as they are, because expiry, the installed sequence and the configured key can
 * change between reads.
 */
#include "desktop/updater/update_manifest.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "common/sys/files.h"
#include "common/text/unicode.h"
#include "desktop/service_client/service_client.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/signed_payload.h"
#include "desktop/updater/staged_update.h"
#include "desktop/updater/staging.h"
#include "tarvel/build_values.h"

namespace tarvel::updater {

namespace fs = std::filesystem;
using settings::AppError;

namespace {

constexpr std::string_view kRequestFailed = "HTTPS 服务请求失败，请检查地址、网络或服务状态。";
constexpr std::string_view kManifestUnreadable = "无法读取在线更新清单。";
constexpr std::size_t kManifestLimit = 1'000'000;

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

// Accepts integers only, so 1.9e12 is no value even though it is a whole number. An unsigned value
// above the signed 64-bit maximum gives nothing instead of wrapping to a negative one.
std::optional<std::int64_t> json_i64_field(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  if (member == nullptr) return std::nullopt;
  if (member->is_i64()) return member->as_i64();
  if (member->is_u64() && member->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(member->as_u64());
  }
  return std::nullopt;
}

// Seconds with a fraction, in the same unit as the manifest's `expires_at`.
double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A build version that does not parse falls back to a default-constructed ReleaseVersion, so
// callers have no error to handle.
ReleaseVersion running_version() {
  auto parsed = parse_release_version(build_values::version);
  return parsed ? *parsed : ReleaseVersion{};
}

// The manifest's `version` as a release version; a missing or non-text member reads as the
// empty text, which is no version.
std::expected<ReleaseVersion, AppError> manifest_version(const json::Value& payload) {
  const json::Value* version = payload.get("version");
  return parse_release_version(version != nullptr && version->is_string() ? version->as_string() : std::string());
}

json::Value member_or_null(const json::Value& payload, std::string_view key) {
  const json::Value* member = payload.get(key);
  return member == nullptr ? json::Value() : *member;
}

// A missing file, a read failure and invalid JSON all give nothing; callers treat each as having
// no saved record.
std::optional<json::Value> read_json_file(const fs::path& path) {
  auto text = sys::read_whole_file(path.string());
  if (!text) return std::nullopt;
  auto parsed = parse_json_text(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The saved manifest's offer, when it was fetched from `url`, still validates in full and
// is newer than what is staged.
std::optional<json::Value> saved_manifest_offer(const std::string& url) {
  auto saved = read_json_file(update_channel_dir() / "manifest.json");
  if (!saved) return std::nullopt;
  const json::Value* checked = saved->get("checked_url");
  // The address must match exactly, so a manifest saved before the feed was moved is not offered
  // for the new one.
  if (checked == nullptr || !checked->is_string() || checked->as_string() != url) return std::nullopt;
  // Unlike the online check this includes the history rules, so a saved manifest that has been
  // installed meanwhile is no longer offered.
  auto payload = validate_update_manifest(*saved, false);
  if (!payload) return std::nullopt;
  if (auto staged = read_staged_update()) {
    const json::Value* staged_version = staged->get("version");
    auto staged_parsed = staged_version && staged_version->is_string() ? parse_release_version(staged_version->as_string())
                                                                        : std::expected<ReleaseVersion, AppError>();
    auto saved_parsed = manifest_version(*payload);
    // The saved version must be strictly newer: with 0.16.0 both staged and saved there is no
    // offer.
    if (!staged_parsed || !saved_parsed || !(*saved_parsed > *staged_parsed)) return std::nullopt;
  }
  // The offer is newer than whatever is staged, so it cannot itself be the staged release and the
  // flag is false.
  json::Value info = build_update_info(*payload, false);
  info.as_object().push_back("detail", "暂时无法连接更新源，可按上次验证的清单更新。");
  return info;
}

class RealUpdateService final : public UpdateService {
 public:
  // The qualification is needed: inside the class the bare name finds this member, which would
  // call itself without end. The same holds for stage_update below.
  std::expected<json::Value, AppError> check_update() override { return updater::check_update(); }
  std::optional<json::Value> refresh_staged_update() override { return read_staged_update(); }
  std::expected<json::Value, AppError> stage_update(const json::Value& payload) override {
    return updater::stage_update(payload);
  }
};

}  // namespace

// The order of the checks decides which message is shown: signature, channel, product and machine,
// then expiry and sizes, and last the history rules. Nothing in the payload is read before the
// signature has been verified.
std::expected<json::Value, AppError> validate_update_manifest(const json::Value& envelope, bool skip_history) {
  auto config = distribution_config();
  if (!config) return std::unexpected(AppError::refused(config.error()));
  const json::Value* updates = config->get("updates");
  const json::Value* key = updates == nullptr ? nullptr : updates->get("public_key");
  // A missing or non-text key is passed as empty text, and the outcome is left to the
  // verification.
  auto verified = verify_signed_payload(envelope, key != nullptr && key->is_string() ? key->as_string() : std::string());
  if (!verified) return std::unexpected(AppError::refused(verified.error()));
  const json::Value& payload = *verified;
  const json::Value* channel = payload.get("channel");
  if (channel == nullptr || *channel != json::Value("commercial")) return refused("更新清单与当前发行渠道不匹配。");
  auto unfit = [] { return refused("更新清单已过期或不适用于本机。"); };
  const json::Value* product = payload.get("product");
  const json::Value* platform = payload.get("platform");
  const json::Value* arch = payload.get("arch");
  if (product == nullptr || *product != json::Value("Tarvel") || platform == nullptr || *platform != json::Value("win32")) {
    return unfit();
  }
  // Case is ignored here, while the channel, product and platform must match exactly.
  if (arch == nullptr || !arch->is_string() || text::ascii_lower(arch->as_string()) != "amd64") return unfit();
  auto expires = json_i64_field(payload, "expires_at");
  auto sequence = json_i64_field(payload, "sequence");
  auto size = json_i64_field(payload, "size");
  const json::Value* digest = payload.get("sha256");
  // A manifest is already expired in the very second it names. The sequence must be positive, and
  // the size may run from 1 through 536870912 inclusive.
  if (!expires || static_cast<double>(*expires) <= unix_now() || !sequence || *sequence <= 0 || !size || *size < 1 ||
      *size > 536870912 || digest == nullptr || !digest->is_string() || !is_sha256_hex(digest->as_string())) {
    return unfit();
  }
  // check_update stops here because it has to tell "up to date" from an error; it compares version
  // and sequence itself.
  if (skip_history) return payload;
  auto installed = installed_sequence();
  if (!installed) return std::unexpected(installed.error());
  // Equality counts as used: with sequence 5 installed, a manifest numbered 5 is refused and one
  // numbered 6 passes.
  if (*installed >= static_cast<double>(*sequence)) return refused("此更新清单已使用，不能重复安装。");
  auto version = manifest_version(payload);
  if (!version) return std::unexpected(version.error());
  if (running_version() >= *version) return refused("没有比当前版本更新的发行包。");
  return payload;
}

// `version` and `size` are copied as they stand, with null for a missing one. Notes that are not
// text also become null, so the page gets either text or null.
json::Value build_update_info(const json::Value& payload, bool staged) {
  const json::Value* notes = payload.get("notes");
  json::Object info;
  info.push_back("configured", true);
  info.push_back("available", true);
  info.push_back("staged", staged);
  info.push_back("version", member_or_null(payload, "version"));
  info.push_back("notes", notes != nullptr && notes->is_string() ? *notes : json::Value());
  info.push_back("size", member_or_null(payload, "size"));
  return json::Value(std::move(info));
}

std::expected<json::Value, AppError> check_update() {
  // Cleaning up comes before the configuration is read, so it also happens when no feed is
  // configured.
  remove_update_leftovers();
  prune_release_folders();
  auto config = distribution_config();
  if (!config) return std::unexpected(AppError::refused(config.error()));
  const json::Value* found = config->get("updates");
  // A configuration without an `updates` section is treated as an empty one and ends in the "not
  // configured" answer, not in an error.
  json::Value updates = found != nullptr ? *found : json::Value(json::Object{});
  const json::Value* url_member = updates.get("manifest_url");
  const json::Value* key = updates.get("public_key");
  if (!updates.is_object() || url_member == nullptr || !url_member->is_string() || url_member->as_string().empty() ||
      key == nullptr || !key->truthy()) {
    json::Object info;
    info.push_back("configured", false);
    info.push_back("detail", "未配置签名更新源。");
    return json::Value(std::move(info));
  }
  const std::string url = url_member->as_string();
  std::string transport_failure;
  std::optional<service_client::ServiceResponse> response;
  // An address that does not parse is never requested. It leaves `response` empty, just as a
  // failed connection does, and so takes the same fallback path below.
  if (auto checked = service_client::parse_service_url(url); !checked) {
    transport_failure = checked.error().message;
  } else {
    response = service_client::service_request_json(url, std::nullopt, kManifestLimit);
    if (!response) transport_failure = kRequestFailed;
  }
  if (response && response->status >= 200 && response->status <= 299) {
    // Once the feed has answered with success, a bad manifest is an error and the saved one is not
    // consulted.
    auto envelope = parse_json_text(response->body);
    if (!envelope) return std::unexpected(envelope.error());
    auto payload = validate_update_manifest(*envelope, true);
    if (!payload) return std::unexpected(payload.error());
    // The online check skips the full validation's version step, so a version that is no
    // release version fails here, before anything is saved.
    auto version = manifest_version(*payload);
    if (!version) return std::unexpected(version.error());
    bool available = false;
    // Both conditions are needed: a newer version whose sequence is not above the installed one is
    // not available.
    if (*version > running_version()) {
      const json::Value* sequence = payload->get("sequence");
      double number = 0;
      if (sequence != nullptr && sequence->is_u64()) number = static_cast<double>(sequence->as_u64());
      if (sequence != nullptr && sequence->is_i64()) number = static_cast<double>(sequence->as_i64());
      auto installed = installed_sequence();
      if (!installed) return std::unexpected(installed.error());
      available = number > *installed;
    }
    fs::path saved = update_channel_dir() / "manifest.json";
    std::error_code ec;
    // Being up to date creates no file, but an existing one is replaced so that the fallback does
    // not offer an outdated manifest.
    if (available || fs::exists(saved, ec)) {
      json::Value record = *envelope;
      if (record.is_object()) {
        // The address is stored beside the signed payload, not inside it, so the saved envelope
        // still verifies.
        if (json::Value* old = record.get("checked_url")) {
          *old = url;
        } else {
          record.as_object().push_back("checked_url", url);
        }
      }
      if (auto written = settings::write_json_file_atomically(saved, record); !written) {
        return std::unexpected(written.error());
      }
    }
    if (available) {
      const json::Value* text = payload->get("version");
      // Staged means that this very version is staged and still validates; an older staged release
      // leaves the flag false.
      bool staged = text != nullptr && text->is_string() && text->as_string() == staged_update_version();
      return build_update_info(*payload, staged);
    }
    json::Object info;
    info.push_back("configured", true);
    info.push_back("available", false);
    info.push_back("version", member_or_null(*payload, "version"));
    info.push_back("detail", "当前已是最新版本。");
    return json::Value(std::move(info));
  }
  // Only a missing response or a 5xx status counts as an outage. Other statuses, such as 404, are
  // reported even if a usable manifest is saved.
  if (!response || (response->status >= 500 && response->status <= 599)) {
    if (auto offer = saved_manifest_offer(url)) return std::move(*offer);
    return refused(response ? kManifestUnreadable : std::string_view(transport_failure));
  }
  return refused(kManifestUnreadable);
}

// Any doubt about the record reads as nothing staged, without an error or a change on disk. The
// program has to exist as a regular file at the path derived from the digest; its contents are not
// examined here but in apply_target, by verify_release_files.
std::optional<json::Value> read_staged_update() {
  auto record = read_json_file(update_channel_dir() / "staged.json");
  if (!record || !record->is_object()) return std::nullopt;
  const json::Value* manifest = record->get("manifest");
  if (manifest == nullptr) return std::nullopt;
  auto payload = validate_update_manifest(*manifest, false);
  if (!payload) return std::nullopt;
  const json::Value* digest = payload->get("sha256");
  const json::Value* executable = record->get("executable");
  if (digest == nullptr || !digest->is_string() || executable == nullptr || !executable->is_string()) return std::nullopt;
  fs::path program = release_executable_path(digest->as_string());
  if (executable->as_string() != program.string()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return std::nullopt;
  return build_update_info(*payload, true);
}

// Empty text never equals a release version, so check_update can compare the result without asking
// first whether anything is staged.
std::string staged_update_version() {
  auto staged = read_staged_update();
  if (!staged) return {};
  const json::Value* version = staged->get("version");
  return version != nullptr && version->is_string() ? version->as_string() : std::string();
}

std::shared_ptr<UpdateService> real_update_service() { return std::make_shared<RealUpdateService>(); }

}  // namespace tarvel::updater
