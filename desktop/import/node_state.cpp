#include "desktop/import/node_state.h"

#include <algorithm>
#include <chrono>

#include "common/sys/clock.h"
#include "desktop/settings/nodes.h"

namespace tarvel::imports {

namespace {

template <class Keys>
json::Object without(const json::Object& object, const Keys& keys) {
  json::Object out;
  for (const json::Member& m : object) {
    if (std::any_of(keys.begin(), keys.end(), [&](const auto& key) { return m.key == key; })) continue;
    out.push_back(m.key, m.value);
  }
  return out;
}

}  // namespace

std::expected<json::Value, settings::AppError> carry_over_node_state(const json::Value& value) {
  auto meta = settings::node_meta_from_value(value);
  if (!meta) return std::unexpected(settings::AppError::invalid_json(meta.error().message, 0, 0));
  meta->measured_latency.reset();
  meta->exit_ip_changed.reset();
  meta->exit_sample_incomplete.reset();
  meta->sampled_exit_ip.reset();
  return settings::node_meta_to_value(*meta);
}

json::Object object_without_keys(const json::Object& object, std::initializer_list<std::string_view> keys) {
  return without(object, keys);
}

json::Object object_without_keys(const json::Object& object, const std::vector<std::string>& keys) {
  return without(object, keys);
}

std::string now_timestamp_text() {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return sys::format_zoned_time(sys::to_zoned_time(sys::UtcTime(now.time_since_epoch())), "%Y-%m-%dT%H:%M:%S%:z");
}

}  // namespace tarvel::imports
