// Hiding secrets in every text that is shown, logged, exported or sent: the settings'
// known secret values, secret-shaped texts (private keys, authorisation headers, URLs,
// secret-named values, tokens), masked exit addresses and the profile folder.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/text/regex.h"

namespace tarvel::diagnostics {

inline constexpr std::string_view kHidden = "<已隐藏>";
inline constexpr std::string_view kHiddenPrivateKey = "<已隐藏私钥>";

struct KnownValue {
  std::string text;
  // Matches only where no letter, digit, "_", "-", "." or ":" touches it.
  bool whole_word = false;

  friend bool operator==(const KnownValue&, const KnownValue&) = default;
};

// The lists of one redaction, each ordered as sorted_secret_values orders them.
struct RedactionContext {
  std::vector<KnownValue> addresses;
  std::vector<KnownValue> secrets;
};

// Known secrets, private keys, authorisation headers, URLs, secret-named values and JWT
// tokens hidden; the addresses masked; the profile folder as %USERPROFILE%.
std::string redact_text(std::string_view text, const std::vector<KnownValue>& addresses,
                        const std::vector<KnownValue>& secrets);

// redact_text with one context's lists.
using TextFilter = std::function<std::string(std::string_view)>;
TextFilter text_filter(RedactionContext context);

// Both sets as lists (whole words off), then redact_text.
std::string redact_with_settings(std::string_view text, const std::set<std::string>& addresses,
                                 const std::set<std::string>& secrets);

// The document's secrets: secret-named scalars, node "user:password" and its base64,
// subscription URLs and their query values, and each of those percent-encoded (spaces as
// %20 and as +) and as a JSON string body.
std::set<std::string> collect_secret_values(const json::Value& settings);

// Non-empty texts, most characters first, equal counts in byte order; with `short_words`
// a text of at most 4 letters or digits matches only as a whole word.
std::vector<KnownValue> sorted_secret_values(const std::set<std::string>& values, bool short_words);

// "a.b.c.x" for an IPv4 address, the first four groups and "::x" for an IPv6 address,
// anything else unchanged.
std::string mask_ip_text(std::string_view text);

// The host of a URL as Python's urlsplit gives it (lower-cased, a zone after "%" as
// written); none when it has none.
std::optional<std::string> url_host(std::string_view url);

// The private-key block pattern, compiled once.
const text::Regex& private_key_pattern();

}  // namespace tarvel::diagnostics
