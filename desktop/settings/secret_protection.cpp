/*
 * Turns secret JSON values into prefixed base64 text and back, and applies this to whole settings
 * documents. The walks rebuild a document and hand its leaves to a callback, which decides by
 * member name and prefix what to protect or open. Protecting first looks up the digest of the
 * value's text in a process-wide cache, and opening fills that cache, so a value that was loaded
 * and not changed is saved with the same text. The cache and the facility override change together
 * under one mutex. Errors are returned as std::expected, and the first one ends a walk.
 */
#include "desktop/settings/secret_protection.h"

#include <algorithm>
#include <atomic>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/text/base64.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::settings {

namespace {

// Bound to every blob; files written by one version are read by the next, so these
// bytes never change.
constexpr std::string_view kEntropy = "Tarvel settings v1";
static_assert(kEntropy.size() == 18);
constexpr std::u16string_view kDescription = u"Tarvel";

constexpr std::string_view kSecretKeys[] = {
    "psk",      "uuid",          "auth",           "token",
    "password", "username",      "auth-str",       "short-id",
    "private-key", "obfs-password", "pre-shared-key", "x-tarvel-resolvers",
};

// Null selects the current user's facility. The pointer is borrowed, so an override's facility
// must outlive the override.
std::atomic<DataProtection*> g_override{nullptr};

DataProtection& facility() {
  DataProtection* o = g_override.load(std::memory_order_acquire);
  return o != nullptr ? *o : user_data_protection();
}

// The mutex guards the cache and also orders changes of the override against protect_secret.
struct SharedCache {
  std::mutex mutex;
  ProtectionCache cache;
};

// Touched by threads that may outlive any static destruction order: never destroyed.
SharedCache& shared_cache() {
  static SharedCache* const instance = new SharedCache();
  return *instance;
}

// Each step of unprotect_secret that can fail ends here, so the caller gets the same refusal
// whichever step it was.
std::unexpected<AppError> credentials_failure() {
  return std::unexpected(AppError::refused(std::string(kCredentialsMessage)));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

std::expected<json::Value, AppError> protected_value(const json::Value& value) {
  auto text = protect_secret(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return json::Value(std::move(*text));
}

}  // namespace

bool has_protected_prefix(std::string_view text) {
  return starts_with(text, kProtectedPrefix) || starts_with(text, kKeyringPrefix);
}

// Texts protected by one facility mean nothing to another, so the cache starts afresh
// whenever the facility changes.
ScopedDataProtectionOverride::ScopedDataProtectionOverride(DataProtection& facility) {
  // protect_secret holds this same lock from its lookup to its insert, so the swap cannot fall
  // between them and leave a text of the old facility in the emptied cache. The former pointer is
  // kept so that nested overrides unwind; they must end in reverse order.
  SharedCache& shared = shared_cache();
  std::lock_guard lock(shared.mutex);
  previous_ = g_override.exchange(&facility, std::memory_order_acq_rel);
  shared.cache = ProtectionCache();
}

ScopedDataProtectionOverride::~ScopedDataProtectionOverride() {
  SharedCache& shared = shared_cache();
  std::lock_guard lock(shared.mutex);
  g_override.store(previous_, std::memory_order_release);
  shared.cache = ProtectionCache();
}

// Both directions pass the same entropy, because a blob opens only with the bytes it was protected
// with. The description goes in only when protecting.
std::expected<crypto::Bytes, AppError> dpapi_crypt(bool encrypt, crypto::ByteView bytes) {
  DataProtection& dp = facility();
  auto out = encrypt ? dp.protect(bytes, kEntropy, kDescription) : dp.unprotect(bytes, kEntropy);
  if (!out) return std::unexpected(AppError{ErrorCode::io_error, std::move(out.error().message)});
  return std::move(*out);
}

// A linear scan is enough, as there are at most kCapacity entries.
std::optional<std::string> ProtectionCache::find(const crypto::Sha256Digest& digest) const {
  for (const Entry& e : entries_) {
    if (e.digest == digest) return e.text;
  }
  return std::nullopt;
}

void ProtectionCache::insert(const crypto::Sha256Digest& digest, std::string text) {
  for (Entry& e : entries_) {
    if (e.digest == digest) {
      e.text = std::move(text);
      return;
    }
  }
  // Reached only for a new digest, since a replacement has returned above. With 256 entries held,
  // the earliest goes and the size stays at 256.
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back(Entry{digest, std::move(text)});
}

// This text is what gets encrypted and also what is hashed for the cache. Being JSON, it keeps the
// kind of the value: the number 443 gives 443, while the string gives \"443\" with its quotation
// marks, so the two have different digests. A change of separators or escaping would make texts
// cached on opening miss on the next save.
std::string secret_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::pair<std::string, std::string>(", ", ": ");
  options.ensure_ascii = false;
  return json::py_json_dumps(value, options);
}

std::expected<std::string, AppError> protect_secret(const json::Value& value) {
  std::string plain = secret_text(value);
  crypto::Sha256Digest digest = crypto::sha256(plain);
  SharedCache& shared = shared_cache();
  // Held through the protection, so that two threads protecting the same new value
  // store one text.
  std::lock_guard lock(shared.mutex);
  if (auto hit = shared.cache.find(digest)) return std::move(*hit);
  auto blob = dpapi_crypt(true, plain);
  // Returning before the insert keeps a failure out of the cache, so a later call tries again.
  if (!blob) return std::unexpected(std::move(blob.error()));
  std::string text = std::string(kProtectedPrefix) + text::base64_encode(*blob);
  shared.cache.insert(digest, text);
  return text;
}

std::expected<json::Value, AppError> unprotect_secret(std::string_view text) {
  // Only the current prefix passes. Text in the keyring form is refused here, although
  // has_protected_prefix recognises it.
  if (!starts_with(text, kProtectedPrefix)) return credentials_failure();
  auto blob = text::base64_decode(text.substr(kProtectedPrefix.size()));
  if (!blob) return credentials_failure();
  auto plain = dpapi_crypt(false, *blob);
  if (!plain) return credentials_failure();
  std::string_view plain_text = crypto::ByteView(*plain).as_text();
  // The reader refuses text that is not UTF-8 and anything after the one value.
  auto value = json::parse_json_text(plain_text);
  if (!value) return credentials_failure();
  // The digest is taken over the decrypted bytes, not over a fresh dump of the value. It serves a
  // later protect_secret when those bytes are what secret_text writes; a blob holding 7 with
  // spaces around it opens to 7 but is filed under another digest.
  crypto::Sha256Digest digest = crypto::sha256(plain_text);
  {
    SharedCache& shared = shared_cache();
    std::lock_guard lock(shared.mutex);
    shared.cache.insert(digest, std::string(text));
  }
  return std::move(*value);
}

// Lower-casing comes first, so that a capital ẞ has become ß before the loop looks for it. The
// loop works on UTF-8 bytes: ß takes two, hence the extra step of i, and other bytes are copied
// one by one. So \"PAẞWORD\" becomes \"paßword\" and then \"password\", which is in the table.
bool is_secret_key(std::optional<std::string_view> name) {
  if (!name) return false;
  std::string lower = full_lowercase(*name);
  std::string folded;
  folded.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower.compare(i, 2, "\xC3\x9F") == 0) {  // ß
      folded += "ss";
      ++i;
    } else {
      folded.push_back(lower[i]);
    }
  }
  return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), folded) != std::end(kSecretKeys);
}

// Array items inherit the name of the array, so each item of a \"psk\" list is judged as \"psk\";
// an object's members bring their own names instead. Empty arrays and objects are rebuilt without
// a call to the callback. What the callback returns is not walked again, even if it is an array or
// object.
std::expected<json::Value, AppError> map_json_values(const json::Value& value, std::optional<std::string_view> name,
                                                     const ValueCallback& callback) {
  if (const json::Array* items = value.if_array()) {
    json::Array out;
    out.reserve(items->size());
    for (const json::Value& item : *items) {
      auto mapped = map_json_values(item, name, callback);
      if (!mapped) return mapped;
      out.push_back(std::move(*mapped));
    }
    return json::Value(std::move(out));
  }
  if (const json::Object* members = value.if_object()) {
    json::Object out;
    out.reserve(members->size());
    for (const json::Member& m : *members) {
      auto mapped = map_json_values(m.value, m.key, callback);
      if (!mapped) return mapped;
      out.push_back(m.key, std::move(*mapped));
    }
    return json::Value(std::move(out));
  }
  return callback(name, value);
}

std::expected<json::Value, AppError> map_node_values(const json::Value& document, const ValueCallback& callback) {
  json::Object out;
  const json::Value* nodes = document.get("nodes");
  if (nodes == nullptr || !nodes->is_object()) return json::Value(std::move(out));
  out.reserve(nodes->as_object().size());
  for (const json::Member& node : nodes->as_object()) {
    // A node that is itself a leaf reaches the callback without a name, so only its content can
    // decide what happens to it.
    auto mapped = map_json_values(node.value, std::nullopt, callback);
    if (!mapped) return mapped;
    out.push_back(node.key, std::move(*mapped));
  }
  return json::Value(std::move(out));
}

// The order of the checks matters. Null and the empty string stay plain even under a secret name,
// and the prefix is tested before the name so that it counts under every name. Numbers and
// booleans have no such exception: 0 or false under \"token\" is protected.
std::expected<json::Value, AppError> protect_node_secret(std::optional<std::string_view> name,
                                                         const json::Value& value) {
  if (value.is_null()) return value;
  if (const std::string* s = value.if_string()) {
    if (s->empty()) return value;
    // A plain text that merely looks protected would be taken for protected text by the
    // next load, which then fails for good; protecting it keeps it as it is.
    if (has_protected_prefix(*s)) return protected_value(value);
    return is_secret_key(name) ? protected_value(value) : value;
  }
  if ((value.is_bool() || value.is_number()) && is_secret_key(name)) return protected_value(value);
  return value;
}

// The name is ignored because protect_node_secret also protects prefixed text under names that are
// not secret; opening by name would leave such text encrypted.
std::expected<json::Value, AppError> unprotect_value(std::optional<std::string_view>, const json::Value& value) {
  if (const std::string* s = value.if_string(); s != nullptr && has_protected_prefix(*s)) return unprotect_secret(*s);
  return value;
}

std::expected<json::Value, AppError> protect_settings(const json::Value& document) {
  // Work on a copy, so the caller's document keeps its plain values. Members other than nodes and
  // subscriptions pass through unchanged.
  json::Value copy = document.is_object() ? document : json::Value(json::Object{});
  auto nodes = map_node_values(document, protect_node_secret);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  copy.as_object().set("nodes", std::move(*nodes));

  const json::Value* subscriptions = document.get("subscriptions");
  // An absent member stays absent instead of being written as an empty list.
  if (subscriptions == nullptr) return copy;
  json::Array out;
  if (const json::Array* entries = subscriptions->if_array()) {
    out.reserve(entries->size());
    for (const json::Value& entry : *entries) {
      // Texts that look protected, anywhere in an element, for the same reason as in nodes.
      auto walked = map_json_values(entry, std::nullopt, [](std::optional<std::string_view>, const json::Value& v)
                                                             -> std::expected<json::Value, AppError> {
        if (const std::string* s = v.if_string(); s != nullptr && has_protected_prefix(*s)) return protected_value(v);
        return v;
      });
      if (!walked) return std::unexpected(std::move(walked.error()));
      if (!entry.is_object()) {
        out.push_back(std::move(*walked));
        continue;
      }
      json::Object& fields = walked->as_object();
      // The url is judged as it was before the walk, since the walked one may already be
      // protected. Missing, empty, false and null addresses are not truthy and stay as they are,
      // while true, 5 or {\"a\": \"b\"} is protected.
      const json::Value* original_url = entry.get("url");
      if (original_url != nullptr && original_url->truthy()) {
        const std::string* s = original_url->if_string();
        // A prefixed url was protected by the walk above.
        if (s == nullptr || !has_protected_prefix(*s)) {
          // The original url is protected whole, replacing what the walk made of it. For an object
          // this matters: prefixed text inside it would otherwise be protected twice, and opening,
          // which does not walk into its own result, would undo only the outer layer.
          auto url = protected_value(*original_url);
          if (!url) return std::unexpected(std::move(url.error()));
          fields.set("url", std::move(*url));
        }
      }
      out.push_back(std::move(*walked));
    }
  }
  copy.as_object().set("subscriptions", json::Value(std::move(out)));
  return copy;
}

// Opens prefixed text at any depth of the entries, not just in url, matching what protect_settings
// may have protected there.
std::expected<json::Value, AppError> unprotect_subscription_values(const json::Array& entries) {
  json::Array out;
  out.reserve(entries.size());
  for (const json::Value& entry : entries) {
    auto walked = map_json_values(entry, std::nullopt, unprotect_value);
    if (!walked) return walked;
    out.push_back(std::move(*walked));
  }
  return json::Value(std::move(out));
}

}  // namespace tarvel::settings
