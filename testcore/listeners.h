// The mixed, socks and http listeners on loopback, one accepting thread each and one
// thread per connection within the core's bound.
#pragma once

#include <string>

#include "common/sys/socket.h"
#include "testcore/core.h"

namespace tarvel::testcore {

// Binds every listener of the configuration; one that cannot bind is logged and left out.
void start_listeners(Core& core);

// One accepted inbound connection, from the first byte to its end.
void serve_inbound(Core& core, const ListenerSpec& listener, sys::Socket client);

}  // namespace tarvel::testcore
