/*
 * Decides from a label whether a node is free, and lists the nodes that belong to one source. The
 * label test folds the text first, so that its plain byte searches also find full-width and
 * upper-case spellings. The source listing is independent of it: it reads the settings and returns
 * a mapping to stored node keys, or nothing when the source cannot be resolved.
 */
#include "desktop/api/free_nodes.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "desktop/settings/full_lower.h"
#include "desktop/settings/subscriptions.h"

namespace tarvel::api {

namespace {

// NFKC of valid UTF-8 (stray bytes read as U+FFFD); the text unchanged should ICU fail.
std::string nfkc(std::string_view text) {
  // ICU calls do nothing when given a failed status, but each step is still checked, because its
  // output length is used to size or read the next buffer.
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) return std::string(text);
  // UTF-16 needs at most one unit per UTF-8 byte: three bytes give one unit and four bytes give
  // two. The extra unit leaves room for the terminator.
  std::vector<UChar> source(text.size() + 1);
  int32_t source_length = 0;
  u_strFromUTF8WithSub(source.data(), static_cast<int32_t>(source.size()), &source_length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Compatibility decomposition grows a text by at most 18 times per unit (U+FDFA).
  std::vector<UChar> normal(static_cast<std::size_t>(source_length) * 18 + 1);
  int32_t normal_length = unorm2_normalize(normalizer, source.data(), source_length, normal.data(),
                                           static_cast<int32_t>(normal.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units. Two units therefore get 2 * 3 + 1 = 7 bytes.
  std::string out(static_cast<std::size_t>(normal_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, normal.data(), normal_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Cuts the unused tail, which would otherwise stay in the label as NUL bytes.
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

bool lower_ascii_letter(char c) { return c >= 'a' && c <= 'z'; }

// Expects lower-cased text. Only a-z block a match, so digits, "_" and the bytes of Chinese
// characters are boundaries. In "freely free" the match at 0 fails on the "l" after it, and the
// one at 7 passes.
bool has_free_word(std::string_view text) {
  constexpr std::string_view word = "free";
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    bool before = at > 0 && lower_ascii_letter(text[at - 1]);
    std::size_t end = at + word.size();
    bool after = end < text.size() && lower_ascii_letter(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

bool is_free_node(std::string_view name) {
  std::string folded = settings::full_lowercase(nfkc(name));
  // Both spellings are needed, since neither NFKC nor lower-casing turns the traditional character
  // into the simplified one.
  if (folded.find("免费") != std::string::npos || folded.find("免費") != std::string::npos) return true;
  return has_free_word(folded);
}

// An empty string as source means the nodes that no subscription lists, each key mapped to itself.
// Any other source is compared with subscription ids, and the first match decides. An empty object
// means a known source without nodes; nullopt means an unknown source or settings of the wrong
// shape.
std::optional<json::Object> resolve_source_nodes(const json::Value& settings, const json::Value& source) {
  if (source.is_string() && source.as_string().empty()) {
    const json::Object* nodes = settings.get("nodes") != nullptr ? settings.get("nodes")->if_object() : nullptr;
    if (nodes == nullptr) return std::nullopt;
    auto listed = settings::subscription_node_names(settings);
    json::Object own;
    for (const auto& member : *nodes) {
      if (!listed.contains(member.key)) own.push_back(member.key, member.key);
    }
    return own;
  }
  const json::Value* list = settings.get("subscriptions");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  static const json::Value null;
  for (const auto& subscription : list->as_array()) {
    const json::Value* id = subscription.get("id");
    if (!((id != nullptr ? *id : null) == source)) continue;
    const json::Value* nodes = subscription.get("nodes");
    if (nodes == nullptr || !nodes->is_object()) return std::nullopt;
    const json::Value* retained = subscription.get("retained_nodes");
    const json::Array* kept = retained != nullptr ? retained->if_array() : nullptr;
    json::Object out;
    for (const auto& member : nodes->as_object()) {
      bool is_retained = false;
      if (kept != nullptr) {
        // Retained names are compared with the mapping's value, the stored node key, and not with
        // the name the subscription uses.
        for (const auto& name : *kept) is_retained = is_retained || name == member.value;
      }
      if (!is_retained) out.push_back(member.key, member.value);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace tarvel::api
