/*
 * Runs a named operation against the state object, so that helpers with typed C++ signatures can
 * be driven by a name and a JSON list. call_operation looks the name up in the table here first
 * and then in those of the other operation groups, and hands the state object and the arguments to
 * the first match. Handlers read arguments through call_arg or text_arg, so a list that is too
 * short reads as nulls and not out of bounds. A handler answers a JSON value or an AppError, and
 * error_reply gives such an error its JSON form.
 */
#include "tools/tarvel-api/operations.h"

#include <functional>
#include <map>

#include "desktop/api/state/build_stamp.h"
#include "desktop/api/snapshot/process_probe.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/settings/smart_routing.h"
#include "tools/tarvel-api/check_operations.h"
#include "tools/tarvel-api/chrome_region_operations.h"
#include "tools/tarvel-api/chrome_operations.h"
#include "tools/tarvel-api/client_check_operations.h"
#include "tools/tarvel-api/editing_operations.h"
#include "tools/tarvel-api/trace_operations.h"

namespace tarvel::tools {

using settings::AppError;

namespace {

using Result = std::expected<json::Value, AppError>;

// A string passes through unchanged and any other type becomes its display text. A missing
// argument arrives as null from call_arg and takes the display_text path too.
std::string text_arg(const json::Array& args, std::size_t i) {
  const json::Value& value = call_arg(args, i);
  return value.is_string() ? value.as_string() : api::display_text(value);
}

// The categories as the record writer gives them back.
json::Value categories_value(settings::Field<settings::List<settings::Category>> categories) {
  // The writer works on a whole record, so the field is put into an otherwise default one and only
  // its "categories" member is kept from the output. If the writer leaves that member out, the
  // answer is null.
  settings::SmartRouting smart;
  smart.categories = std::move(categories);
  json::Value written = settings::smart_routing_to_value(smart);
  // Points into `written`, so the value has to be copied out before this function returns.
  const json::Value* member = written.get("categories");
  return member != nullptr ? *member : json::Value();
}

// Copies what the pointers refer to, so the answer no longer depends on the list they point into.
// The pointers must not be null.
json::Value references(const std::vector<const json::Value*>& values) {
  json::Array list;
  for (const auto* value : values) list.push_back(*value);
  return list;
}

const std::map<std::string, Operation, std::less<>>& operations() {
  // Built on the first call and shared from then on. The transparent comparator std::less<> lets
  // call_operation search with a string_view without making a string first.
  static const std::map<std::string, Operation, std::less<>> table = {
      {"ui_build_stamp",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         auto stamp = api::ui_build_stamp(text_arg(args, 0));
         // The helper's own error is plain text here, so it is given an error kind before it
         // leaves the handler.
         if (!stamp) return std::unexpected(AppError::io(stamp.error()));
         return json::Value(*stamp);
       }},
      {"process_working_set",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         const json::Value& pid = call_arg(args, 0);
         // A pid that is missing, negative or given as text answers null, not an error.
         if (!pid.is_u64()) return json::Value();
         auto size = api.process_probe(static_cast<std::uint32_t>(pid.as_u64()));
         // Null also stands for a probe without an answer, so the caller can't tell that case from
         // an unusable pid.
         return size ? json::Value(*size) : json::Value();
       }},
      {"reset_route_health",
       [](api::DesktopApi& api, const json::Array&) -> Result {
         api.reset_route_health();
         // Operations that only change the state object answer null, which marks success, as
         // failures travel as AppError.
         return json::Value();
       }},
      {"notify_changed",
       [](api::DesktopApi& api, const json::Array&) -> Result {
         api.notify_changed();
         return json::Value();
       }},
      {"set_status_message",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         api.set_status_message(text_arg(args, 0));
         return json::Value();
       }},
      {"payload_text",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         return json::Value(api::payload_text(call_arg(args, 0), text_arg(args, 1)));
       }},
      {"display_text",
       [](api::DesktopApi&, const json::Array& args) -> Result { return json::Value(api::display_text(call_arg(args, 0))); }},
      {"find_route_using_group",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         const json::Value* route = api::find_route_using_group(call_arg(args, 0), text_arg(args, 1));
         // The route found is copied into the reply; no match answers null.
         return route != nullptr ? *route : json::Value();
       }},
      {"resource_group_name",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         return json::Value(api::resource_group_name(call_arg(args, 0), text_arg(args, 1)));
       }},
      {"list_without_text",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         const json::Array* list = call_arg(args, 0).if_array();
         // Anything but a list counts as an empty one, so the caller gets [] and no error.
         if (list == nullptr) return json::Value(json::Array{});
         return references(api::list_without_text(*list, text_arg(args, 1)));
       }},
      {"rederive_group_hops",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         // The helper edits in place while the arguments are const, so it works on a copy, and the
         // changed copy is the answer.
         json::Value document = call_arg(args, 0);
         api::rederive_group_hops(document);
         return document;
       }},
      {"rederive_hops_of_routes",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         // The document comes first and the routes second, and only the routes are changed and
         // returned. A second argument that is not a list comes back as it was.
         json::Value routes = call_arg(args, 1);
         if (routes.is_array()) api::rederive_hops_of_routes(call_arg(args, 0), routes.as_array());
         return routes;
       }},
      {"group_members",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         json::Array members;
         // Each member becomes a two-element list of name and node, with the node copied from
         // behind its pointer.
         for (const auto& [name, node] : api::group_members(&call_arg(args, 0), text_arg(args, 1))) {
           members.push_back(json::Array{json::Value(name), *node});
         }
         return json::Value(std::move(members));
       }},
      {"typed_text_list",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         std::vector<std::string> texts;
         if (const json::Array* list = call_arg(args, 0).if_array()) {
           // The same conversion as in text_arg, for each element: ["a", 5] passes on "a" and the
           // display text of 5.
           for (const auto& text : *list) texts.push_back(text.is_string() ? text.as_string() : api::display_text(text));
         }
         json::Array out;
         // get() is dereferenced without a check, which relies on the helper giving back typed
         // elements only.
         for (const auto& element : api::typed_text_list(std::move(texts))) out.emplace_back(*element.get());
         return json::Value(std::move(out));
       }},
      {"profiles_without_id",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         const json::Array* profiles = call_arg(args, 0).if_array();
         if (profiles == nullptr) return json::Value(json::Array{});
         return json::Value(api::profiles_without_id(*profiles, call_arg(args, 1)));
       }},
      {"reset_all_smart_routing_defaults",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         json::Value document = call_arg(args, 0);
         api::reset_all_smart_routing_defaults(document);
         return document;
       }},
      {"can_capture_apps",
       [](api::DesktopApi& api, const json::Array&) -> Result { return json::Value(api.can_capture_apps()); }},
      {"profile_switch_failed_error",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         // The error is the result being asked for, so this operation has no successful answer.
         // The argument becomes the text of the inner error that the helper takes.
         return std::unexpected(api::profile_switch_failed_error(AppError::refused(text_arg(args, 0))));
       }},
      {"invalid_category_error",
       [](api::DesktopApi&, const json::Array&) -> Result { return std::unexpected(api::invalid_category_error()); }},
      {"smart_routing_with_defaults",
       [](api::DesktopApi&, const json::Array& args) -> Result { return api::smart_routing_with_defaults(call_arg(args, 0)); }},
      {"read_categories_field",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         return categories_value(api::read_categories_field(call_arg(args, 0)));
       }},
      {"smart_routing_json",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         auto record = settings::smart_routing_from_value(call_arg(args, 0));
         // This test has to come before get() is dereferenced below, as only a typed field holds a
         // record.
         if (!record.is_typed()) return std::unexpected(AppError::refused("not a smart-routing record"));
         return api::smart_routing_json(*record.get());
       }},
      {"check_smart_rules",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         // Uses the configuration calls that the state object was built with, so the result
         // depends on how it was set up. A pass carries no value and answers null.
         auto checked = api::check_smart_rules(api.config_calls(), call_arg(args, 0));
         if (!checked) return std::unexpected(checked.error());
         return json::Value();
       }},
      {"generate_core_config",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         // The second argument is read by truthiness, not as a strict boolean. The helper's value
         // or error is returned as it comes.
         return api.generate_core_config(call_arg(args, 0), call_arg(args, 1).truthy());
       }},
  };
  return table;
}

}  // namespace

// Returns a reference, so the null must outlive the call, which is why it is static. With args
// ["a"], index 0 refers to the list's own element, valid as long as the list, and index 1 refers
// to the shared null.
const json::Value& call_arg(const json::Array& args, std::size_t i) {
  static const json::Value null;
  return i < args.size() ? args[i] : null;
}

// The code is derived from the error itself, so a caller can tell kinds of error apart without
// reading the message.
json::Value error_reply(const AppError& error) {
  return json::Object{{"ok", false}, {"error", error.message}, {"code", std::string(settings::error_code(error))}};
}

// The order of the lookups matters: the first table that has the name wins, so a name added to an
// earlier table hides the same name in a later one. A new group of operations needs a line of its
// own here to be reachable.
std::expected<json::Value, AppError> call_operation(api::DesktopApi& api, std::string_view name,
                                                    const json::Array& args) {
  if (auto found = operations().find(name); found != operations().end()) return found->second(api, args);
  if (auto found = editing_operations().find(name); found != editing_operations().end()) return found->second(api, args);
  if (auto found = trace_operations().find(name); found != trace_operations().end()) return found->second(api, args);
  if (auto found = check_operations().find(name); found != check_operations().end()) return found->second(api, args);
  if (auto found = chrome_region_operations().find(name); found != chrome_region_operations().end()) {
    return found->second(api, args);
  }
  if (auto found = chrome_operations().find(name); found != chrome_operations().end()) return found->second(api, args);
  if (auto found = client_check_operations().find(name); found != client_check_operations().end()) {
    return found->second(api, args);
  }
  // An unknown name is an error and not null, because null is a normal answer of many operations
  // and a misspelt name would pass for one.
  return std::unexpected(AppError::refused("unknown operation " + std::string(name)));
}

}  // namespace tarvel::tools
