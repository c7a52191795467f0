#include "common/log/log.h"
#include "desktop/diagnostics/crash_detect.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::diagnostics {

bool detect_previous_crash(const PreviousRun&, std::int64_t) {
  settings::record_exception("desktop", "unclean_exit");
  log::warning("tarvel_lib::shell", "上次 Tarvel 异常退出：原因未知");
  return false;
}

}  // namespace tarvel::diagnostics
