// The node and chain tests the node form and the chain editor ask for. Each runs a
// temporary core for the test and answers the result object the page draws.
#pragma once

#include <expected>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

class NodeChecks {
 public:
  virtual ~NodeChecks() = default;
  // A result with `connection`, `exit` and further members; `upstream` null for a direct test.
  virtual std::expected<json::Value, settings::AppError> test_node(const json::Value& node, const json::Value& upstream,
                                                                   const std::string& expected) = 0;
  // A result with `hops`, one result per hop; refuses a bad chain.
  virtual std::expected<json::Value, settings::AppError> test_chain(const json::Value& nodes, const json::Value& chain,
                                                                    const std::string& expected) = 0;
};

}  // namespace tarvel::checks
