// Until the Chrome integration exists on this platform, its modes refuse with one text.
#pragma once

#include <string_view>

namespace tarvel::browser {

inline constexpr std::string_view kChromeIconUnavailable = "此平台暂不支持 Chrome 图标功能。";

}  // namespace tarvel::browser
