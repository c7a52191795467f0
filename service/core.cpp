#include "service/core.h"

namespace service {

resources resourcesFor(const std::string& serviceFolder, coreconfig::Catalog catalog) {
  return resources{serviceFolder + "/core/mihomo", serviceFolder + "/assets", serviceFolder + "/sessions",
                   std::make_shared<const coreconfig::Catalog>(std::move(catalog))};
}

}  // namespace service
