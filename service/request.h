// One pipe request and its reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coreconfig/settings.h"
#include "service/error.h"
#include "service/json.h"

namespace service {

struct request {
  std::string Op;
  bool ProxyWorker = false;
  coreconfig::Settings Settings;
  std::optional<Value> Spec;  // none: the member was missing; null stands for no policy
  std::optional<tarvel::json::Object> Node;
  std::string Method;
  std::string Path;
  std::optional<std::string> Body;
  std::optional<std::string> ID;
  std::int64_t Offset = 0;
};

// A frame's body: one JSON value; null gives an empty request; a value of the wrong kind
// fails the whole request.
Result<request> decodeRequest(std::string_view text);

// {"value": ...} on success, {"error": "..."} on failure.
Value reply(const Result<Value>& result);

}  // namespace service
