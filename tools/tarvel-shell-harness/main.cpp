// The real main window, asset protocol and page bridge over a stand-in application object,
// driven from standard input and reporting on standard output, one JSON object a line.
//   tarvel-shell-harness [--hidden] [--page-dir DIR] [--open PATH] [--home HOME]
// DIR is served at /test/; PATH is opened instead of /index.html. HOME is the data folder
// (the page's mount record goes to HOME/run); without it a temporary one is used.
// Commands: "eval ID BODY" (BODY runs as an async function in the page), "emit NAME DETAIL",
// "message TEXT" (the window host's one-at-a-time box), "dialog open|save REQUEST" (REQUEST a
// JSON object with filters [{name, extensions}], title, file_name, start_folder; answers
// {"event": "dialog", "path": P-or-null}), "quit".
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/crypto/random.h"
#include "common/sys/files.h"
#include "desktop/shell/asset_table.h"
#include "desktop/shell/bridge_commands.h"
#include "desktop/shell/build_app.h"
#include "desktop/shell/fake_backend.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/mime_type.h"
#include "desktop/settings/data_dir.h"
#include "desktop/shell/page_protocol.h"
#include "desktop/shell/ui_record.h"
#include "desktop/shell/window_host.h"

namespace {

using namespace tarvel;

std::mutex g_out;

void print(json::Object event) {
  std::string line = json::py_json_dumps(json::Value(std::move(event)), json::PyJsonOptions{});
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

std::optional<shell::PageResponse> test_file(const std::filesystem::path& root, std::string_view relative) {
  if (relative.empty() || relative.find("..") != std::string_view::npos) return std::nullopt;
  auto bytes = sys::read_whole_file((root / relative).string());
  if (!bytes) return std::nullopt;
  return shell::PageResponse{std::string(shell::mime_type_for_path(relative)), std::move(*bytes)};
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.as_object().find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

settings::FileDialogRequest dialog_request(const json::Value& request) {
  settings::FileDialogRequest options;
  const json::Value* filters = request.is_object() ? request.as_object().find("filters") : nullptr;
  if (filters != nullptr && filters->is_array()) {
    for (const json::Value& filter : filters->as_array()) {
      settings::FileDialogFilter f{text_member(filter, "name").value_or(""), {}, {}};
      const json::Value* extensions = filter.is_object() ? filter.as_object().find("extensions") : nullptr;
      if (extensions != nullptr && extensions->is_array()) {
        for (const json::Value& e : extensions->as_array()) {
          if (e.is_string()) f.extensions.push_back(e.as_string());
        }
      }
      options.filters.push_back(std::move(f));
    }
  }
  options.title = text_member(request, "title");
  options.file_name = text_member(request, "file_name");
  options.start_folder = text_member(request, "start_folder");
  return options;
}

// Reports the page's policy violations.
constexpr const char* kViolationScript = R"JS(
document.addEventListener("securitypolicyviolation", function (e) {
  // The directive as the policy names it: script-src-elem falls back to script-src.
  var named = e.originalPolicy.split(";").map(function (d) { return d.trim().split(/\s+/)[0]; });
  var directive = e.violatedDirective;
  if (named.indexOf(directive) < 0) directive = directive.replace(/-(elem|attr)$/, "");
  window.webkit.messageHandlers.tarvelHarness.postMessage({ directive: directive });
});
)JS";

}  // namespace

int main(int argc, char** argv) {
  bool hidden = false;
  std::optional<std::filesystem::path> page_dir;
  std::string open = "/index.html";
  std::optional<std::filesystem::path> home;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--hidden") {
      hidden = true;
    } else if (arg == "--page-dir" && i + 1 < argc) {
      page_dir = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--open" && i + 1 < argc) {
      open = argv[++i];
    } else if (arg == "--home" && i + 1 < argc) {
      home = std::filesystem::absolute(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: tarvel-shell-harness [--hidden] [--page-dir DIR] [--open PATH] [--home HOME]\n");
      return 2;
    }
  }
  if (!shell::init_toolkit()) {
    std::fprintf(stderr, "tarvel-shell-harness: no display\n");
    return 1;
  }
  shell::install_quit_signals();

  shell::AssetTable assets = shell::load_asset_table(shell::embedded_page_assets());
  auto backend = std::make_shared<shell::EchoBackend>();
  backend->on_call = [](const std::string& action, const json::Value& payload) {
    print({{"event", json::Value("call")}, {"action", json::Value(action)}, {"payload", payload}});
  };
  backend->on_snapshot = [](const json::Array& revisions) {
    print({{"event", json::Value("snapshot")}, {"revisions", json::Value(revisions)}});
  };
  auto tray = std::make_shared<shell::TrayVisibility>();
  tray->hidden = hidden;
  std::string key = shell::new_bridge_key();
  auto bridge = std::make_shared<shell::BridgeCommands>(backend, tray, key);
  const bool own_home = !home;
  if (!home) home = std::filesystem::temp_directory_path() / ("tarvel-harness-" + crypto::random_token());
  std::filesystem::path web_data = *home / "webview";
  const shell::LaunchOptions launch = shell::launch_options_from(shell::LaunchArgs{});
  std::shared_ptr<shell::MainWindow> shown_window;
  bridge->on_ui_mounted([backend, home = *home, &launch, &shown_window](const shell::UiMounted& m) {
    print({{"event", json::Value("ui_mounted")}, {"ready", json::Value(m.ready)}, {"ui", optional_text(m.ui)},
           {"version", optional_text(m.version)}});
    // The application's own mount task, over this harness's data folder and process.
    settings::ScopedDataDirOverride data(home);
    shell::write_ui_mounted_records(m, shell::MountContext{*backend, launch, [&shown_window] {
                                                             if (shown_window) shown_window->show_only();
                                                             return shown_window != nullptr;
                                                           }});
    print({{"event", json::Value("mount_task_done")}});
  });

  shell::WindowOptions options = shell::main_window_options(key, hidden, web_data, backend->theme_background());
  // A title of its own: a second Tarvel start on the same display activates the first window
  // titled like the main window, which must never be this one.
  options.title = "Tarvel shell harness";
  options.start_path = open;
  options.extra_scripts.push_back({kViolationScript, "tarvelHarness", [](const json::Value& message) {
                                     const json::Value* directive =
                                         message.is_object() ? message.as_object().find("directive") : nullptr;
                                     print({{"event", json::Value("csp")},
                                            {"directive", directive ? *directive : json::Value()}});
                                   }});
  options.on_loaded = [](const std::string& uri) { print({{"event", json::Value("loaded")}, {"uri", json::Value(uri)}}); };
  options.on_navigation = [](const std::string& uri, bool allowed) {
    print({{"event", json::Value("navigation")}, {"uri", json::Value(uri)}, {"allowed", json::Value(allowed)}});
  };
  auto pages = [&assets, page_dir](std::string_view path) -> std::optional<shell::PageResponse> {
    if (page_dir && path.starts_with("/test/")) return test_file(*page_dir, path.substr(6));
    return shell::resolve_page(assets, path);
  };
  auto window = shell::MainWindow::create(std::move(options), pages, bridge);
  if (!window) return 1;
  shown_window = window;
  auto host = std::make_shared<shell::ShellWindowHost>(window, tray, std::make_shared<shell::ShellCells>());

  std::thread([window, host] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line.starts_with("eval ")) {
        std::size_t space = line.find(' ', 5);
        std::string id = line.substr(5, space == std::string::npos ? std::string::npos : space - 5);
        std::string body = space == std::string::npos ? "" : line.substr(space + 1);
        // The value comes back as JSON text made in the page, which keeps its member order.
        body = "return JSON.stringify(await (async () => {" + body + "})()) ?? 'null';";
        window->call_async_function(body, [id](bool ok, std::string result) {
          json::Object event{{"event", json::Value("eval")}, {"id", json::Value(id)}, {"ok", json::Value(ok)}};
          if (ok) {
            auto text = json::parse_json_text(result);
            auto value = text && text->is_string() ? json::parse_json_text(text->as_string()) : text;
            event.set("value", value ? *value : json::Value(result));
          } else {
            event.set("error", json::Value(result));
          }
          print(std::move(event));
        });
      } else if (line.starts_with("emit ")) {
        std::size_t space = line.find(' ', 5);
        std::string name = line.substr(5, space == std::string::npos ? std::string::npos : space - 5);
        auto detail = json::parse_json_text(space == std::string::npos ? "null" : line.substr(space + 1));
        if (!detail) continue;
        std::string script = shell::ui_event_script(name, *detail);
        print({{"event", json::Value("posted")}, {"script", json::Value(script)}});
        window->post_script(script);
      } else if (line.starts_with("message ")) {
        host->show_message_once(line.substr(8));
      } else if (line.starts_with("dialog open ") || line.starts_with("dialog save ")) {
        bool save = line.starts_with("dialog save ");
        auto request = json::parse_json_text(line.substr(12));
        if (!request) continue;
        settings::FileDialogRequest options = dialog_request(*request);
        // The dialog blocks its caller until the user answers; the commands go on meanwhile.
        std::thread([host, options, save] {
          auto path = save ? host->save_file_dialog(options) : host->open_file_dialog(options);
          print({{"event", json::Value("dialog")}, {"path", path ? json::Value(path->string()) : json::Value()}});
        }).detach();
      }
    }
    shell::quit_loop(0);
  }).detach();

  int code = shell::run_loop();
  std::error_code ec;
  std::filesystem::remove_all(own_home ? *home : web_data, ec);
  return code;
}
