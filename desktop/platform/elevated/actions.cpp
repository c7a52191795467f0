#include "desktop/platform/elevated/actions.h"

#include "desktop/platform/elevated/install_service.h"

namespace tarvel::platform::elevated {

std::span<const Action> actions() {
  static const Action table[] = {
      {"install-service", &accepts_install_service, &install_service},
  };
  return table;
}

}  // namespace tarvel::platform::elevated
