// What the engine reads from a core: controller replies (with chunked bodies), the test
// mode's output, and the loosely typed times of connection records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/value.h"
#include "desktop/core/chain_errors.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/value_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarvel::core::parse_controller_reply(text);
  (void)tarvel::core::decode_chunked_body(text);
  static const tarvel::json::Value settings(tarvel::json::Object{
      {"routes", tarvel::json::Value(tarvel::json::Array{tarvel::json::Value(tarvel::json::Object{{"name", "R"}, {"exit", "x"}})})}});
  static const tarvel::json::Value config(tarvel::json::Object{
      {"proxies", tarvel::json::Value(tarvel::json::Array{tarvel::json::Value(tarvel::json::Object{{"name", "tarvel-1-exit"}})})}});
  (void)tarvel::core::check_route_chains(text, settings, config);
  tarvel::json::Value time{std::string(text)};
  (void)tarvel::core::parse_timestamp(&time);
  return 0;
}
