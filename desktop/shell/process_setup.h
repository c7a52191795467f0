// What the desktop process sets for itself first, before it reads its arguments.
#pragma once

namespace tarvel::shell {

// The toolkit's module variables are cleared, so no library loads code this program never
// named; a write to a standard stream whose reader has gone fails with an error instead of
// ending the process; and no other process of the user may attach to this one or copy
// its descriptors (its connection to the TUN service among them).
void prepare_process();

}  // namespace tarvel::shell
