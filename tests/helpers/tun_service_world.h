// A run folder and a services folder of the test's own, named by the test endpoints file
// for the world's lifetime: where the desktop looks for the TUN service's pipe and
// registration, and where a FakeTunService made on them listens and registers.
#pragma once

#include <filesystem>

#include "common/crypto/test_support.h"
#include "common/json/compact.h"
#include "tests/helpers/scoped_env.h"

namespace tarvel::testing {

class TunServiceWorld {
 public:
  TunServiceWorld() : endpoints_("TARVEL_TEST_ENDPOINTS", (folder() / "endpoints.json").string()) {
    json::Object endpoints{{"run_dir", json::Value(run_dir().string())},
                           {"service_manager_dir", json::Value(services().string())}};
    crypto::testing::write_file_bytes(folder() / "endpoints.json", json::compact_json(json::Value(endpoints), {}));
  }
  TunServiceWorld(const TunServiceWorld&) = delete;
  TunServiceWorld& operator=(const TunServiceWorld&) = delete;

  // The world's own folder, which also holds whatever else the test keeps.
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path run_dir() const { return folder() / "run"; }
  std::filesystem::path services() const { return folder() / "services"; }

 private:
  crypto::testing::TempDir dir_;
  ScopedEnv endpoints_;
};

}  // namespace tarvel::testing
