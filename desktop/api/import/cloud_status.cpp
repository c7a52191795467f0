/*
 * Answers a query for one cloud device by running a shell script on it over SSH and turning the
 * printed JSON into a state of running, stopped or unreachable. The query finds the device in the
 * current settings, picks the cache entry for its id, and either returns the stored reading or
 * takes a new one. An entry is valid only for the connection fields it was made with. Two locks
 * are involved: one for the cache map, held briefly, and one per entry, held through the SSH call.
 */
#include "desktop/api/import/cloud_status.h"

#include <memory>
#include <mutex>
#include <string>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/replies.h"

namespace tarvel::api {

namespace {

using Result = std::expected<json::Value, AppError>;

Result refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

constexpr std::string_view kDeviceRemoved = "设备已移除。";
// The comparison with this age is strict, so a reading exactly 300.0 old is taken again.
constexpr double kCloudStatusFresh = 300.0;
constexpr double kCloudStatusTimeout = 40.0;

// The order of the keys is part of the result, since signatures are compared as arrays. A missing
// member becomes null and keeps its place, so adding or removing a field changes the signature.
json::Array cloud_signature(const json::Value& device) {
  json::Array signature;
  for (std::string_view key : {"host", "user", "port", "key_file", "proxy_port"}) {
    const json::Value* value = device.get(key);
    signature.push_back(value != nullptr ? *value : json::Value());
  }
  return signature;
}

// Only an id of 32 lower-case hex digits and an integer port go into the remote script:
// an imported device could otherwise carry shell text to the user's server.
bool safe_for_script(const json::Value& device) {
  const json::Value* id = device.get("id");
  const json::Value* port = device.get("proxy_port");
  if (id == nullptr || !id->is_string() || id->as_string().size() != 32) return false;
  for (char c : id->as_string()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return port != nullptr && port->is_u64() && port->as_u64() >= 1 && port->as_u64() <= 65535;
}

// Folds a missing or non-boolean member to null, so each flag has three states: true, false and
// not known.
json::Value optional_bool(const json::Object& reply, std::string_view key) {
  const json::Value* value = reply.find(key);
  return value != nullptr && value->is_bool() ? *value : json::Value();
}

// Has no error result: a device that fails validation, a missing SSH function and a failed call
// all end as a reading with null flags and the state "unreachable".
json::Value read_cloud_status(DesktopApi& api, const json::Value& device) {
  bool reachable = false;
  json::Object printed;
  const auto& environment = api.environment();
  auto validated = environment.load_saved_cloud_device ? environment.load_saved_cloud_device(device)
                                                       : std::unexpected(AppError::internal(std::string(kInternalError)));
  // safe_for_script must pass before the block runs, because the block dereferences id and
  // proxy_port without checking them and pastes both into shell text.
  if (validated && safe_for_script(device) && environment.run_ssh) {
    std::string input = "unit=tarvel-shared-" + device.get("id")->as_string() + ".service\n" + "port=" +
                        std::to_string(device.get("proxy_port")->as_u64()) + "\n" + std::string(cloud_status_script());
    auto reply = environment.run_ssh(*validated, "sh -s", input, kCloudStatusTimeout);
    if (reply && reply->is_object()) {
      reachable = true;
      const json::Value* ok = reply->get("ok");
      // An object without ok set to true still counts as reachable, but its flags are ignored, so
      // reachable can be true while state says "unreachable".
      if (ok != nullptr && *ok == json::Value(true)) printed = reply->as_object();
    }
  }
  json::Value active = optional_bool(printed, "active");
  json::Value enabled = optional_bool(printed, "enabled");
  json::Value listening = optional_bool(printed, "listening");
  std::string state = "unreachable";
  json::Value shown_active = active;
  // The port decides first. Listening false means stopped whatever active says; listening true
  // needs a known active, so true with null stays "unreachable". With listening unknown, only
  // active false settles the state.
  if (listening.is_bool() && listening.as_bool()) {
    if (active.is_bool()) state = active.as_bool() ? "running" : "stopped";
  } else if (listening.is_bool()) {
    state = "stopped";
  } else if (active.is_bool() && !active.as_bool()) {
    state = "stopped";
  }
  return json::Object{{"state", state},         {"checked_at", api.wall_clock()}, {"reachable", reachable},
                      {"active", shown_active}, {"enabled", enabled},           {"listening", listening}};
}

}  // namespace

// Expects unit and port to be set by the lines placed before it. The port test prefers a Python
// connect and falls back to the kernel's socket table, where ports are hexadecimal: 8080 is
// searched as 1F90. If neither tool is there, listening stays null.
std::string_view cloud_status_script() {
  return R"(
export LC_ALL=C
a=$(systemctl --user is-active "$unit" 2>/dev/null)
case "$a" in
  active|reloading|refreshing) active=true ;;
  inactive|failed|activating|deactivating|maintenance|unknown) active=false ;;
  *) active=null ;;
esac
e=$(systemctl --user is-enabled "$unit" 2>/dev/null)
case "$e" in
  enabled|enabled-runtime) enabled=true ;;
  "") enabled=null ;;
  *) enabled=false ;;
esac
listening=null
if command -v python3 >/dev/null 2>&1; then
  r=$(python3 -c 'import socket, sys
s = socket.socket()
s.settimeout(2)
try:
    s.connect(("127.0.0.1", int(sys.argv[1])))
    print("true")
except OSError:
    print("false")' "$port" 2>/dev/null)
  case "$r" in true|false) listening=$r ;; esac
elif [ -r /proc/net/tcp ] && command -v awk >/dev/null 2>&1; then
  hex=$(printf '%04X' "$port")
  if r=$(awk -v p="$hex" 'NR > 1 && $4 == "0A" && ($2 == "0100007F:" p || $2 == "00000000:" p) { f = 1 }
      END { print (f ? "true" : "false") }' /proc/net/tcp 2>/dev/null); then
    listening=$r
  fi
fi
printf '{"ok":true,"active":%s,"enabled":%s,"listening":%s}
' "$active" "$enabled" "$listening"
)";
}

Result cloud_status_query(DesktopApi& api, const json::Value& payload) {
  auto settings = api.current_settings();
  const json::Value* devices = settings->get("cloud_devices");
  const json::Value* wanted = payload.get("id");
  // Points into the settings held by the local above, so that local has to live until the reading
  // is done.
  const json::Value* device = nullptr;
  if (devices != nullptr && devices->is_array()) {
    for (const auto& entry : devices->as_array()) {
      const json::Value* id = entry.get("id");
      if (wanted != nullptr && id != nullptr && *id == *wanted) {
        device = &entry;
        break;
      }
    }
  }
  if (device == nullptr) return refused(kDeviceRemoved);
  const json::Value* force_member = payload.get("force");
  bool force = force_member != nullptr && *force_member == json::Value(true);

  const json::Value* id = device->get("id");
  std::string key = id != nullptr && id->is_string() ? id->as_string() : std::string();
  json::Array signature = cloud_signature(*device);
  std::shared_ptr<CloudStatusEntry> entry;
  {
    std::lock_guard lock(api.cloud_status_mutex);
    auto& slot = api.cloud_status_cache[key];
    // A changed connection gets a new entry instead of a cleared one. A query still running on the
    // old entry keeps it through its shared pointer and cannot store its result in the new one.
    if (slot == nullptr || !(json::Value(slot->signature) == json::Value(signature))) {
      slot = std::make_shared<CloudStatusEntry>();
      slot->signature = signature;
    }
    entry = slot;
  }
  // Read before waiting: a query that waited behind a fresh reading takes it, force or not.
  // The application clock, so a wall clock stepped back leaves no reading fresh for ever.
  double now = api.clock();
  std::lock_guard lock(entry->mutex);
  // Suppose now is 1000. A reading finished at 1012 by another query is returned even when forced.
  // One from 800 is 200 old and serves an unforced query; one from 700 is 300 old and is read
  // again.
  if (entry->reading && (entry->read_at >= now || (!force && now - entry->read_at < kCloudStatusFresh))) {
    return ok_reply(*entry->reading);
  }
  // The entry's mutex stays locked here, so queries for the same entry wait while other devices
  // proceed. Unreachable readings are stored as well.
  json::Value reading = read_cloud_status(api, *device);
  entry->reading = reading;
  // Taken after the SSH call, which is what lets waiting queries see that the reading is newer
  // than their own start.
  entry->read_at = api.clock();
  return ok_reply(std::move(reading));
}

}  // namespace tarvel::api
