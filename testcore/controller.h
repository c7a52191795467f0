// The HTTP controller on the loopback address of external-controller, behind the bearer
// secret. One thread per client connection, within the core's bound.
#pragma once

#include <expected>
#include <string>

#include "testcore/core.h"
#include "testcore/http_request.h"

namespace tarvel::testcore {

// Binds the controller and starts serving; the error when the address cannot be bound.
std::expected<void, std::string> start_controller(Core& core);

// One request after the secret was checked; the resources each have a file of their own.
HttpResponse route_request(Core& core, const HttpRequest& request);
bool authorized(const Core& core, const HttpRequest& request);

HttpResponse handle_version(Core& core, const HttpRequest& request);
HttpResponse handle_proxies(Core& core, const HttpRequest& request);
HttpResponse handle_connections(Core& core, const HttpRequest& request);
HttpResponse handle_configs(Core& core, const HttpRequest& request);
HttpResponse handle_providers(Core& core, const HttpRequest& request);
HttpResponse handle_cache(Core& core, const HttpRequest& request);
HttpResponse handle_rules(Core& core, const HttpRequest& request);

}  // namespace tarvel::testcore
