#include "desktop/diagnostics/redaction.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/text/base64.h"
#include "common/text/ip_address.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "common/text/url_quote.h"
#include "desktop/settings/profile_path.h"
#include "desktop/settings/secret_protection.h"

namespace tarvel::diagnostics {

namespace {

// The twelve secret member names and seven more that only the key=value rule knows.
constexpr std::string_view kSecretKeyNames[] = {
    "password", "username", "uuid", "private-key", "pre-shared-key", "psk", "auth", "auth-str", "obfs-password",
    "token", "short-id", "x-tarvel-resolvers", "access_token", "refresh_token", "api_key", "api-key", "secret",
    "passwd", "credential"};

std::string escape_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-/#&~ ").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Longest first, equal lengths in byte order, repeats dropped, each escaped.
std::string key_names_alternation() {
  std::vector<std::string_view> names(std::begin(kSecretKeyNames), std::end(kSecretKeyNames));
  std::sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out.push_back('|');
    out += escape_pattern(name);
  }
  return out;
}

struct Patterns {
  text::Regex private_key = text::Regex::must(
      R"((?s)-----BEGIN [^-]*PRIVATE KEY-----.*?-----END [^-]*PRIVATE KEY-----)");
  text::Regex authorization = text::Regex::must(R"((?im)\b(?:proxy-)?authorization\s*[:=][^\r\n]*)");
  text::Regex url = text::Regex::must(R"((?i)\b(?:http|https|socks5|socks5h)://[^\s<>"']+)");
  text::Regex key_value = text::Regex::must(
      fmt::format(R"((?i)(["']?(?:{})["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}}]+))", key_names_alternation()));
  text::Regex jwt = text::Regex::must(R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)");
};

// Compiled once at first use; a pattern that does not compile stops the program there.
const Patterns& patterns() {
  static const Patterns* p = new Patterns;
  return *p;
}

template <typename Replace>
std::string replace_matches(const text::Regex& pattern, std::string_view text, Replace&& replace) {
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::optional<text::RegexMatch> match = pattern.search(text, at);
    if (!match) break;
    auto whole = *match->groups[0];
    out.append(text.substr(copied, whole.begin - copied));
    out += replace(*match);
    copied = whole.end;
    at = whole.end > whole.begin ? whole.end : whole.end + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

bool is_word_character(char32_t c) {
  return text::is_alphanumeric(c) || c == '_' || c == '-' || c == '.' || c == ':';
}

// The code point that ends just before `at`.
char32_t previous_code_point(std::string_view text, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  text::CodePoint c = text::decode_utf8(text, start);
  return start + c.length == at ? c.value : text::decode_utf8(text, at - 1).value;
}

bool whole_word_at(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin > 0 && is_word_character(previous_code_point(text, begin))) return false;
  if (end < text.size() && is_word_character(text::decode_utf8(text, end).value)) return false;
  return true;
}

// At each character, the first entry that starts there (and keeps the word rule) is replaced.
template <typename Replacement>
std::string replace_known(std::string_view text, const std::vector<KnownValue>& values, Replacement&& replacement) {
  if (values.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const KnownValue* found = nullptr;
    for (const KnownValue& value : values) {
      if (value.text.empty() || text.substr(at, value.text.size()) != value.text) continue;
      if (value.whole_word && !whole_word_at(text, at, at + value.text.size())) continue;
      found = &value;
      break;
    }
    if (found != nullptr) {
      out += replacement(*found);
      at += found->text.size();
    } else {
      std::size_t length = text::decode_utf8(text, at).length;
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

// "+" as a space and "%XX" as its byte; other "%" kept; invalid UTF-8 as U+FFFD.
std::string decode_query_value(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return text::utf8_lossy(bytes);
}

}  // namespace

const text::Regex& private_key_pattern() { return patterns().private_key; }

std::optional<std::string> url_host(std::string_view url) {
  std::string text;
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  for (char c : url.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') text.push_back(c);
  }
  std::string_view rest = text;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!rest.empty() && is_letter(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() && (is_letter(rest[i]) || (rest[i] >= '0' && rest[i] <= '9') || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') rest.remove_prefix(i + 1);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  std::string_view host;
  if (netloc.starts_with("[")) {
    std::size_t close = netloc.find(']');
    host = netloc.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (netloc.find(']') != std::string_view::npos) {
    return std::nullopt;
  } else {
    host = netloc.substr(0, netloc.find(':'));
  }
  if (host.empty()) return std::nullopt;
  // A zone after "%" keeps its letter case, as Python's hostname keeps it.
  std::size_t percent = host.find('%');
  std::string out = text::to_lower(host.substr(0, percent));
  if (percent != std::string_view::npos) out.append(host.substr(percent));
  return out;
}

std::string mask_ip_text(std::string_view text) {
  std::optional<text::IpAddress> address = text::parse_ip_address(text);
  if (!address) return std::string(text);
  const auto& b = address->bytes;
  if (!address->v6) return fmt::format("{}.{}.{}.x", b[0], b[1], b[2]);
  return fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}::x", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                     b[7]);
}

std::string redact_text(std::string_view input, const std::vector<KnownValue>& addresses,
                        const std::vector<KnownValue>& secrets) {
  const Patterns& p = patterns();
  std::string text = replace_known(input, secrets, [](const KnownValue&) { return std::string(kHidden); });
  text = replace_matches(p.private_key, text, [](const text::RegexMatch&) { return std::string(kHiddenPrivateKey); });
  text = replace_matches(p.authorization, text,
                         [](const text::RegexMatch&) { return fmt::format("Authorization: {}", kHidden); });
  text = replace_matches(p.url, text, [](const text::RegexMatch& match) {
    // Every match goes, whatever its host text: punctuation right after a host ("，", "、")
    // is still part of the match, and the user and password before it must not survive.
    return fmt::format("https://{}/{}", url_host(*match.group(0)).value_or("?"), kHidden);
  });
  text = replace_matches(p.key_value, text, [](const text::RegexMatch& match) {
    return fmt::format("{}{}", match.group(1).value_or(""), kHidden);
  });
  text = replace_matches(p.jwt, text, [](const text::RegexMatch&) { return std::string(kHidden); });
  text = replace_known(text, addresses, [](const KnownValue& value) { return mask_ip_text(value.text); });
  return settings::escape_profile_path(text);
}

TextFilter text_filter(RedactionContext context) {
  return [context = std::move(context)](std::string_view text) {
    return redact_text(text, context.addresses, context.secrets);
  };
}

std::string redact_with_settings(std::string_view text, const std::set<std::string>& addresses,
                                 const std::set<std::string>& secrets) {
  return redact_text(text, sorted_secret_values(addresses, false), sorted_secret_values(secrets, false));
}

std::vector<KnownValue> sorted_secret_values(const std::set<std::string>& values, bool short_words) {
  struct Counted {
    std::size_t characters;
    const std::string* text;
  };
  std::vector<Counted> counted;
  for (const std::string& value : values) {
    if (!value.empty()) counted.push_back({text::code_point_count(value), &value});
  }
  std::sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) {
    return a.characters != b.characters ? a.characters > b.characters : *a.text < *b.text;
  });
  std::vector<KnownValue> out;
  for (const Counted& c : counted) {
    bool whole_word = false;
    if (short_words && c.characters <= 4) {
      whole_word = true;
      for (std::size_t at = 0; at < c.text->size();) {
        text::CodePoint cp = text::decode_utf8(*c.text, at);
        if (!text::is_alphanumeric(cp.value)) whole_word = false;
        at += cp.length;
      }
    }
    out.push_back(KnownValue{*c.text, whole_word});
  }
  return out;
}

std::set<std::string> collect_secret_values(const json::Value& settings) {
  std::set<std::string> values;
  (void)settings::map_json_values(settings, std::nullopt,
                                  [&](std::optional<std::string_view> name,
                                      const json::Value& value) -> std::expected<json::Value, settings::AppError> {
                                    if (settings::is_secret_key(name) && !value.is_null()) {
                                      std::string text = text::py_str(value);
                                      if (!text.empty()) values.insert(std::move(text));
                                    }
                                    return value;
                                  });
  if (const json::Value* nodes = settings.get("nodes"); nodes != nullptr && nodes->is_object()) {
    for (const auto& node : nodes->as_object()) {
      const json::Value* user = node.value.get("username");
      const json::Value* password = node.value.get("password");
      if (user == nullptr || password == nullptr || !user->truthy() || !password->truthy()) continue;
      std::string pair = fmt::format("{}:{}", text::py_str(*user), text::py_str(*password));
      values.insert(text::base64_encode(std::string_view(pair)));
      values.insert(std::move(pair));
    }
  }
  if (const json::Value* subscriptions = settings.get("subscriptions");
      subscriptions != nullptr && subscriptions->is_array()) {
    for (const json::Value& subscription : subscriptions->as_array()) {
      const json::Value* url = subscription.get("url");
      if (url == nullptr || !url->is_string() || url->as_string().empty()) continue;
      std::string_view text = url->as_string();
      values.insert(std::string(text));
      std::string_view before_fragment = text.substr(0, text.find('#'));
      std::size_t question = before_fragment.find('?');
      if (question == std::string_view::npos) continue;
      std::string_view query = before_fragment.substr(question + 1);
      while (true) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
          std::string decoded = decode_query_value(piece.substr(eq + 1));
          if (!decoded.empty()) values.insert(std::move(decoded));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
  }
  std::set<std::string> encoded;
  for (const std::string& value : values) {
    encoded.insert(text::url_quote(value, false));
    encoded.insert(text::url_quote(value, true));
    std::string quoted;
    json::py_json_string(quoted, value, false);
    encoded.insert(quoted.substr(1, quoted.size() - 2));
  }
  values.merge(encoded);
  return values;
}

}  // namespace tarvel::diagnostics
