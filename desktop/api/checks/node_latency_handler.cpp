/*
 * Hands a latency test to the api's worker with a callback that holds the api only weakly, so a
 * test that outlasts the api neither keeps it alive nor notifies it.
 */
#include <memory>

#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/checks/node_latency_tests.h"

namespace tarvel::api {

ActionHandlers::Result ActionHandlers::start_node_tests(DesktopApi& api, const json::Value& nodes,
                                                        const json::Value& names) {
  static const json::Object none;
  std::weak_ptr<DesktopApi> weak = api.weak_from_this();
  return checks::start_node_tests(api.latency_worker, nodes.is_object() ? nodes.as_object() : none, names, [weak] {
    if (auto strong = weak.lock()) strong->notify_changed();
  });
}

}  // namespace tarvel::api
