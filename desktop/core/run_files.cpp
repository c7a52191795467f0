#include "desktop/core/run_files.h"

namespace tarvel::core {

std::expected<std::vector<std::uint16_t>, AppError> config_listener_ports(const json::Value& config) {
  std::vector<std::uint16_t> ports;
  const json::Value* listeners = config.get("listeners");
  if (listeners == nullptr || !listeners->is_array()) return ports;
  for (const json::Value& listener : listeners->as_array()) {
    const json::Value* port = listener.get("port");
    if (port == nullptr || port->kind() != json::Kind::U64 || port->as_u64() > 65535) {
      return std::unexpected(AppError::internal("KeyError: 'port'"));
    }
    ports.push_back(static_cast<std::uint16_t>(port->as_u64()));
  }
  return ports;
}

}  // namespace tarvel::core
