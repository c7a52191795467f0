/*
 * Resolves an action name to the free function that carries it out, and generates the
 * ActionHandlers members listed by TARVEL_ACTION_HANDLERS on top of that lookup.
 */
#include "desktop/api/action_handlers.h"

#include <map>

#include "desktop/api/binding_editing.h"
#include "desktop/api/group_editing.h"
#include "desktop/api/node_editing.h"
#include "desktop/api/route_editing.h"

namespace tarvel::api {

BuiltHandler built_handler(std::string_view name) {
  // The map is built on the first call and kept; its keys view string literals, so they stay valid
  // for the whole run.
  static const std::map<std::string_view, BuiltHandler, std::less<>> built = {
      {"save_node", &save_node},
      {"delete_nodes", &delete_nodes},
      {"save_route", &save_route},
      {"delete_route", &delete_route},
      {"save_binding", &save_binding},
      {"verify_binding", &verify_binding},
      {"save_resource_group", &save_resource_group},
      {"set_node_role", &set_node_role},
      {"set_node_group", &set_node_group},
  };
  auto found = built.find(name);
  return found != built.end() ? found->second : nullptr;
}

// The stringized member name is the lookup key, so it must match a table key letter for letter. A
// listed name without a table entry still gets a member, which refuses.
#define TARVEL_DEFINE_HANDLER(name, takes_payload)                                             \
  ActionHandlers::Result ActionHandlers::name(DesktopApi& api, const json::Value& payload) {   \
    if (BuiltHandler body = built_handler(#name)) return body(api, payload);                    \
    return std::unexpected(settings::AppError::refused("未知操作"));                             \
  }
TARVEL_ACTION_HANDLERS(TARVEL_DEFINE_HANDLER)
#undef TARVEL_DEFINE_HANDLER

}  // namespace tarvel::api
