/*
 * Generates, from the list of handler names, a refusing default for each handler not marked as
 * owned, and the set of names that are marked. Both use the same preprocessor test, so the two
 * cannot disagree.
 */
#include "desktop/api/state/action_handlers.h"

#include "desktop/api/state/owned_handlers.h"

namespace tarvel::api {

// Handlers whose owner defines them elsewhere are marked TARVEL_OWNED_<name> in
// owned_handlers.h; every other one refuses.
#define TARVEL_SECOND(a, b, ...) b
// An undefined mark stays one token, so the appended 0 is the second argument. A mark that expands
// to two arguments, the second being 1, puts 1 there instead.
#define TARVEL_SECOND_OF(...) TARVEL_SECOND(__VA_ARGS__, 0, ~)
#define TARVEL_IS_OWNED(name) TARVEL_SECOND_OF(TARVEL_OWNED_##name)
// The extra step lets TARVEL_IS_OWNED expand to 0 or 1 before ## joins the tokens.
#define TARVEL_CAT(a, b) TARVEL_CAT_(a, b)
#define TARVEL_CAT_(a, b) a##b
#define TARVEL_DEFAULT_0(name)                                                              \
  ActionHandlers::Result ActionHandlers::name(DesktopApi&, const json::Value&) {            \
    return std::unexpected(settings::AppError::refused("未知操作"));                          \
  }
#define TARVEL_DEFAULT_1(name)
#define TARVEL_DEFINE_HANDLER(name, takes_payload) TARVEL_CAT(TARVEL_DEFAULT_, TARVEL_IS_OWNED(name))(name)
TARVEL_ACTION_HANDLERS(TARVEL_DEFINE_HANDLER)
#undef TARVEL_DEFINE_HANDLER

const std::set<std::string, std::less<>>& owned_handler_names() {
#define TARVEL_OWNED_NAME(name, takes_payload) TARVEL_CAT(TARVEL_NAME_IF_, TARVEL_IS_OWNED(name))(name)
#define TARVEL_NAME_IF_0(name)
#define TARVEL_NAME_IF_1(name) #name,
  // start_node_tests has its own signature and is not in the list, so it is tested separately.
  static const std::set<std::string, std::less<>> names{
      TARVEL_ACTION_HANDLERS(TARVEL_OWNED_NAME) TARVEL_CAT(TARVEL_NAME_IF_, TARVEL_IS_OWNED(start_node_tests))(start_node_tests)};
#undef TARVEL_OWNED_NAME
  return names;
}

}  // namespace tarvel::api
