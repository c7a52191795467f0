#include <cstdint>
#include <string_view>

#include "common/json/reader.h"
#include "desktop/import/cloud_device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = json::parse_json_text(text);
  if (!payload) return 0;
  if (const json::Object* members = payload->if_object()) {
    for (const json::Member& member : *members) (void)imports::cloud_port_value(member.value);
  }
  auto device = imports::validate_cloud_device(*payload);
  if (!device) return 0;
  // An accepted entry is always the whole record with ports in their ranges.
  const json::Object& record = device->as_object();
  if (record.size() != 7 || record[0].key != "name" || record[6].key != "node") __builtin_trap();
  auto port = imports::cloud_port_value(*device->get("port"));
  auto proxy_port = imports::cloud_port_value(*device->get("proxy_port"));
  if (!port || *port < 1 || *port > 65535 || !proxy_port || *proxy_port < 1024 || *proxy_port > 7999) __builtin_trap();
  if (device->get("host")->as_string().empty()) __builtin_trap();
  return 0;
}
