#include "desktop/clients/local_claude_traces.h"
