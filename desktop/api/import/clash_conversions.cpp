/*
 * Small conversions between the values a Clash profile holds and the forms the settings and import
 * code take.
 */
#include "desktop/api/import/clash_conversions.h"

#include "common/text/py_str.h"

namespace tarvel::api {

// Works on the text of the path, so the file need not exist and links are not followed.
// "/a/b/../c" collects a and b, drops b, and gives "/a/c"; a ".." at the root is ignored.
std::filesystem::path absolute_normalized_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  std::filesystem::path result = absolute.root_path();
  std::vector<std::filesystem::path> parts;
  for (const auto& part : absolute.relative_path()) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (!part.empty()) parts.push_back(part);
  }
  for (const auto& part : parts) result /= part;
  return result;
}

std::vector<std::string> usage_member_texts(const json::Object& members) {
  // Each value as Python's str() writes it: lists and mappings as plain json.dumps text.
  std::vector<std::string> texts;
  for (const auto& [name, value] : members) {
    std::string text = name;
    text.append("=");
    text.append(text::py_str(value));
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string userinfo_text_from_extra(const json::Object& members) {
  std::string joined;
  for (const std::string& text : usage_member_texts(members)) {
    // Each text holds at least "=", so `joined` is empty just before the first one.
    if (!joined.empty()) joined.append(";");
    joined.append(text);
  }
  return joined;
}

// A value that cannot be read as usage is kept raw instead of being dropped.
settings::Field<settings::SubscriptionUsage> read_usage_field(const json::Value& value) {
  if (auto usage = settings::subscription_usage_from_value(value)) {
    return settings::Field<settings::SubscriptionUsage>::typed(std::move(*usage));
  }
  return settings::Field<settings::SubscriptionUsage>::raw(value);
}

// Takes over the record; the caller's object is left moved-from.
json::Value subscription_json(settings::Subscription&& subscription) {
  settings::Subscription owned = std::move(subscription);
  return settings::subscription_to_value(owned);
}

}  // namespace tarvel::api
