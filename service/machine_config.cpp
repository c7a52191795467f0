/*
 * Reads the machine's settings from one JSON file and never reports an error. A file that cannot
 * be read, or whose text is not a JSON object, gives the defaults of machineConfig, and a single
 * member of the wrong type leaves just its own default. Nothing is cached, so each call reads the
 * file again.
 */
#include "service/machine_config.h"

#include <cmath>
#include <cstdlib>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "coreconfig/settings.h"
#include "service/owned_file.h"
#include "tarvel/test_hooks.h"

namespace service {

namespace {

using tarvel::json::Value;

// The first member that matches without regard to case wins. The value must already be known to be
// an object.
const Value* member(const Value& object, std::string_view name) {
  for (const auto& m : object.as_object()) {
    if (coreconfig::foldEqual(m.key, name)) return &m.value;
  }
  return nullptr;
}

// Leaves `out` untouched when the member is absent or not text, which is how defaults survive.
void text(const Value& object, std::string_view name, std::string& out) {
  const Value* v = member(object, name);
  if (v != nullptr && v->is_string()) out = v->as_string();
}

// An id given as text or as a whole number.
std::optional<std::string> idText(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->as_string();
  // The number 1000 and the text "1000" give the same id.
  if (v->is_u64()) return std::to_string(v->as_u64());
  if (v->is_i64()) return std::to_string(v->as_i64());
  return std::nullopt;
}

}  // namespace

std::string machineConfigPath() {
#if TARVEL_TEST_HOOKS
  const char* p = std::getenv("TARVEL_SERVICE_CONFIG");
  if (p != nullptr && *p != '\0') return p;
#endif
  return "/etc/tarvel/tun-service.json";
}

machineConfig parseMachineConfig(std::string_view body) {
  machineConfig c;
  auto v = tarvel::json::parse_json_text(body);
  if (!v || !v->is_object()) return c;
  text(*v, "run_dir", c.RunDir);
  text(*v, "service_manager_dir", c.ServiceManagerDir);
  text(*v, "firewall_probe", c.FirewallProbe);
  text(*v, "filter_table", c.FilterTable);
  text(*v, "install_root", c.InstallRoot);
  text(*v, "logind_dir", c.LogindDir);
  if (const Value* d = member(*v, "desktop_install_location"); d != nullptr && d->is_string()) {
    c.DesktopInstallLocation = d->as_string();
  }
  if (const Value* console = member(*v, "console"); console != nullptr && console->is_object()) {
    auto uid = idText(member(*console, "uid"));
    auto session = idText(member(*console, "session"));
    // A seat needs both ids; with only one of them, Console stays as it was.
    if (uid && session) c.Console = consoleSeat{*uid, *session};
  }
  return c;
}

machineConfig readMachineConfig() {
  auto body = readRootOwned(machineConfigPath(), 1 << 20);
  if (!body) return machineConfig{};
  return parseMachineConfig(*body);
}

}  // namespace service
