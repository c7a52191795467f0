#include "desktop/api/action_handlers.h"

namespace tarvel::api {

#define TARVEL_DEFINE_HANDLER(name, takes_payload)                                            \
  ActionHandlers::Result ActionHandlers::name(DesktopApi&, const json::Value&) {              \
    return std::unexpected(settings::AppError::refused("未知操作"));                            \
  }
TARVEL_ACTION_HANDLERS(TARVEL_DEFINE_HANDLER)
#undef TARVEL_DEFINE_HANDLER

}  // namespace tarvel::api
