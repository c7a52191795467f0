#include <cstdlib>

#include "common/sys/files.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/shell/data_folder.h"

namespace tarvel::shell {

void prepare_data_folder() {
  const std::filesystem::path folder = settings::data_dir();
  const char* named = std::getenv("TARVEL_HOME");
  (void)settings::create_private_folders(folder);
  if (named != nullptr && *named != '\0') return;
  // Our own folder only, and not through a link put in its place.
  (void)sys::close_own_folder(folder.string());
}

}  // namespace tarvel::shell
