#include "desktop/shell/windowed_start.h"

#include <cstdio>

namespace tarvel::shell {

// The window is not built yet; a start without a worker mode reports that and fails.
int windowed_start(const LaunchArgs&) {
  std::fputs("Tarvel 的主窗口尚未提供。\n", stderr);
  return 1;
}

}  // namespace tarvel::shell
