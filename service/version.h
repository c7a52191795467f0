// The service's identity as peers see it.
#pragma once

#include <string_view>

#include "tarvel/build_values.h"

namespace service {

inline constexpr std::string_view kServiceName = "TarvelTunService";
inline constexpr std::string_view kServiceVersion = tarvel::build_values::version;
inline constexpr int kProtocol = 2;

}  // namespace service
