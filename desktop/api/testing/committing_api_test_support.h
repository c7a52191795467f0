// For desktop/api's tests: a desktop API over the stand-ins that commits for real, in a data
// folder of its own.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/crypto/test_support.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api::testing {

struct CommittingApi {
  crypto::testing::TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  std::shared_ptr<StandIns> stand_ins;
  std::shared_ptr<DesktopApi> api;

  // `script` is the stand-ins' script; `real_slots` names the neighbours that run for real.
  explicit CommittingApi(std::string_view settings, std::string_view script = "{}",
                         std::set<std::string, std::less<>> real_slots = {})
      : stand_ins(std::make_shared<StandIns>(settings::test::parse(script))) {
    StandInOptions options;
    options.real_commit = true;
    options.real_slots = std::move(real_slots);
    api = desktop_api_on_stand_ins(settings::test::parse(settings), stand_ins, std::move(options));
  }
};

}  // namespace tarvel::api::testing
