// The release signature file beside an update image, as a user may have written it: it is
// refused with one of the check's texts or, signed by the key, admitted with claims that
// fit the image.
#include <cstdint>
#include <string>

#include "service/release.h"

namespace {

// A fixed valid key (the first test key of RFC 8032).
constexpr std::string_view kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto claims = service::checkReleaseSignature(bytes, kKey, "preview", "AMD64", "0.15.45");
  if (claims && (claims->Product != "Tarvel" || claims->Arch != "AMD64" || claims->DesktopSHA256.size() != 64)) {
    __builtin_trap();
  }
  return 0;
}
