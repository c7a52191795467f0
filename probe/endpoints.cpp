#include "probe/endpoints.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/json/reader.h"
#include "tarvel/build_values.h"

namespace probe {

namespace {

struct endpoints {
  std::string delayTarget = tarvel::build_values::delay_target;
  std::vector<std::string> echoHosts{std::begin(tarvel::build_values::ip_echo_hosts),
                                     std::end(tarvel::build_values::ip_echo_hosts)};
  std::string trustFile;
};

#ifdef TARVEL_TEST_HOOKS
// The file named by TARVEL_TEST_ENDPOINTS: {"delay_target": url, "ip_echo_hosts": [host, ...],
// "tls_ca_file": path}; members that are missing keep the built-in values.
void overrideFromTestFile(endpoints& e) {
  const char* path = std::getenv("TARVEL_TEST_ENDPOINTS");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = tarvel::json::parse_json_text(text.str());
  if (!parsed || !parsed->is_object()) return;
  if (const auto* v = parsed->get("delay_target"); v && v->is_string()) e.delayTarget = v->as_string();
  if (const auto* v = parsed->get("tls_ca_file"); v && v->is_string()) e.trustFile = v->as_string();
  if (const auto* v = parsed->get("ip_echo_hosts"); v && v->is_array()) {
    e.echoHosts.clear();
    for (const auto& h : v->as_array()) {
      if (h.is_string()) e.echoHosts.push_back(h.as_string());
    }
  }
}
#endif

const endpoints& current() {
  static const endpoints e = [] {
    endpoints made;
#ifdef TARVEL_TEST_HOOKS
    overrideFromTestFile(made);
#endif
    return made;
  }();
  return e;
}

}  // namespace

std::string delay_target() { return current().delayTarget; }
std::vector<std::string> ip_echo_hosts() { return current().echoHosts; }
std::string tlsTrustFile() { return current().trustFile; }

}  // namespace probe
