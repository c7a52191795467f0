#include <cstdint>
#include <string_view>

#include "desktop/settings/transfer_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = tarvel::settings::read_transfer_envelope(text);
  if (envelope) {
    // An accepted envelope, written compactly, must read back to the same values, and its
    // header must be the file's text before `data`.
    std::string file = tarvel::settings::transfer_file_text(*envelope);
    std::string header = tarvel::settings::transfer_header_text(*envelope);
    auto again = tarvel::settings::read_transfer_envelope(file);
    if (!again || again->iterations != envelope->iterations || again->salt != envelope->salt ||
        again->nonce != envelope->nonce || again->sealed != envelope->sealed ||
        file.compare(0, header.size() - 1, header, 0, header.size() - 1) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
