// The action entry's method for the client download: the installer over the state
// object's cancel flag, quitting marker, main window and page.
#include "desktop/api/browser/client_install_handler.h"

#include <memory>

#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/clients/check_progress.h"
#include "desktop/clients/installer.h"

namespace tarvel::api {

namespace {

class ApiInstallerHost : public clients::InstallerHost {
 public:
  ApiInstallerHost(DesktopApi& api, const json::Value& payload)
      : api_(api), payload_(payload), page_(api.event_emitter()) {}

  void clear_cancel() override { api_.client_download_cancel.store(false); }
  bool stop_requested() override { return api_.client_download_cancel.load() || api_.quitting(); }
  // The shell registers itself once its window exists.
  settings::WindowHost* main_window() override { return page_.get(); }
  void report_progress(json::Value update) override {
    clients::emit_check_progress(page_.get(), payload_, std::move(update));
  }

 private:
  DesktopApi& api_;
  const json::Value& payload_;
  std::shared_ptr<EventEmitter> page_;
};

}  // namespace

ActionHandlers::Result ActionHandlers::install_client(DesktopApi& api, const json::Value& payload) {
  ApiInstallerHost host(api, payload);
  return clients::install_client(host, payload);
}

TaskResult cancel_client_download(DesktopApi& api) {
  api.client_download_cancel.store(true);
  return ok_reply(nullptr);
}

}  // namespace tarvel::api
