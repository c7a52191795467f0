#include "desktop/clients/open_locations.h"

#include <mutex>
#include <utility>

namespace tarvel::clients {

namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, OpenLocation, std::less<>> locations;
};

// Lives as long as the process: a scan on a worker may still replace it at exit.
Table& table() {
  static Table* held = new Table;
  return *held;
}

}  // namespace

void replace_open_locations(std::map<std::string, OpenLocation, std::less<>> locations) {
  Table& held = table();
  std::lock_guard lock(held.mutex);
  held.locations.swap(locations);
}

std::optional<OpenLocation> find_open_location(std::string_view id) {
  Table& held = table();
  std::lock_guard lock(held.mutex);
  auto found = held.locations.find(id);
  if (found == held.locations.end()) return std::nullopt;
  return found->second;
}

}  // namespace tarvel::clients
