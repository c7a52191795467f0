/*
 * Answers from api.status_cache while its readings are young, and otherwise takes both readings
 * again and replaces the cache under the same lock.
 */
#include "desktop/api/snapshot/status_cache.h"

#include <mutex>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"

namespace tarvel::api {

StatusReadings status_readings(DesktopApi& api) {
  std::lock_guard lock(api.status_cache_mutex);
  // The comparison is strict, so readings exactly five seconds old are taken again.
  if (api.status_cache && api.clock() - api.status_cache->read_at < kStatusCacheSeconds) return *api.status_cache;
  StatusReadings readings;
  if (!api.backend().system_proxy_check_available()) {
    readings.system_proxy = "";
  } else if (auto proxy = api.backend().check_system_proxy()) {
    readings.system_proxy = std::move(*proxy);
  } else {
    // system_proxy stays null and is cached like a good reading, so a lasting failure logs once
    // per refresh and not once per poll.
    log::warning("tarvel.desktop", "无法读取系统代理状态：" + proxy.error().message);
  }
  readings.tun_service = api.capture_rights().tun_service_state();
  readings.read_at = api.clock();
  api.status_cache = std::make_shared<const StatusReadings>(readings);
  return readings;
}

}  // namespace tarvel::api
