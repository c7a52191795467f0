// The files a service release is made of, named from the service's folder, in the order of
// their digests: the program itself, then the files beside it. The desktop checks them,
// the elevated helper carries them beside the installer it runs, and the installer installs them.
#pragma once

#include <array>
#include <string_view>

namespace tarvel::platform {

inline constexpr std::string_view kServiceProgramName = "TarvelTunService";
inline constexpr std::array<std::string_view, 4> kServiceDataFiles = {"core/mihomo", "assets/geosite-cn.mrs",
                                                                      "assets/geoip-cn.mrs", "assets/geosite-google.mrs"};

}  // namespace tarvel::platform
