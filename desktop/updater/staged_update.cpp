#include "desktop/updater/staged_update.h"

namespace tarvel::updater {

std::optional<json::Value> read_staged_update() {
  // Staging and the signed release records do not exist yet, so nothing can verify:
  // no update counts as staged.
  return std::nullopt;
}

}  // namespace tarvel::updater
