/*
 * Drains descriptor 0 into a string that is itself the read buffer: reads fill its spare capacity,
 * and a byte count tells data from filler until the final trim.
 */
#include "common/sys/standard_input.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tarvel::sys {

std::optional<std::size_t> standard_input_file_size() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::size_t>(st.st_size);
}

std::expected<std::string, IoError> read_standard_input() {
  constexpr std::size_t kBlock = 256 * 1024;
  std::string out;
  // One byte more than the file so that the read which sees its end needs no new block.
  if (auto size = standard_input_file_size(); size && *size > 0) out.reserve(*size + 1);
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow before the read, since a read of zero bytes returns 0 and would pass
    // for the end of input.
    if (used == out.capacity()) out.reserve(std::max(out.capacity() * 2, used + kBlock));
    out.resize(out.capacity());
    ssize_t n = ::read(STDIN_FILENO, out.data() + used, out.size() - used);
    // A signal arrived before any data; nothing was added, so the same read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      out.resize(used);
      return std::unexpected(IoError::os(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace tarvel::sys
