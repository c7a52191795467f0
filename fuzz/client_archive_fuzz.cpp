#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "desktop/clients/installer.h"

namespace {

// A folder of this run's own, removed when the run ends.
struct RunFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("tarvel-fuzz-archive-" + std::to_string(std::random_device{}()));
  RunFolder() { std::filesystem::create_directories(path); }
  ~RunFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

class QuietHost : public tarvel::clients::InstallerHost {
 public:
  void clear_cancel() override {}
  bool stop_requested() override { return false; }
  tarvel::settings::WindowHost* main_window() override { return nullptr; }
  void report_progress(tarvel::json::Value) override {}
};

}  // namespace

// A downloaded archive, whatever its bytes, unpacks whole or fails; no temporary file stays.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const RunFolder run;
  const fs::path& folder = run.path;
  fs::path archive = folder / "codex.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  QuietHost host;
  auto unpacked = tarvel::clients::unpack_client_archive(host, archive, folder, {"a", "b", "c"});
  if (unpacked && (!fs::exists(folder / "codex.exe") || !fs::exists(folder / "codex-command-runner.exe"))) {
    __builtin_trap();
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) __builtin_trap();
    fs::remove_all(entry.path());
  }
  return 0;
}
