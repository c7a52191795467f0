// The probe's contexts are the shared cancellable contexts.
#pragma once

#include "common/sync/context.h"

namespace probe {

using context = tarvel::sync::Context;

}  // namespace probe
