// The machine's own browser, updater and platform calls behind the state's system calls.
#pragma once

#include <memory>

#include "desktop/api/state/system_calls.h"

namespace tarvel::api {

std::shared_ptr<SystemCalls> machine_system_calls();

}  // namespace tarvel::api
