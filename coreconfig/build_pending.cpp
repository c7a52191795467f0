/*
 * Fails each configuration build with one fixed error, whatever the arguments.
 */
#include "coreconfig/build.h"

namespace coreconfig {

Result<Layout> Build(const Settings&, std::string_view, bool, bool, const Catalog&) {
  return std::unexpected(Error{"configuration build pending"});
}

}  // namespace coreconfig
