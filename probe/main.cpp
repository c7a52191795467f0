// tarvel-probe: answers JSON commands on standard input with JSON events on standard output.
#include <iostream>

#include "common/sys/process.h"
#include "probe/loop.h"
#include "probe/signals.h"

int main() {
  probe::context signals;
  auto relay = probe::relaySignals(signals);
  // Test cores are started from this one long-lived thread, so they die with the probe.
  (void)tarvel::sys::start_spawner();
  auto in = probe::standardInput();
  probe::run(signals, *in, std::cout);
  relay->stop();
  return 0;
}
