// Sending the diagnostics bundle with the user's note to the support service, which
// answers with the reference code it files the bundle under.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/service_client/service_client.h"
#include "desktop/settings/app_error.h"

namespace tarvel::diagnostics {

// {"reference_code": ...}; the note at most 500 characters.
std::expected<json::Value, settings::AppError> send_diagnostics(const json::Value& settings, const std::string& note);

std::expected<service_client::ServiceResponse, settings::AppError> post_diagnostics(const std::string& url,
                                                                                   const json::Value& body);
std::expected<json::Value, settings::AppError> parse_diagnostics_reply(std::uint16_t status, const std::string& body);

// The first 32 hex digits of the SHA-256 of the machine's id; none when it cannot be read.
std::optional<std::string> machine_hwid();

}  // namespace tarvel::diagnostics
