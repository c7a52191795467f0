#include "desktop/platform/elevated/actions.h"

namespace tarvel::platform::elevated {

// Actions arrive with the features that need them.
std::span<const Action> actions() { return {}; }

}  // namespace tarvel::platform::elevated
