// Ops: none yet.
#include "tools/tarvel-clients/ops.h"

namespace tarvel::tools {

void add_local_claude_ops(OpTable&) {}

}  // namespace tarvel::tools
