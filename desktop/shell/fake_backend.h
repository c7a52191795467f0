// A stand-in application object for the shell's tests and tools: `call` echoes the action
// and payload ("sleep" first waits payload.ms milliseconds), `snapshot` gives a small state
// document, and every call is recorded.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/compact.h"
#include "desktop/shell/backend.h"
#include "tarvel/build_values.h"

namespace tarvel::shell {

class EchoBackend : public Backend {
 public:
  // Told of each call and snapshot as it arrives (the harness prints them).
  std::function<void(const std::string& action, const json::Value& payload)> on_call;
  std::function<void(const json::Array& revisions)> on_snapshot;

  json::Value call(const std::string& action, const json::Value& payload) override {
    if (on_call) on_call(action, payload);
    if (action == "sleep") {
      const json::Value* ms = payload.is_object() ? payload.as_object().find("ms") : nullptr;
      long long wait = 0;
      if (ms != nullptr && ms->is_u64()) wait = static_cast<long long>(ms->as_u64());
      if (ms != nullptr && ms->is_double()) wait = static_cast<long long>(ms->as_double());
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    json::Object value{{"action", json::Value(action)}, {"payload", payload}};
    return json::Value(json::Object{{"ok", json::Value(true)}, {"value", json::Value(std::move(value))}});
  }
  json::Value snapshot(const json::Array& revisions) override {
    if (on_snapshot) on_snapshot(revisions);
    return json::Value(json::Object{{"config_revision", json::Value(0)},
                                    {"ui_build", json::Value(build_values::expected_ui)},
                                    {"version", json::Value(build_values::version)}});
  }
  void set_status_message(const std::string&) override {}
  RunningMode refresh_restart_registration() override { return {}; }
  SharedSettings shared_settings() override { return {}; }
  bool core_running() override { return false; }
  void start_scheduler(std::function<bool()>) override {}
  void shutdown_scheduler() override {}
  void attach_window(std::shared_ptr<api::EventEmitter> host) override {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
  }
  std::string theme_background() override { return "#f6f7fb"; }

  std::shared_ptr<api::EventEmitter> host() {
    std::lock_guard lock(mutex_);
    return host_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<api::EventEmitter> host_;
};

// Records every operation in order ("call ACTION PAYLOAD", "status TEXT", "scheduler") and
// answers each call with `reply` (ok with a null value unless a test sets it); the settings,
// the busy flag and the running mode are what a test sets.
class RecordingBackend final : public Backend {
 public:
  std::function<json::Value(const std::string& action, const json::Value& payload)> reply;
  std::shared_ptr<const json::Value> settings;
  bool busy = false;
  RunningMode mode{false, std::optional<bool>(false), false};
  int readings = 0;

  json::Value call(const std::string& action, const json::Value& payload) override {
    record("call " + action + " " + json::compact_json(payload, {}));
    if (reply) return reply(action, payload);
    return json::Value(json::Object{{"ok", json::Value(true)}, {"value", json::Value()}});
  }
  json::Value snapshot(const json::Array&) override { return json::Value(json::Object{}); }
  void set_status_message(const std::string& text) override { record("status " + text); }
  RunningMode refresh_restart_registration() override {
    ++readings;
    return mode;
  }
  SharedSettings shared_settings() override { return {settings, busy}; }
  bool core_running() override { return mode.core_running; }
  void start_scheduler(std::function<bool()> tray_refresh) override {
    record("scheduler");
    std::lock_guard lock(mutex_);
    tray_refresh_ = std::move(tray_refresh);
  }
  void shutdown_scheduler() override {}
  void attach_window(std::shared_ptr<api::EventEmitter>) override {}
  std::string theme_background() override { return "#f6f7fb"; }

  std::vector<std::string> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }

 private:
  void record(std::string operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(operation));
  }
  std::mutex mutex_;
  std::vector<std::string> operations_;
  std::function<bool()> tray_refresh_;
};

}  // namespace tarvel::shell
