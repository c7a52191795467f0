// The report of the machine and the application that heads the diagnostics bundle, and
// Python's repr() of JSON values, which the bundle's messages quote.
#pragma once

#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/platform/registry_store.h"

namespace tarvel::diagnostics {

// Nine LF-ended lines: time, versions, runtime, system, rights, data folder, the per-user
// proxy values and the adapters that are up; the profile folder as %USERPROFILE%. Never fails.
std::string environment_text();

// The core's "v1.2.3..." word from its "-v" output, or empty; asked once per process.
std::string core_version_text();

// The per-user proxy values of the registry: ProxyEnable, ProxyServer and AutoConfigURL as
// far as they can be read, or {"error": text} when the key cannot be opened.
json::Value proxy_values(const platform::RegistryStore& registry);

std::string py_repr(const json::Value& value);
std::string py_repr_str(std::string_view text);

}  // namespace tarvel::diagnostics
