#include "common/sys/port_draw.h"

namespace tarvel::sys {

std::expected<std::uint16_t, NetError> LoopbackPortDraw::next() {
  while (true) {
    auto listener = Listener::bind("127.0.0.1", 0, 1);
    if (!listener) return std::unexpected(listener.error());
    const std::uint16_t port = listener->port();
    // Held either way: a port of `besides` comes back no more than once.
    held_.push_back(std::move(*listener));
    if (!besides_.contains(port)) return port;
  }
}

}  // namespace tarvel::sys
