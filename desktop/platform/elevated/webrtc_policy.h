// The helper's action webrtc-policy OP...: writes or takes back this program's WebRTC
// policy file of each browser, and removes the policy folders it created once they are
// empty. Each OP is set:I or remove:I (I 0 to 2) or rmdir:K (K 0 to 9), each at most once;
// a repair's set is never mixed with an undo's operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::platform::elevated {

bool accepts_webrtc_policy(const std::vector<std::string>& arguments);
// 0x40000000 plus bit i for a written file, bit 3+k for a created folder, 0x2000 when an
// operation failed.
std::uint32_t webrtc_policy(const std::vector<std::string>& arguments);

}  // namespace tarvel::platform::elevated
