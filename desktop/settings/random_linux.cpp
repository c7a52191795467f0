/*
 * Fills a buffer from Linux's getrandom, which may deliver less than asked, so it is called until
 * count bytes are there.
 */
#include <sys/random.h>

#include <cerrno>

#include "common/log/log.h"
#include "desktop/settings/random.h"

namespace tarvel::settings {

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = getrandom(out.data() + filled, count - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes count as failure too; otherwise the loop could spin without progress.
    if (n <= 0) tarvel::fatal("the system random number generator failed");
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace tarvel::settings
