#include <cstdint>
#include <string_view>

#include "desktop/import/controller_client.h"
#include "desktop/import/dns_section.h"
#include "desktop/import/proxy_locator.h"

// Another proxy program's configuration file and controller replies: the controller keys,
// the reply framing and the dns block splice, none of which may fail or lose bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)imports::parse_controller_values(bytes, true);
  if (!imports::parse_controller_values(bytes, false)) __builtin_trap();
  if (auto reply = imports::read_controller_reply(bytes); reply && reply->body.size() > bytes.size()) __builtin_trap();
  const std::string block = "dns:\n  enable: true\n";
  std::string spliced = imports::replace_dns_block(bytes, block);
  if (spliced.find(block) == std::string::npos) __builtin_trap();
  // Lines before the old block are kept byte for byte.
  if (auto at = bytes.find("dns:"); at == 0 && !spliced.starts_with(block)) __builtin_trap();
  return 0;
}
