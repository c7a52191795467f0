// Smart routing: the rules, their categories and the switch over them. Rules keep the
// member order they were read in; the other two records write a fixed order.
#pragma once

#include <string>

#include "common/json/value.h"
#include "desktop/settings/field.h"
#include "desktop/settings/routes.h"

namespace tarvel::settings {

struct RuleFields {
  Field<std::string> kind;
  Field<std::string> value;
  Field<std::string> target;
  Field<std::string> category;
  json::Object extra;
  MemberOrder member_order;
};

template <>
struct RecordTraits<RuleFields> {
  static constexpr std::string_view expected = "struct RuleFields";
  static constexpr RecordKind kind = RecordKind::ordered;
  static constexpr auto members = std::tuple{
      member("kind", &RuleFields::kind),
      member("value", &RuleFields::value),
      member("target", &RuleFields::target),
      member("category", &RuleFields::category),
  };
};

struct Category {
  Field<std::string> id;
  Field<std::string> name;
  Field<bool> enabled;
  json::Object extra;
};

template <>
struct RecordTraits<Category> {
  static constexpr std::string_view expected = "struct Category";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("id", &Category::id),
      member("name", &Category::name),
      member("enabled", &Category::enabled),
  };
};

struct SmartRouting {
  Field<bool> enabled;
  Field<Port> port;
  Field<std::string> default_target;
  Field<bool> fallback_configured;
  Field<std::string> ordinary_node;
  Field<List<RuleFields>> rules;
  Field<List<Category>> categories;
  json::Object extra;
};

template <>
struct RecordTraits<SmartRouting> {
  static constexpr std::string_view expected = "struct SmartRouting";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("enabled", &SmartRouting::enabled),
      member("port", &SmartRouting::port),
      member("default", &SmartRouting::default_target),
      member("fallback_configured", &SmartRouting::fallback_configured),
      member("ordinary_node", &SmartRouting::ordinary_node),
      member("rules", &SmartRouting::rules),
      member("categories", &SmartRouting::categories),
  };
};

// A `smart_routing` member: typed when an object the record accepts, else raw.
Field<SmartRouting> smart_routing_from_value(const json::Value& v, const Duplicates* dups = nullptr);
Field<List<RuleFields>> rule_list_from_value(const json::Value& v, const Duplicates* dups = nullptr);
Field<List<Category>> category_list_from_value(const json::Value& v, const Duplicates* dups = nullptr);

json::Value smart_routing_to_value(const SmartRouting& smart);
// The plain form of one rule; the smart-routing writer then restores its member order.
json::Value rule_to_value(const RuleFields& rule);

}  // namespace tarvel::settings
