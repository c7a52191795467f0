// The page's files as the build packs them into the executable: Brotli-compressed, with
// their size, SHA-256 and MIME type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvel::shell {

struct EmbeddedAsset {
  std::string_view path;  // relative to the page's root, "/" separated: "index.html", "assets/app.js"
  std::string_view mime_type;
  std::span<const std::uint8_t> compressed;
  std::size_t size;
  std::array<std::uint8_t, 32> sha256;
};

// Defined by the generated source that each program links (the real page, or a test page).
std::span<const EmbeddedAsset> embedded_page_assets();

}  // namespace tarvel::shell
