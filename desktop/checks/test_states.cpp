/*
 * Builds the starting documents of the node-test and exit-stability states: nothing active, no
 * results, and the member names already in place before a first job.
 */
#include "desktop/checks/test_states.h"

namespace tarvel::checks {

json::Value initial_node_tests_document() {
  return json::Object{{"active", false},   {"id", ""},        {"names", json::Array{}},
                      {"results", json::Object{}}, {"done", 0}, {"total", 0},
                      {"elapsed_ms", 0},   {"cancelled", false}, {"error", ""}};
}

json::Value initial_exit_stability_document() {
  return json::Object{{"source", nullptr}, {"active", false}, {"results", json::Object{}}};
}

}  // namespace tarvel::checks
