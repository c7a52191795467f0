#include "tools/tarvel-api/drive_ops.h"

#include <functional>
#include <map>
#include <string>

#include "common/sys/app_clock.h"
#include "desktop/api/operation_slot.h"

namespace tarvel::tools {

ManualClock::ManualClock() : app_(sys::app_clock_seconds()), wall_(sys::unix_time_seconds()) {}

double ManualClock::app() {
  std::lock_guard lock(mutex_);
  return app_;
}

double ManualClock::wall() {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  app_ += seconds;
  wall_ += seconds;
}

namespace {

using Op = std::function<json::Value(DriveContext&, const json::Value&)>;

json::Value ok() { return json::Object{{"ok", true}}; }
json::Value failed(std::string text) { return json::Object{{"error", std::move(text)}}; }

double number_member(const json::Value& request, std::string_view key) {
  const json::Value* value = request.get(key);
  if (value == nullptr) return 0;
  if (value->is_double()) return value->as_double();
  if (value->is_u64()) return static_cast<double>(value->as_u64());
  if (value->is_i64()) return static_cast<double>(value->as_i64());
  return 0;
}

const std::map<std::string, Op, std::less<>>& ops() {
  static const std::map<std::string, Op, std::less<>> table = {
      {"advance",
       [](DriveContext& context, const json::Value& request) {
         if (context.clock == nullptr) return failed("advance needs --manual-clock");
         context.clock->advance(number_member(request, "seconds"));
         return ok();
       }},
      {"invalidate",
       [](DriveContext& context, const json::Value&) {
         api::invalidate_status_cache(context.api);
         return ok();
       }},
      {"commit",
       [](DriveContext& context, const json::Value& request) {
         const json::Value* document = request.get("settings");
         auto committed = context.api.commit_settings(document != nullptr ? *document : json::Value(), false, false);
         return committed ? ok() : failed(committed.error().message);
       }},
  };
  return table;
}

}  // namespace

std::optional<json::Value> drive_op(DriveContext& context, const json::Value& request) {
  const json::Value* name = request.get("op");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  auto found = ops().find(name->as_string());
  if (found == ops().end()) return std::nullopt;
  return found->second(context, request);
}

}  // namespace tarvel::tools
