// The machine's configuration of the service: a JSON file that only root may write, read
// anew at each use. Members the service does not know are ignored.
#pragma once

#include <optional>
#include <string>

#include "tarvel/build_values.h"

namespace service {

struct consoleSeat {
  std::string uid;      // the console user; the uid's text stands for the user's SID
  std::string session;  // the console session's id text
};

struct machineConfig {
  std::string RunDir = "/run/tarvel";
  std::string ServiceManagerDir = "/var/lib/tarvel/services";
  std::optional<consoleSeat> Console;
  std::optional<std::string> DesktopInstallLocation;
  std::string FirewallProbe;
  std::string FilterTable = "/var/lib/tarvel/filters.json";
  // logind's state: seats/seat0 and users/<uid>.
  std::string LogindDir = "/run/systemd";
  // The installed tree: the service registers itself only as `<InstallRoot>/TarvelTunService`.
  std::string InstallRoot = tarvel::build_values::install_root;
};

// /etc/tarvel/tun-service.json; in a test build $TARVEL_SERVICE_CONFIG when it is set.
std::string machineConfigPath();

// The defaults when the file is missing, unreadable, malformed, not root's or writable by
// group or others; members of the wrong kind keep their defaults.
machineConfig readMachineConfig();
machineConfig parseMachineConfig(std::string_view text);

}  // namespace service
