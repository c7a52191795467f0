// Another local proxy program of the Clash family: where it is found, how its controller
// is asked, and how its connections and dialer chains read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/import/controller_client.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

using settings::AppError;

// The machine-facing look-ups, replaceable in tests.
class ProxySoftwareFinder {
 public:
  virtual ~ProxySoftwareFinder() = default;
  // The other TCP ports the process listens on, ascending, without `skip`.
  virtual std::vector<std::uint16_t> listening_ports_of_process(std::uint32_t pid,
                                                                std::optional<std::uint16_t> skip) = 0;
  // The program, or the user's error text.
  virtual std::expected<ProxySoftware, std::string> locate_proxy_software(std::optional<std::uint32_t> pid,
                                                                          const std::vector<std::uint16_t>& ports) = 0;
};

// Proxy definitions by name (first-seen order) and each group's current member.
struct ProxyChainContext {
  json::Object proxies;
  std::vector<std::pair<std::string, std::string>> selections;
  const std::string* selection(std::string_view group) const;
};

// {rule, payload, chain (group first), node, process, host} of one connection record.
json::Value summarize_connection(const json::Value& connection);
// The member a group's selections lead to from `name`; where they loop, the name that
// closes the loop.
std::string resolve_selected(const ProxyChainContext& context, std::string_view name);
// The hops from the first one to the named proxy, at most 8.
std::vector<std::string> expand_dialer_chain(const ProxyChainContext& context, std::string_view name);

}  // namespace tarvel::imports
