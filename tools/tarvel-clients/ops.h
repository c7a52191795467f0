// The op tables of tarvel-clients session, one per concern.
#pragma once

#include "tools/tool-session/session.h"

namespace tarvel::tools {

// The client table, discovery and the client check's verdict rules.
void add_client_check_ops(OpTable& ops);
// The scan and clean-up of what the Claude clients left behind.
void add_local_claude_ops(OpTable& ops);

}  // namespace tarvel::tools
