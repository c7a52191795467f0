// The service host: its state for the service manager, stop on SIGTERM or SIGINT, and the
// run body that prepares the data folder, keeps the guard and serves the pipe.
#pragma once

#include <string>

#include "common/sync/context.h"
#include "service/core.h"
#include "service/error.h"

namespace service {

class sessionSignal;

// `sessions`: made 0700 when missing; an existing one must be a real directory owned by
// root that group and others cannot write; others lose any access they had.
Result<void> privateRoot(const std::string& folder);

Result<void> runService(const tarvel::sync::Context& ctx, sessionSignal& signal, const resources& res,
                        const std::string& serviceFolder);

// Runs the service until it is told to stop; the process's exit code.
int Execute(const resources& res, const std::string& serviceFolder);

}  // namespace service
