// The system guard's policy: what the desktop sends and the service keeps in policy.json,
// its checks, and the guard core's whole configuration made from it and the live routes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coreconfig/rules.h"
#include "coreconfig/settings.h"
#include "service/error.h"
#include "service/json.h"
#include "service/worker.h"

namespace service {

struct policy {
  std::string Account;
  std::optional<std::vector<coreconfig::Binding>> Bindings;  // none: missing or null
  std::optional<std::vector<coreconfig::Rule>> Rules;
  std::vector<std::string> DisabledCategories;

  friend bool operator==(const policy&, const policy&);
};

// Strict: member names fold to the fields, an unknown member at any depth fails. JSON null
// gives no policy.
Result<std::optional<policy>> decodePolicy(const Value& spec);
// Only the text's first JSON value is read: bytes after it are never looked at.
Result<std::optional<policy>> decodePolicyText(std::string_view text);
// Compact, in field order; `disabled_categories` only when not empty.
Value policyJSON(const policy& p);

Result<void> validate(const policy& p);

struct guardConfiguration {
  tarvel::json::Object config;
  std::map<std::string, std::string> chains;  // guard proxy name to the session's target
};

// Pure: the configuration of the guard core for these live routes (no controller yet).
Result<guardConfiguration> guardConfig(const policy& p, const std::string& coreExecutable, const liveRoutes& live,
                                       const coreconfig::Catalog& catalog);

}  // namespace service
