#include "desktop/browser/webrtc_policy.h"

#include <string>

namespace tarvel::browser {

// The policy values are not written on this platform yet.
std::expected<json::Value, settings::AppError> apply_webrtc_policy(bool) {
  return std::unexpected(settings::AppError::refused(std::string(kWebrtcPolicyUnavailable)));
}

}  // namespace tarvel::browser
