/*
 * Turns the bytes of settings.json into a plain JSON document, with secrets opened and older
 * versions upgraded. load_settings_file, read_settings_file and parse_settings_text form a chain:
 * the first answers for a file that does not exist, the second reads under a size limit, the third
 * checks and converts. A document passes through JSON, then records, then JSON again, because the
 * upgrade works on records and the last adjustments on JSON members. The first step that fails
 * ends the load with its error, and nothing is written back to disk.
 */
#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "common/json/reader.h"
#include "common/sys/files.h"
#include "desktop/settings/capture_switch.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/secret_protection.h"
#include "desktop/settings/settings_document.h"
#include "desktop/settings/settings_store.h"
#include "desktop/settings/smart_routing_migration.h"

namespace tarvel::settings {

namespace {

std::unexpected<SettingsStoreError> invalid(std::string message) {
  return std::unexpected(SettingsStoreError::invalid(std::move(message)));
}

std::unexpected<SettingsStoreError> unreadable(std::string_view why) {
  return invalid(std::string(kUnreadablePrefix) + std::string(why));
}

// True for 0x80 to 0xBF, the bytes whose top two bits are 10.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The first fault of a byte string as UTF-8: where the valid text ends and how many bytes
// make the bad sequence (none when the text ends inside a character).
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::size_t> length;
};

// Walks the text one character at a time. For E4 B8 followed by `x`, the lead byte asks for three
// bytes, B8 is accepted and `x` is not a continuation, so the fault has length 2.
std::optional<Utf8Fault> utf8_fault(std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Width 0 covers stray continuation bytes, C0 and C1 (which could only begin overlong forms)
    // and F5 upwards.
    std::size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return Utf8Fault{i, 1};
    // The allowed range of the second byte, which excludes overlong forms, surrogates and
    // values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // Examples just outside the limits: ED A0 would begin the surrogate U+D800, and F4 90 would
    // begin U+110000.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    // The end of the text has to be tested before at(i + 1) reads there; running out is reported
    // as incomplete, not as a bad sequence.
    if (i + 1 >= n) return Utf8Fault{i, std::nullopt};
    if (at(i + 1) < lo || at(i + 1) > hi) return Utf8Fault{i, 1};
    // When byte k fails, the k bytes before it were good, so k is the length of the bad sequence.
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      if (!continuation(at(i + k))) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

// The format version by the rules of the `version` member; nothing when it is refused.
std::optional<std::int64_t> file_version(const json::Value& document) {
  const json::Value* v = document.get("version");
  // A file without the member counts as version 1 and is therefore upgraded.
  if (v == nullptr) return 1;
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  if (v->is_i64() && v->as_i64() <= kSettingsVersion) return v->as_i64();
  // The comparison comes before the cast, so the cast cannot overflow.
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(kSettingsVersion)) {
    return static_cast<std::int64_t>(v->as_u64());
  }
  return std::nullopt;
}

// Handles the top-level record and the one inside each profile's config. A null at any link of the
// chain skips that profile and does not fail the load.
void upgrade(Settings& settings) {
  if (SmartRouting* smart = settings.smart_routing.get()) migrate_smart_routing_rules(*smart);
  List<Profile>* profiles = settings.network_profiles.get();
  if (profiles == nullptr) return;
  for (Element<Profile>& element : *profiles) {
    Profile* profile = element.get();
    ProfileConfig* config = profile != nullptr ? profile->config.get() : nullptr;
    SmartRouting* smart = config != nullptr ? config->smart_routing.get() : nullptr;
    if (smart != nullptr) migrate_smart_routing_rules(*smart);
  }
}

}  // namespace

std::filesystem::path settings_path() { return data_dir() / "settings.json"; }

std::expected<json::Value, SettingsStoreError> load_settings_file() {
  std::filesystem::path path = settings_path();
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  // The default document is returned as it is, without passing through parse_settings_text.
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    return json::Value(json::Object{{"nodes", json::Object{}}, {"routes", json::Array{}}});
  }
  return read_settings_file(path);
}

std::expected<json::Value, SettingsStoreError> read_settings_file(const std::filesystem::path& path) {
  auto bytes = sys::read_file_limited(sys_path(path), kSettingsFileLimit);
  if (!bytes) return unreadable(bytes.error().text());
  return parse_settings_text(*bytes);
}

std::expected<json::Value, SettingsStoreError> parse_settings_text(std::string_view bytes) {
  // Runs before the JSON parser, so an encoding fault is reported with its byte index.
  if (auto fault = utf8_fault(bytes)) {
    if (fault->length) {
      return unreadable(
          fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault->length, fault->valid_up_to));
    }
    return unreadable(fmt::format("incomplete utf-8 byte sequence from index {}", fault->valid_up_to));
  }
  auto parsed = json::parse_json_text(bytes);
  if (!parsed) return unreadable(parsed.error().message());
  const json::Value& document = *parsed;
  const json::Value* nodes = document.get("nodes");
  const json::Value* routes = document.get("routes");
  if (nodes == nullptr || !nodes->is_object() || routes == nullptr || !routes->is_array()) {
    return invalid(std::string(kIncompleteMessage));
  }
  // Checked before the secrets are opened: a file of a newer version is refused for its version,
  // even if its secrets could not be opened either.
  std::optional<std::int64_t> version = file_version(document);
  if (!version) return invalid(std::string(kNewerVersionMessage));

  auto plain = unprotect_settings(document);
  if (!plain) return std::unexpected(SettingsStoreError::credentials(plain.error().message));
  auto settings = parse_settings(std::move(*plain));
  // An object always reads; the check only guards the invariant.
  if (!settings) return invalid(std::string(kIncompleteMessage));
  // The loaded document carries no version; the number from the file lives on in the local
  // `version` for the next test.
  settings->version.reset();
  // Newer versions were refused above, so a difference here means an older file.
  if (*version != kSettingsVersion) upgrade(*settings);

  json::Value out = settings_to_value(*settings);
  normalize_capture_settings(out);
  sync_active_profile(out);
  return out;
}

std::expected<json::Value, AppError> unprotect_settings(const json::Value& document) {
  // Something other than an object starts from an empty one, so the result for `1` is {"nodes":
  // {}}.
  json::Value copy = document.is_object() ? document : json::Value(json::Object{});
  auto nodes = map_node_values(document, unprotect_value);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  copy.as_object().set("nodes", std::move(*nodes));
  // An absent member stays absent, while one that is not a list becomes an empty list.
  if (const json::Value* subscriptions = document.get("subscriptions")) {
    json::Value entries = json::Value(json::Array{});
    if (const json::Array* list = subscriptions->if_array()) {
      auto plain = unprotect_subscription_values(*list);
      if (!plain) return std::unexpected(std::move(plain.error()));
      entries = std::move(*plain);
    }
    copy.as_object().set("subscriptions", std::move(entries));
  }
  return copy;
}

void normalize_capture_settings(json::Value& document) {
  // Only the JSON value true counts; the string "true" and the number 1 do not.
  auto is_true = [&](std::string_view name) {
    const json::Value* v = document.get(name);
    return v != nullptr && v->is_bool() && v->as_bool();
  };
  if (is_true("app_capture") || is_true("system_guard_enabled")) {
    apply_capture_switch(document, true);
    return;
  }
  // Reached with both switches off. The match is exact, so "APPS" stays as it is.
  if (json::Value* scope = document.get("tun_scope"); scope != nullptr && scope->is_string() &&
                                                       scope->as_string() == "apps") {
    *scope = json::Value("all");
  }
}

}  // namespace tarvel::settings
