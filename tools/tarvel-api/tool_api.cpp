#include "tools/tarvel-api/tool_api.h"

#include "desktop/api/build_stamp.h"
#include "desktop/api/config_calls.h"
#include "desktop/core/config_client.h"

namespace tarvel::tools {

std::filesystem::path staged_root(const std::optional<std::filesystem::path>& app_dir) {
  if (app_dir) return *app_dir;
  auto self = api::running_executable();
  // Two levels up from the executable: /opt/x/bin/tool gives /opt/x, and an unknown path gives the
  // current directory.
  return self ? self->parent_path().parent_path() : std::filesystem::path(".");
}

std::shared_ptr<api::DesktopApi> api_with_owned_handlers(json::Value settings, std::shared_ptr<api::StandIns> stand_ins,
                                                         const std::filesystem::path& app_dir, bool real_commit) {
  auto probe = app_dir / "bin" / "tarvel-probe-linux-amd64";
  // Initialised once, with the probe path of the first call, and alive until the program exits.
  static core::ConfigClient client([probe] { return probe; });
  api::StandInOptions options;
  options.config_calls = std::make_shared<api::FakeConfigCalls>(stand_ins, std::make_shared<api::EngineConfigCalls>(client));
  options.real_handlers = api::owned_handler_names();
  options.real_commit = real_commit;
  // `stand_ins` was copied for the configuration calls above, so it can be moved only here.
  return api::desktop_api_on_stand_ins(std::move(settings), std::move(stand_ins), std::move(options));
}

}  // namespace tarvel::tools
