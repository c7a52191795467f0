// What the desktop process sets for itself first, before it reads its arguments.
#pragma once

namespace tarvel::shell {

// The toolkit's module variables are cleared, so no library loads code this program never
// named: when one is set, the program starts itself again (`argv`) without them, since the
// TUN service reads the environment a process was started with, which unsetenv leaves as it
// was; a write to a standard stream whose reader has gone fails with an error instead of
// ending the process; and no other process of the user may attach to this one or copy
// its descriptors (its connection to the TUN service among them).
void prepare_process(char** argv);

}  // namespace tarvel::shell
