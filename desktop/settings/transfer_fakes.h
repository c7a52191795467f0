// Stand-ins for the desktop state, the window host, action dispatch, the engine and the
// machine's capture rights, for the tests of the transfer actions. The commit saves the
// document through the real store, so what lands on disk is what the application writes.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <string>
#include <vector>

#include "desktop/settings/settings_store.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::settings::test {

// Plays the user's side of the file dialogs from a script: a test queues answers beforehand and
// afterwards reads which requests were made, in order. A request is recorded even when its answer
// is a cancellation.
class FakeWindow final : public WindowHost {
 public:
  std::optional<std::filesystem::path> save_file_dialog(const FileDialogRequest& options) override {
    save_dialogs.push_back(options);
    return next(save_answers);
  }
  std::optional<std::filesystem::path> open_file_dialog(const FileDialogRequest& options) override {
    open_dialogs.push_back(options);
    return next(open_answers);
  }
  // Each dialog takes the next answer; nothing (cancelled) once they are used up.
  std::deque<std::optional<std::filesystem::path>> save_answers, open_answers;
  std::vector<FileDialogRequest> save_dialogs, open_dialogs;

 private:
  // An empty optional inside the queue cancels that one dialog and leaves the later answers in
  // place, so a test can cancel first and choose a path next.
  static std::optional<std::filesystem::path> next(std::deque<std::optional<std::filesystem::path>>& answers) {
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// Holds the document behind a pointer to const, so replacing it swaps the pointer and a snapshot
// taken earlier keeps its old contents. The two private mutexes guard the members apart from
// `ui_mutex`, so the accessors can be called while the caller holds `ui_mutex` without locking it
// twice.
class FakeApi final : public DesktopApi {
 public:
  explicit FakeApi(json::Value settings, json::Object live = {})
      : settings_(std::make_shared<const json::Value>(std::move(settings))), live_(std::move(live)) {}

  std::shared_ptr<const json::Value> current_settings() override {
    std::shared_lock lock(settings_mutex_);
    return settings_;
  }
  void replace_settings(json::Value document) {
    std::unique_lock lock(settings_mutex_);
    settings_ = std::make_shared<const json::Value>(std::move(document));
  }
  std::mutex& ui_preferences_mutex() override { return ui_mutex; }
  json::Object copy_ui_preferences() override {
    std::lock_guard lock(live_mutex_);
    return live_;
  }
  void set_live_preferences(json::Object preferences) override {
    std::lock_guard lock(live_mutex_);
    live_ = std::move(preferences);
  }
  WindowHost* window_host() override { return window; }
  PendingImportSlot& pending_import() override { return slot; }
  void notify_changed() override { ++notified; }

  // Public so that FakeDispatch can probe whether it is held during a commit.
  std::mutex ui_mutex;
  // Null until a test assigns a window; the export action then refuses with `window_not_ready`.
  WindowHost* window = nullptr;
  PendingImportSlot slot;
  int notified = 0;

 private:
  std::shared_mutex settings_mutex_;
  std::shared_ptr<const json::Value> settings_;
  std::mutex live_mutex_;
  json::Object live_;
};

class FakeDispatch final : public ActionDispatch {
 public:
  explicit FakeDispatch(FakeApi& api) : api_(api) {}

  std::expected<OperationGuard, AppError> begin_operation(std::string_view action) override {
    // A refused call is not added to `begun`. A test can also set `busy` itself to act as another
    // running operation.
    if (busy) return std::unexpected(AppError::refused(std::string(kOperationBusy)));
    busy = true;
    begun.emplace_back(action);
    return OperationGuard{std::string(action)};
  }
  void end_operation(OperationGuard guard) override {
    ended.push_back(guard.action);
    busy = false;
  }
  std::expected<json::Value, AppError> commit_from_action(json::Value document, std::string_view label,
                                                          bool start) override {
    // Recorded before anything can fail, so rejected commits show up too. The document is copied
    // here because it is moved from further down.
    commits.push_back(Commit{document, std::string(label), start, holds_ui_mutex()});
    if (commit_error) return std::unexpected(*commit_error);
    auto saved = save_settings(document, true);
    if (!saved) return std::unexpected(saved.error().app_error());
    // Reached only after a successful save, so a failed commit leaves the current settings as they
    // were.
    api_.replace_settings(std::move(document));
    return commit_reply;
  }

  struct Commit {
    json::Value document;
    std::string label;
    bool start;
    bool under_ui_mutex;
  };
  bool busy = false;
  std::vector<std::string> begun, ended;
  std::vector<Commit> commits;
  std::optional<AppError> commit_error;
  json::Value commit_reply;

 private:
  bool holds_ui_mutex() {
    // Held by this thread when another cannot take it.
    bool free = false;
    // Calling `try_lock` on a std::mutex the same thread already owns is undefined, hence a second
    // thread. Joining it before `free` is read makes the plain bool sufficient.
    std::thread([&] {
      if (api_.ui_mutex.try_lock()) {
        free = true;
        api_.ui_mutex.unlock();
      }
    }).join();
    return !free;
  }
  // A reference, so the FakeApi must outlive this object.
  FakeApi& api_;
};

class FakeBackend final : public Backend {
 public:
  bool core_running() override { return running; }
  bool running = false;
};

class FakeRights final : public CaptureRights {
 public:
  bool is_user_an_admin() override { return admin; }
  std::string tun_service_state() override { return state; }
  bool admin = false;
  std::string state = "stopped";
};

}  // namespace tarvel::settings::test
