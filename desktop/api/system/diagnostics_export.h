// The dialog lane's diagnostics export: the package written where the user chose.
#pragma once

#include "desktop/api/state/replies.h"

namespace tarvel::api {

class DesktopApi;

TaskResult export_diagnostics_task(DesktopApi& api);

}  // namespace tarvel::api
