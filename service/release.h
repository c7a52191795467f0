// In-app updates of the desktop: where an update image lies, and the release signature
// beside it that admits it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "service/error.h"

namespace service {

struct releaseClaims {
  std::string Product;
  std::string Platform;
  std::string Channel;
  std::string Arch;
  std::string Version;
  std::string DesktopSHA256;
};

// Channel ("commercial" or "preview") and architecture ("ARM64" or "AMD64") of an image path.
std::pair<std::string, std::string> releaseFolder(std::string_view path);

// `<localAppData>/Tarvel/updates/[commercial/][arm64/]releases/<64 lower-case hex>/Tarvel/Tarvel`.
bool releaseImage(std::string_view path, std::string_view localAppData);

// The signature file's bytes checked with the key, for the image's channel and architecture.
// `minVersion` is the oldest release admitted.
Result<releaseClaims> checkReleaseSignature(std::string_view bytes, std::string_view key, std::string_view channel,
                                            std::string_view arch, std::string_view minVersion);

}  // namespace service
