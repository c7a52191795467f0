// One admitted connection: its run folder, its session worker and the request loop.
#pragma once

#include <functional>
#include <mutex>

#include "service/error.h"
#include "service/json.h"
#include "service/request.h"
#include "service/worker.h"

namespace service {

class guard;
class pipeIO;

// Reads requests one by one and answers each with one reply until the client goes, the
// alive check fails or a core-port error has been answered; then stops the session core
// and removes the run folder.
void serve(guard& g, pipeIO& io, const std::function<bool()>& alive);

// `hello` and `service_policy`, then every other op.
Result<Value> dispatch(guard& g, worker& w, const request& r);
Result<Value> dispatchAuthorized(guard& g, worker& w, const request& r);

}  // namespace service
