#include "desktop/diagnostics/redaction.h"

#include <algorithm>
#include <vector>

#include "desktop/settings/secret_protection.h"

namespace tarvel::diagnostics {

namespace {

bool is_user_name_key(std::string_view key) { return key == "username" || key == "user" || key == "uuid"; }

void collect_texts(const json::Value& value, std::set<std::string>& out) {
  if (value.is_string()) {
    if (!value.as_string().empty()) out.insert(value.as_string());
  } else if (value.is_array()) {
    for (const auto& element : value.as_array()) collect_texts(element, out);
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) collect_texts(member.value, out);
  }
}

// Secret members anywhere inside a node, plus the values under secret names below them.
void collect_node(const json::Value& value, std::set<std::string>& out) {
  const json::Object* members = value.if_object();
  if (members == nullptr) {
    if (const json::Array* list = value.if_array()) {
      for (const auto& element : *list) collect_node(element, out);
    }
    return;
  }
  for (const auto& member : *members) {
    if (settings::is_secret_key(member.key) || is_user_name_key(member.key)) {
      collect_texts(member.value, out);
    } else {
      collect_node(member.value, out);
    }
  }
}

}  // namespace

std::set<std::string> collect_secret_values(const json::Value& settings) {
  std::set<std::string> secrets;
  if (const json::Value* nodes = settings.get("nodes"); nodes != nullptr && nodes->is_object()) {
    for (const auto& node : nodes->as_object()) collect_node(node.value, secrets);
  }
  if (const json::Value* subscriptions = settings.get("subscriptions"); subscriptions != nullptr &&
                                                                        subscriptions->is_array()) {
    for (const auto& subscription : subscriptions->as_array()) {
      if (const json::Value* url = subscription.get("url")) collect_texts(*url, secrets);
    }
  }
  return secrets;
}

std::string redact_with_settings(std::string_view text, const std::set<std::string>& secrets) {
  std::vector<const std::string*> ordered;
  for (const auto& secret : secrets) ordered.push_back(&secret);
  // Longest first, so a secret that contains another is hidden whole.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  std::string out(text);
  for (const std::string* secret : ordered) {
    std::size_t at = 0;
    while ((at = out.find(*secret, at)) != std::string::npos) {
      out.replace(at, secret->size(), kHidden);
      at += kHidden.size();
    }
  }
  return out;
}

}  // namespace tarvel::diagnostics
