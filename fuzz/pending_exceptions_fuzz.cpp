#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "desktop/diagnostics/pending_exceptions.h"

namespace {

std::filesystem::path scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tarvel-pending-fuzz-" + std::to_string(std::random_device{}()) + ".json");
  return path;
}

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The file left by the previous run is read at start: any bytes load as a list of events
// that pass the checks, and what is written back reads back the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::filesystem::path path = scratch_file();
  write(path, std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<settings::Event> events = diagnostics::read_pending_exceptions(path);
  if (events.size() > settings::kMaxExceptionEvents) __builtin_trap();
  for (const settings::Event& event : events) {
    if (event.id.size() != 32 || event.count < 1 || event.source.empty() || event.reason.empty()) __builtin_trap();
  }
  write(path, diagnostics::pending_exceptions_text(events));
  if (diagnostics::read_pending_exceptions(path) != events) __builtin_trap();
  std::filesystem::remove(path);
  return 0;
}
