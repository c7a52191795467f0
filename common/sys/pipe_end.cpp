// The loops over a pipe end's one read and one write, the same on every system.
#include <string>
#include <string_view>

#include "common/sys/process.h"

namespace tarvel::sys {

std::expected<void, IoError> PipeEnd::write_all(std::string_view data) {
  while (!data.empty()) {
    auto n = write(data.data(), data.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::with_message(IoErrorKind::Other, "failed to write whole buffer"));
    data.remove_prefix(*n);
  }
  return {};
}

std::expected<void, IoError> PipeEnd::read_to_end(std::string& out) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    std::size_t old_size = out.size();
    out.resize(old_size + kChunk);
    auto n = read(out.data() + old_size, kChunk);
    out.resize(old_size + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
}

}  // namespace tarvel::sys
