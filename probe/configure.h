// The configuration operations: build, node_dns and check_rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "coreconfig/build.h"
#include "coreconfig/rules.h"
#include "coreconfig/settings.h"
#include "probe/protocol.h"

namespace probe {

inline constexpr std::string_view textSettingsInvalid = "链路设置格式无效。";
inline constexpr std::string_view textNodeDNSInvalid = "节点 DNS 格式无效。";
inline constexpr std::string_view textRulesInvalid = "分流规则格式无效。";

using builder = std::function<coreconfig::Result<coreconfig::Layout>(
    const coreconfig::Settings&, const std::string& device, bool validate, bool diagnostic, const coreconfig::Catalog&)>;

// The answer to build, node_dns or check_rules; failures come back as error events.
event configure(const command& cmd, const coreconfig::Catalog& catalog, const builder& build = coreconfig::Build);

// The layout joined into one configuration; the layout stays as it was.
json::Object Assemble(const coreconfig::Layout& layout);

// Smart-routing settings checked on their own, without any route.
coreconfig::Result<void> CheckRules(const coreconfig::SmartSettings& smart, const coreconfig::Catalog& catalog);

}  // namespace probe
