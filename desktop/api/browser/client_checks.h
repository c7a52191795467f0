// The AI client check over the running application: the check-and-launch task, the
// all-checks task's client runs and the inline route checks they judge.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "common/json/value.h"
#include "desktop/clients/check_route.h"
#include "desktop/clients/client_check.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;
struct DesktopApiEnvironment;

// The client check's view of the state object.
std::unique_ptr<clients::ClientCheckHost> client_check_host(DesktopApi& api);

// The route's whole check set for a client check: {"via", "generation", ...}.
std::expected<json::Value, settings::AppError> run_inline_route_checks(DesktopApi& api, const json::Value& payload,
                                                                       const clients::CheckTarget& route,
                                                                       std::uint64_t generation, bool all_checks);

// Fills the slots the client check serves: the desktop discovery, the inline route checks
// and the client check that the all-checks task runs with its prepared context.
void install_client_check_slots(DesktopApiEnvironment& environment);

}  // namespace tarvel::api
