/*
 * Builds the table that turns an operation name and a JSON argument array into a call on the
 * editing functions of the api namespace. Each entry unpacks its arguments by position, calls one
 * function and wraps the outcome as a JSON value or an AppError. The entries keep no state of
 * their own, and only check_exit_not_excluded uses the DesktopApi it is handed.
 */
#include "tools/tarvel-api/editing_operations.h"

#include "desktop/api/editing/binding_editing.h"
#include "desktop/api/snapshot/free_nodes.h"
#include "desktop/api/editing/node_editing.h"
#include "tools/tarvel-api/operations.h"

namespace tarvel::tools {

namespace {

using settings::AppError;
using Result = std::expected<json::Value, AppError>;

// A value that isn't a string becomes an empty string, so a wrongly typed argument reaches the
// operation as empty text instead of stopping here.
std::string text_of(const json::Value& value) { return value.is_string() ? value.as_string() : std::string(); }

}  // namespace

const std::map<std::string, Operation, std::less<>>& editing_operations() {
  // Built on the first call and kept until the program exits, so callers may hold the returned
  // reference. The transparent std::less<> permits lookup by string_view without building a
  // std::string.
  static const std::map<std::string, Operation, std::less<>> table = {
      {"validate_node",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         const json::Value& stored = call_arg(args, 1);
         // A JSON null in second place is passed as a null pointer, unlike in node_group_id below,
         // where a null that is present still gets an address.
         return api::validate_node(call_arg(args, 0), stored.is_null() ? nullptr : &stored);
       }},
      {"is_free_node",
       [](api::DesktopApi&, const json::Array& args) -> Result { return json::Value(api::is_free_node(text_of(call_arg(args, 0)))); }},
      {"resolve_source_nodes",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         auto nodes = api::resolve_source_nodes(call_arg(args, 0), call_arg(args, 1));
         // No result is a plain JSON reply here, not an AppError.
         return nodes ? json::Value(std::move(*nodes)) : json::Value();
       }},
      {"same_node_config",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         return json::Value(api::same_node_config(call_arg(args, 0), call_arg(args, 1)));
       }},
      {"route_uses_node",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         return json::Value(api::route_uses_node(call_arg(args, 0), call_arg(args, 1)));
       }},
      {"find_resource_group",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         auto role = api::find_resource_group(call_arg(args, 0), text_of(call_arg(args, 1)), text_of(call_arg(args, 2)));
         if (!role) return std::unexpected(role.error());
         return json::Value(*role);
       }},
      {"node_group_id",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         // A missing payload member is passed as an absent second argument.
         auto id = api::node_group_id(args.size() > 1 ? &args[1] : nullptr, call_arg(args, 0));
         // The arguments are swapped on the way in: args[1] is the first parameter. With one
         // argument the pointer is null; with [x, null] it points to a null value.
         return id ? *id : json::Value();
       }},
      {"check_exit_not_excluded",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         auto checked = api::check_exit_not_excluded(api, text_of(call_arg(args, 0)), call_arg(args, 1));
         // Success carries no data, so the reply is an empty value and only the error tells the
         // outcomes apart.
         if (!checked) return std::unexpected(checked.error());
         return json::Value();
       }},
      {"binding_kind",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         return json::Value(std::string(api::binding_kind(text_of(call_arg(args, 0)))));
       }},
      {"remaining_bindings",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         return json::Value(api::remaining_bindings(call_arg(args, 0), call_arg(args, 1)));
       }},
  };
  return table;
}

}  // namespace tarvel::tools
