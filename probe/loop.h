// The probe's body: the command loop over standard input and output.
#pragma once

#include <functional>
#include <ostream>

#include "coreconfig/rules.h"
#include "probe/configure.h"
#include "probe/context.h"
#include "probe/reader.h"

namespace probe {

struct runOptions {
  builder build = coreconfig::Build;
  std::function<coreconfig::Result<coreconfig::Catalog>()> loadCatalog = coreconfig::LoadCatalog;
};

// Reads commands until the input ends, `quit` arrives, the context ends or a read fails;
// then ends every task and core and returns.
void run(const context& signals, input& in, std::ostream& out, const runOptions& options = {});

}  // namespace probe
