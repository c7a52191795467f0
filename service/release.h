// In-app updates of the desktop: where an update image lies, and the release signature
// beside it that admits it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/client.h"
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

// The release-signing key: the build value; test builds may name another one as member
// `release_public_key` of the TARVEL_TEST_ENDPOINTS file.
std::string releasePublicKey();

// The local application data folder of a user: the home from the password database, then
// `.local/share`.
Result<std::string> localAppData(std::uint32_t uid);

// The image's final path when it really lies, without links in the release folders, where
// an update image of that folder lies; none otherwise.
std::optional<std::string> updateImage(const std::string& image, const std::string& localAppData);

// The update image the client runs, checked against its release signature: the file the
// client really runs (its executable as the kernel holds it) must be the image, unchanged
// since the client started, and its digest must be the signed one.
Result<void> signedRelease(const std::string& image, const peer& client, std::string_view key);

// At most `limit` bytes of a regular file; more is "文件过大".
Result<std::string> readSmall(const std::string& path, std::size_t limit);

}  // namespace service
