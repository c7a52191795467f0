/*
 * Judges from a node's name whether it is free, and lists the nodes that belong to one source. The
 * name is folded first and then searched for marker words. The source is either the empty string,
 * meaning nodes outside the subscriptions, or a value compared with subscription ids. A source
 * that is found but has no nodes left gives an empty object, not nullopt.
 */
#include "desktop/api/snapshot/free_nodes.h"

#include <string>
#include <vector>

#include "common/text/normalize.h"
#include "desktop/settings/full_lower.h"
#include "desktop/settings/subscriptions.h"

namespace tarvel::api {

namespace {

bool lower_ascii_letter(char c) { return c >= 'a' && c <= 'z'; }

// A rejected hit does not end the search: in "freedom free" the hit at 0 touches the d, but the
// one at 8 stands alone. Digits, underscores and non-ASCII bytes count as borders. The text must
// already be lower case.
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
  // NFKC turns full-width "Ｆｒｅｅ" into "Free", and lower-casing then makes it "free", the only form
  // has_free_word looks for.
  std::string folded = settings::full_lowercase(text::nfkc(name));
  if (folded.find("免费") != std::string::npos || folded.find("免費") != std::string::npos) return true;
  return has_free_word(folded);
}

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
    // A subscription without an id compares as null. The first match decides, even when its nodes
    // turn out to be unusable.
    if (!((id != nullptr ? *id : null) == source)) continue;
    const json::Value* nodes = subscription.get("nodes");
    if (nodes == nullptr || !nodes->is_object()) return std::nullopt;
    const json::Value* retained = subscription.get("retained_nodes");
    const json::Array* kept = retained != nullptr ? retained->if_array() : nullptr;
    json::Object out;
    for (const auto& member : nodes->as_object()) {
      bool is_retained = false;
      if (kept != nullptr) {
        // Retained entries are compared with the node name, not with the label.
        for (const auto& name : *kept) is_retained = is_retained || name == member.value;
      }
      if (!is_retained) out.push_back(member.key, member.value);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace tarvel::api
