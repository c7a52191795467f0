// The mixed, socks and http listeners on loopback: one accepting thread each, and one
// thread per connection within the core's bound.
#pragma once

#include <memory>
#include <string>

#include "common/sys/socket.h"
#include "testcore/core.h"

namespace tarvel::testcore {

// Accepts until the socket is shut down.
void accept_loop(Core& core, const ListenerSpec& listener, std::shared_ptr<sys::Listener> socket);

// One accepted inbound connection, from the first byte to its end, under the configuration
// in force when it arrived.
void serve_inbound(Core& core, const ListenerSpec& listener, sys::Socket client);

}  // namespace tarvel::testcore
