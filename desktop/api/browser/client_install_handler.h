// The client download's cancel, beside the action entry's method that installs.
#pragma once

#include "common/json/value.h"
#include "desktop/api/state/replies.h"

namespace tarvel::api {

class DesktopApi;

TaskResult cancel_client_download(DesktopApi& api);

}  // namespace tarvel::api
