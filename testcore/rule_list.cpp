// GET /rules: the rules in force, in Mihomo's shape.
#include "testcore/controller.h"
#include "testcore/rule.h"

namespace tarvel::testcore {

// Lists the configured rules in their order as JSON objects, taking type and payload from the same
// functions that name rules in connection records. The path is checked before the method, so a
// POST to a longer path gets 404, not 405.
HttpResponse handle_rules(Core& core, const HttpRequest& request) {
  if (request.segments.size() != 1) return message_response(404, "Resource not found");
  if (request.method != "GET") return message_response(405, "Method Not Allowed");
  auto rt = core.runtime();
  json::Array rules;
  for (const RuleSpec& rule : rt->config.rules) {
    rules.push_back(json::Object{{"type", rule_word(rule.type)},
                                 {"payload", rule.type == "MATCH" ? std::string() : rule_record_payload(rule.condition)},
                                 {"proxy", rule.target},
                                 {"size", json::Value::i64(-1)}});
  }
  return json_response(200, json::Object{{"rules", std::move(rules)}});
}

}  // namespace tarvel::testcore
