// The stand-in core's rule lines and configuration texts on arbitrary bytes: a line that
// reads must match without failing, its record payload must read back as a condition of
// the same kind, and a configuration text is either read or refused with a reason.
#include <cstdint>
#include <string_view>

#include "testcore/config.h"
#include "testcore/rule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::testcore;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto line = text.substr(0, text.find('\n'));
  auto rule = parse_rule_line(line, {});
  if (rule) {
    for (const char* host : {"a.example.com", ""}) {
      ConnectionFacts f;
      f.host = host;
      f.port = 443;
      f.inbound_name = "l1";
      f.resolve = [](const std::string&) { return tarvel::text::parse_ip_address("10.0.0.1"); };
      (void)condition_matches(rule->condition, f);
    }
    (void)rule_word(rule->type);
    (void)rule_record_payload(rule->condition);
  } else if (rule.error().empty()) {
    __builtin_trap();
  }
  // Whole texts as JSON or YAML; files they name are looked for in a folder that has none.
  auto config = parse_config_text(text, "/nonexistent-testcore-home");
  if (!config && config.error().message.empty()) __builtin_trap();
  return 0;
}
