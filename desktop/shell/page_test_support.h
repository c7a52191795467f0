// Table entries made in a test from plain bytes, packed as the build packs them.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/crypto/digest.h"
#include "desktop/shell/asset_table.h"
#include "desktop/shell/mime_type.h"

namespace tarvel::shell::testing {

class TestEntries {
 public:
  // The entry for `bytes`; its fields can be spoiled afterwards.
  EmbeddedAsset& add(std::string path, std::string bytes) {
    paths_.push_back(std::move(path));
    auto& packed = packed_.emplace_back(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
    std::size_t size = packed.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, packed.data());
    packed.resize(size);
    return entries_.emplace_back(EmbeddedAsset{paths_.back(), mime_type_for_path(paths_.back()), packed,
                                               bytes.size(), crypto::sha256(bytes)});
  }
  std::vector<std::uint8_t>& packed(std::size_t i) { return packed_[i]; }
  std::span<const EmbeddedAsset> entries() {
    view_.assign(entries_.begin(), entries_.end());
    return view_;
  }

 private:
  std::deque<std::string> paths_;
  std::deque<std::vector<std::uint8_t>> packed_;
  std::deque<EmbeddedAsset> entries_;
  std::vector<EmbeddedAsset> view_;
};

}  // namespace tarvel::shell::testing
