/*
 * Pairs each action name with its argument check and its run function; the helper calls the check
 * first, and the run functions rely on that.
 */
#include "desktop/platform/elevated/actions.h"

#include "desktop/platform/elevated/install_service.h"
#include "desktop/platform/elevated/start_service.h"
#include "desktop/platform/elevated/webrtc_policy.h"

namespace tarvel::platform::elevated {

std::span<const Action> actions() {
  // Static storage keeps the returned span valid after the call.
  static const Action table[] = {
      {"install-service", &accepts_install_service, &install_service},
      {"start-service", &accepts_start_service, &start_service},
      {"webrtc-policy", &accepts_webrtc_policy, &webrtc_policy},
  };
  return table;
}

}  // namespace tarvel::platform::elevated
