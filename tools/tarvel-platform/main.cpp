// tarvel-platform: the platform services one command at a time, for tests in any language.
//   tarvel-platform [--fail OP:NAME]... [--hang OP:NAME]... SUBCOMMAND
// OP is read, set or delete of the value NAME, or notify of the option NAME: --fail
// answers permission denied, --hang blocks before the operation touches anything.
// A result is one line on stdout (text, or compact UTF-8 JSON in member order) and exit
// status 0; an error is "error <code> <message>" and exit status 1. Standard error carries
// log records, "exception <source> <reason>" and "notice <option>".
//   registry get|get-raw|delete HIVE KEY NAME   [data,type] / "TYPE HEX" / null; ok
//   registry set HIVE KEY NAME JSON              from [data,type]; the key is made when missing
//   registry set-raw HIVE KEY NAME TYPE HEX      raw bytes with any type number
//   inet read | inet write JSON | inet status    the four Internet Settings values
//   proxy apply [PORT] | proxy check | proxy restore
//                each with a fresh controller (restore is the one made at start-up)
//   proxy session   one controller for stdin lines "apply [PORT]", "check", "restore",
//                   answered "ok", "ok <endpoint>" or the error line
//   powershell encode TEXT                       the -EncodedCommand form
//   elevate [--limit-ms MS] ACTION [ARG...]      "declined" or "exit N"
//   relaunch [ARG...]                            "true" / "false"
//   installed-path NAME                          the canonical path, or "none"
//   restart session   stdin lines "register idle", "register start P C", "register
//                     tray-tun W" (flags 0/1), "advance SECONDS", "unregister", "refuse
//                     TEXT" (the system's facility fails with TEXT from then on); answers
//                     "attempt LINE" with the command line handed to the system when a
//                     registration was tried, else "skip"; "ok" otherwise
//   autostart set PAYLOAD | autostart disabled
//   adapters [--physical] | default-adapter | local-address [NAME]
//   command-line ARG...                          the arguments joined as one command line
//   pipe call OP [PAYLOAD]   one request on a new TUN service session: the value or the error
//   pipe session    one session; stdin lines "OP [PAYLOAD]" each start a request on a thread
//                   of its own, the next once it has queued ("sleep MS" pauses reading,
//                   "wait" waits for all started), each result printed as it comes as
//                   "<n> <result>"
//                   ("oneshot OP [SPEC]" lines make a one-shot call while the session is
//                   registered as the running one)
//   pipe status     the service's state text
//   service call OP [SPEC]        one-shot call (guard_set carries {"spec": SPEC})
//   service guard-set SPEC        guard_set then timings for the log line (on stderr)
//   service format-steps JSON     the step text, or "none"
//   service follow-log FILE SECONDS   a session copying the core log into FILE, then its stop
//   service digests | service verify  the installed service's files against this release
//   [--app-dir DIR] service install   the installer beside DIR (the desktop's folder) run
//                                     elevated, then the wait for the new service
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/text/lines.h"
#include "desktop/platform/autostart.h"
#include "common/sys/command_line.h"
#include "desktop/platform/elevation.h"
#include "desktop/platform/install_paths.h"
#include "desktop/platform/internet_settings.h"
#include "desktop/platform/network_adapters.h"
#include "desktop/platform/powershell.h"
#include "desktop/platform/restart.h"
#include "desktop/platform/registry_store.h"
#include "desktop/platform/system_proxy.h"
#include "desktop/settings/exception_events.h"
#include "tools/tarvel-platform/pipe_commands.h"
#include "tools/tarvel-platform/service_commands.h"

namespace {

using namespace tarvel;
using platform::AppError;

struct Usage {};

void put_line(FILE* stream, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

std::string compact(const json::Value& value) { return platform::compact_value_text(value); }

std::string error_line(const AppError& error) {
  return "error " + std::string(settings::error_code(error)) + " " + error.message;
}

// Result of one command: its line, or the error.
using Outcome = std::expected<std::string, AppError>;

struct Trap {
  platform::RegistryOp op;
  std::string name;
  bool hang;
};

std::optional<platform::RegistryOp> parse_op(std::string_view text) {
  for (platform::RegistryOp op : {platform::RegistryOp::read, platform::RegistryOp::set, platform::RegistryOp::remove,
                                  platform::RegistryOp::notify}) {
    if (text == platform::registry_op_name(op)) return op;
  }
  return std::nullopt;
}

platform::RegistryOpHook hook_for(std::vector<Trap> traps) {
  if (traps.empty()) return {};
  return [traps = std::move(traps)](platform::RegistryOp op, std::string_view name) -> std::expected<void, AppError> {
    for (const Trap& t : traps) {
      if (t.op != op || t.name != name) continue;
      if (t.hang) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      return std::unexpected(AppError::io(sys::IoError::os(EACCES)));
    }
    return {};
  };
}

class PrintingNotifier : public platform::ProxyChangeNotifier {
 public:
  std::expected<void, AppError> notify(unsigned option) override {
    put_line(stderr, "notice " + std::to_string(option));
    return {};
  }
};

std::uint32_t parse_number(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max || text.empty()) throw Usage{};
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint16_t> parse_port(const std::vector<std::string>& args, std::size_t at) {
  if (args.size() <= at) return std::nullopt;
  if (args.size() > at + 1) throw Usage{};
  std::uint32_t port = parse_number(args[at], 65535);
  if (port == 0) throw Usage{};
  return static_cast<std::uint16_t>(port);
}

std::vector<std::uint8_t> parse_hex(std::string_view text) {
  auto bytes = platform::bytes_from_hex(text);
  if (!bytes) throw Usage{};
  return std::move(*bytes);
}

std::expected<json::Value, AppError> parse_argument(std::string_view text) {
  auto parsed = json::parse_json_text(text);
  if (!parsed) return std::unexpected(AppError::invalid_json(parsed.error()));
  return std::move(*parsed);
}

std::vector<std::string> split_words(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return tarvel::text::split_words(line);
}

struct Tool {
  std::shared_ptr<const platform::RegistryStore> registry;
  std::shared_ptr<platform::ProxyChangeNotifier> notifier;
  std::shared_ptr<platform::InternetSettingsStore> store;

  explicit Tool(platform::RegistryOpHook hook)
      : registry(std::make_shared<const platform::RegistryStore>(platform::default_hive_files(), std::move(hook))),
        notifier(std::make_shared<PrintingNotifier>()),
        store(std::make_shared<platform::RegistryInternetSettingsStore>(registry, notifier)) {}

  Outcome registry_command(const std::vector<std::string>& a) {
    if (a.size() < 5) throw Usage{};
    const std::string& verb = a[1];
    std::optional<platform::Hive> hive = platform::parse_hive(a[2]);
    if (!hive) throw Usage{};
    const std::string& key = a[3];
    const std::string& name = a[4];
    if ((verb == "get" || verb == "get-raw" || verb == "delete") && a.size() == 5) {
      if (verb == "delete") {
        if (auto done = registry->delete_value(*hive, key, name); !done) return std::unexpected(done.error());
        return "ok";
      }
      auto raw = registry->read_value(*hive, key, name);
      if (!raw) return std::unexpected(raw.error());
      if (!*raw) return "null";
      if (verb == "get-raw") return std::to_string((*raw)->type) + " " + platform::bytes_to_hex((*raw)->bytes);
      auto value = platform::registry_value_from_raw(**raw);
      if (!value) return std::unexpected(value.error());
      return compact(*value);
    }
    platform::RawValue raw;
    if (verb == "set" && a.size() == 6) {
      auto value = parse_argument(a[5]);
      if (!value) return std::unexpected(value.error());
      auto converted = platform::raw_from_registry_value(*value);
      if (!converted) return std::unexpected(converted.error());
      raw = std::move(*converted);
    } else if (verb == "set-raw" && a.size() == 7) {
      raw.type = parse_number(a[5], 0xffffffffu);
      raw.bytes = parse_hex(a[6]);
    } else {
      throw Usage{};
    }
    if (auto done = registry->set_value(*hive, key, name, raw, true); !done) return std::unexpected(done.error());
    return "ok";
  }

  Outcome inet_command(const std::vector<std::string>& a) {
    if (a.size() == 2 && a[1] == "read") {
      auto values = store->read();
      if (!values) return std::unexpected(values.error());
      return compact(*values);
    }
    if (a.size() == 2 && a[1] == "status") {
      auto status = platform::system_proxy_status(*store);
      if (!status) return std::unexpected(status.error());
      return compact(*status);
    }
    if (a.size() == 3 && a[1] == "write") {
      auto values = parse_argument(a[2]);
      if (!values) return std::unexpected(values.error());
      if (auto done = store->write(*values); !done) return std::unexpected(done.error());
      return "ok";
    }
    throw Usage{};
  }

  // One controller call; `check` answers "ok" or "ok <endpoint>".
  Outcome proxy_call(platform::SystemProxy& proxy, const std::vector<std::string>& words, std::size_t at) {
    const std::string& verb = words.at(at);
    if (verb == "apply") {
      if (auto done = platform::apply_system_proxy(proxy, parse_port(words, at + 1)); !done) {
        return std::unexpected(done.error());
      }
      return "ok";
    }
    if (words.size() != at + 1) throw Usage{};
    if (verb == "restore") {
      if (auto done = platform::restore_system_proxy(proxy); !done) return std::unexpected(done.error());
      return "ok";
    }
    if (verb == "check") {
      auto shown = platform::check_system_proxy(proxy);
      if (!shown) return std::unexpected(shown.error());
      return shown->empty() ? std::string("ok") : "ok " + *shown;
    }
    throw Usage{};
  }

  int proxy_command(const std::vector<std::string>& a) {
    if (a.size() < 2) throw Usage{};
    platform::SystemProxy proxy(store);
    if (a[1] != "session") return finish(proxy_call(proxy, a, 1));
    if (a.size() != 2) throw Usage{};
    std::string line;
    while (std::getline(std::cin, line)) {
      std::vector<std::string> words = split_words(line);
      if (words.empty()) continue;
      try {
        Outcome answer = proxy_call(proxy, words, 0);
        put_line(stdout, answer ? *answer : error_line(answer.error()));
      } catch (const Usage&) {
        put_line(stdout, "error usage " + line);
      }
    }
    return 0;
  }

  static Outcome elevate(const std::vector<std::string>& a, std::chrono::milliseconds limit) {
    auto code = platform::run_elevated(a[1], std::vector<std::string>(a.begin() + 2, a.end()), limit);
    if (!code) return std::unexpected(code.error());
    return *code ? "exit " + std::to_string(**code) : std::string("declined");
  }

  Outcome system_command(const std::vector<std::string>& a) {
    const std::string& what = a[0];
    if (what == "powershell" && a.size() == 3 && a[1] == "encode") return platform::encode_powershell_command(a[2]);
    if (what == "elevate" && a.size() >= 4 && a[1] == "--limit-ms") {
      std::vector<std::string> rest{a[0]};
      rest.insert(rest.end(), a.begin() + 3, a.end());
      return elevate(rest, std::chrono::milliseconds(std::stoll(a[2])));
    }
    if (what == "elevate" && a.size() >= 2) return elevate(a, platform::kElevatedRunLimit);
    if (what == "command-line") {
      return sys::join_command_line_os(std::vector<std::string>(a.begin() + 1, a.end()));
    }
    if (what == "relaunch") {
      return platform::relaunch_elevated(std::vector<std::string>(a.begin() + 1, a.end())) ? "true" : "false";
    }
    if (what == "installed-path" && a.size() == 2) {
      auto path = platform::installed_app_path(a[1]);
      return path ? path->string() : std::string("none");
    }
    if (what == "autostart" && a.size() == 3 && a[1] == "set") {
      auto payload = parse_argument(a[2]);
      if (!payload) return std::unexpected(payload.error());
      auto enabled = platform::autostart_choice(*payload);
      if (!enabled) return std::unexpected(enabled.error());
      if (auto done = platform::set_autostart(*registry, *enabled); !done) return std::unexpected(done.error());
      return "ok";
    }
    if (what == "autostart" && a.size() == 2 && a[1] == "disabled") {
      auto disabled = platform::autostart_approved(*registry);
      if (!disabled) return std::unexpected(disabled.error());
      return *disabled ? "true" : "false";
    }
    if (what == "adapters" && (a.size() == 1 || (a.size() == 2 && a[1] == "--physical"))) {
      auto adapters = platform::list_adapters();
      if (!adapters) return std::unexpected(adapters.error());
      platform::DriverMap drivers = platform::adapter_driver_info();
      json::Array out;
      for (const platform::NetworkAdapter& n : *adapters) {
        if (a.size() == 2) {
          if (!platform::is_virtual_adapter(n, drivers)) out.emplace_back(n.friendly_name);
          continue;
        }
        json::Object o;
        o.push_back("friendly_name", n.friendly_name);
        o.push_back("description", n.description);
        o.push_back("adapter_name", n.adapter_name);
        o.push_back("if_index", n.if_index);
        out.emplace_back(std::move(o));
      }
      return compact(out);
    }
    if (what == "default-adapter" && a.size() == 1) {
      auto found = platform::default_outbound_adapter();
      if (!found) return std::unexpected(found.error());
      return compact(json::Array{json::Value(found->first), json::Value(found->second)});
    }
    if (what == "local-address" && a.size() <= 2) return platform::outbound_local_address(a.size() == 2 ? a[1] : "");
    throw Usage{};
  }

  static int restart_session() {
    std::optional<platform::RestartRegistration> slot(platform::RestartRegistration{});
    slot->home = platform::restart_home();
    // The session's own clock: "advance" moves it, nothing else does.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    slot->clock = [now] { return *now; };
    // The platform's facility behind one that shows the line and can be made to refuse.
    auto handed = std::make_shared<std::string>();
    auto refusal = std::make_shared<std::optional<std::string>>();
    platform::RestartFacility system = slot->facility;
    slot->facility.register_command_line = [=](const std::string& line) -> std::expected<void, std::string> {
      *handed = line;
      if (*refusal) return std::unexpected(**refusal);
      return system.register_command_line(line);
    };
    slot->facility.unregister = [=]() -> std::expected<void, std::string> {
      if (*refusal) return std::unexpected(**refusal);
      return system.unregister();
    };
    std::string line;
    while (std::getline(std::cin, line)) {
      std::vector<std::string> w = split_words(line);
      if (w.empty()) continue;
      auto flag = [&](std::size_t i) {
        if (w.size() <= i || (w[i] != "0" && w[i] != "1")) throw Usage{};
        return w[i] == "1";
      };
      try {
        if (w[0] == "advance" && w.size() == 2) {
          *now += std::chrono::milliseconds(static_cast<std::int64_t>(std::stod(w[1]) * 1000));
          put_line(stdout, "ok");
        } else if (w[0] == "refuse" && w.size() >= 2) {
          std::string text = w[1];
          for (std::size_t i = 2; i < w.size(); ++i) text.append(" ").append(w[i]);
          *refusal = std::move(text);
          put_line(stdout, "ok");
        } else if (w[0] == "unregister" && w.size() == 1) {
          platform::unregister_restart(slot);
          put_line(stdout, "ok");
        } else if (w[0] == "register" && w.size() >= 2) {
          platform::RestartMode mode;
          if (w[1] == "idle" && w.size() == 2) {
            mode = platform::RestartMode::tray();
          } else if (w[1] == "start" && w.size() == 4) {
            mode = platform::RestartMode::start(flag(2), flag(3));
          } else if (w[1] == "tray-tun" && w.size() == 3) {
            mode = platform::RestartMode::tray_tun(flag(2));
          } else {
            throw Usage{};
          }
          bool attempted = slot && platform::register_restart(*slot, mode);
          put_line(stdout, attempted ? std::string("attempt ").append(*handed) : std::string("skip"));
        } else {
          throw Usage{};
        }
      } catch (const Usage&) {
        put_line(stdout, "error usage " + line);
      } catch (const std::exception&) {
        put_line(stdout, "error usage " + line);
      }
    }
    return 0;
  }

  static int finish(const Outcome& outcome) {
    if (!outcome) {
      put_line(stdout, error_line(outcome.error()));
      return 1;
    }
    put_line(stdout, *outcome);
    return 0;
  }
};

int usage() {
  std::fputs(
      "usage: tarvel-platform [--fail OP:NAME]... [--hang OP:NAME]... SUBCOMMAND\n"
      "  registry get|get-raw|delete HIVE KEY NAME | registry set HIVE KEY NAME JSON\n"
      "  registry set-raw HIVE KEY NAME TYPE HEX\n"
      "  inet read | inet write JSON | inet status\n"
      "  proxy apply [PORT] | proxy check | proxy restore | proxy session\n"
      "  powershell encode TEXT | elevate [--limit-ms MS] ACTION [ARG...] | relaunch [ARG...] | installed-path NAME\n"
      "  restart session | autostart set PAYLOAD | autostart disabled\n"
      "  adapters [--physical] | default-adapter | local-address [NAME]\n"
      "  pipe call OP [PAYLOAD] | pipe session | pipe status\n"
      "  service call OP [SPEC] | service guard-set SPEC | service format-steps JSON\n"
      "  service follow-log FILE SECONDS | service digests | service verify\n"
      "  [--app-dir DIR] service install\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<Trap> traps;
  std::size_t at = 0;
  if (args.size() >= 2 && args[0] == "--app-dir") {
    tools::set_service_app_dir(args[1]);
    at = 2;
  }
  while (at + 1 < args.size() && (args[at] == "--fail" || args[at] == "--hang")) {
    const std::string& spec = args[at + 1];
    std::size_t colon = spec.find(':');
    std::optional<platform::RegistryOp> op = parse_op(spec.substr(0, colon));
    if (colon == std::string::npos || !op) return usage();
    traps.push_back(Trap{*op, spec.substr(colon + 1), args[at] == "--hang"});
    at += 2;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at));
  if (args.empty()) return usage();

  settings::install_exception_hook([](std::string_view source, std::string_view reason) {
    put_line(stderr, "exception " + std::string(source) + " " + std::string(reason));
  });
  Tool tool(hook_for(std::move(traps)));
  try {
    if (args[0] == "registry") return Tool::finish(tool.registry_command(args));
    if (args[0] == "inet") return Tool::finish(tool.inet_command(args));
    if (args[0] == "proxy") return tool.proxy_command(args);
    if (int status = tools::pipe_command(args); status >= 0) return status;
    if (int status = tools::service_command(args); status >= 0) return status;
    if (args[0] == "restart" && args.size() == 2 && args[1] == "session") return Tool::restart_session();
    return Tool::finish(tool.system_command(args));
  } catch (const Usage&) {
  }
  return usage();
}
