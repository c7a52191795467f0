// The page's bridge on loopback HTTP, behind which the real application object runs on the
// stand-ins: a browser loads the page from here, posts the bridge's messages to /bridge and
// reads the page events from /events, so a test drives the page against the real backend.
#include "tools/tarvel-api/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sync/thread_fault.h"
#include "common/sys/socket.h"
#include "desktop/api/door/action_tables.h"
#include "desktop/api/state/build_stamp.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/real_slots.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/settings_store.h"
#include "desktop/shell/api_backend.h"
#include "desktop/shell/bridge_commands.h"
#include "desktop/shell/mime_type.h"
#include "tarvel/build_values.h"

namespace tarvel::tools {

namespace {

constexpr std::string_view kUsage =
    "usage: tarvel-api bridge --ui DIR [--port N] [--start-hidden] [--log FILE] [--dialog-answer PATH]\n"
    "                         [--stand-ins FILE] [--real-slot NAME]... [--key KEY]\n"
    "       tarvel-api bridge --list-actions\n";

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

std::atomic<bool> stopping{false};

void on_terminate(int) { stopping.store(true); }

// The page event scripts, handed to every open /events stream.
class EventStreams {
 public:
  struct Stream {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> scripts;
  };

  std::shared_ptr<Stream> open() {
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    return stream;
  }
  void close(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mutex_);
    std::erase(streams_, stream);
  }
  void post(const std::string& script) {
    std::lock_guard lock(mutex_);
    for (const auto& stream : streams_) {
      {
        std::lock_guard inner(stream->mutex);
        stream->scripts.push_back(script);
      }
      stream->ready.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

// The window host: page events go to the event streams; dialogs, quit and restart to the
// recording shell of the stand-ins.
class BridgeWindowHost final : public api::EventEmitter {
 public:
  BridgeWindowHost(std::shared_ptr<api::StandIns> stand_ins, std::shared_ptr<EventStreams> streams)
      : shell_(std::move(stand_ins)), streams_(std::move(streams)) {}
  void push_ui_event(std::string_view name, const json::Value& detail) override {
    streams_->post(shell::ui_event_script(name, detail));
  }
  std::optional<std::filesystem::path> save_file_dialog(const settings::FileDialogRequest& options) override {
    return shell_.save_file_dialog(options);
  }
  std::optional<std::filesystem::path> open_file_dialog(const settings::FileDialogRequest& options) override {
    return shell_.open_file_dialog(options);
  }
  void quit_request() override {
    shell_.quit_request();
    stopping.store(true);
  }
  void restart_request(bool resume_proxy) override { shell_.restart_request(resume_proxy); }
  void show_alert(std::string_view text) override { shell_.show_alert(text); }

 private:
  api::RecordingShell shell_;
  std::shared_ptr<EventStreams> streams_;
};

// The application folder is the staged root on every thread that serves the page, as the
// installed program finds its core and helpers beside itself.
class StagedRootBackend final : public shell::Backend {
 public:
  StagedRootBackend(std::shared_ptr<shell::Backend> inner, std::filesystem::path root)
      : inner_(std::move(inner)), root_(std::move(root)) {}
  json::Value call(const std::string& action, const json::Value& payload) override {
    settings::ScopedAppDirOverride root(root_);
    return inner_->call(action, payload);
  }
  json::Value snapshot(const json::Array& revisions) override {
    settings::ScopedAppDirOverride root(root_);
    return inner_->snapshot(revisions);
  }
  void set_status_message(const std::string& text) override { inner_->set_status_message(text); }
  shell::RunningMode refresh_restart_registration() override { return inner_->refresh_restart_registration(); }
  shell::SharedSettings shared_settings() override { return inner_->shared_settings(); }
  bool core_running() override { return inner_->core_running(); }
  void start_scheduler(std::function<bool()> tray_refresh) override { inner_->start_scheduler(std::move(tray_refresh)); }
  void shutdown_scheduler() override { inner_->shutdown_scheduler(); }
  void attach_window(std::shared_ptr<api::EventEmitter> host) override { inner_->attach_window(std::move(host)); }
  std::string theme_background() override { return inner_->theme_background(); }

 private:
  std::shared_ptr<shell::Backend> inner_;
  std::filesystem::path root_;
};

// One line per finished command.
class CommandLog {
 public:
  explicit CommandLog(std::optional<std::filesystem::path> path) {
    if (path) out_.emplace(*path, std::ios::binary | std::ios::app);
  }
  void write(std::string_view cmd, const json::Value& args, const shell::BridgeReply& reply) {
    if (!out_) return;
    json::Object line{{"cmd", std::string(cmd)}, {"args", args}, {"ok", reply.ok}};
    if (reply.ok) {
      line.push_back("result", reply.value);
    } else {
      line.push_back("error", reply.error);
    }
    std::string text = json::py_json_dumps(json::Value(std::move(line)), {});
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    *out_ << text;
    out_->flush();
  }

 private:
  std::mutex mutex_;
  std::optional<std::ofstream> out_;
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

struct Server {
  std::filesystem::path ui_dir;
  std::string key;
  std::shared_ptr<shell::BridgeCommands> commands;
  std::shared_ptr<shell::TrayVisibility> tray;
  std::shared_ptr<EventStreams> streams;
  std::shared_ptr<BridgeWindowHost> host;
  std::shared_ptr<CommandLog> log;
};

std::optional<Request> read_request(sys::Socket& socket) {
  std::string data;
  char buffer[8192];
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kHeaderLimit) return std::nullopt;
    auto got = socket.read_some(buffer, sizeof buffer, sys::deadline_in(std::chrono::seconds(30)));
    if (!got || *got == 0) return std::nullopt;
    data.append(buffer, *got);
  }
  Request request;
  std::istringstream head(data.substr(0, header_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.path;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") {
      try {
        length = std::stoul(line.substr(colon + 1));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  if (length > kBodyLimit) return std::nullopt;
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    auto got = socket.read_some(buffer, sizeof buffer, sys::deadline_in(std::chrono::seconds(30)));
    if (!got || *got == 0) return std::nullopt;
    request.body.append(buffer, *got);
  }
  request.body.resize(length);
  if (auto query = request.path.find('?'); query != std::string::npos) request.path.resize(query);
  return request;
}

void respond(sys::Socket& socket, int status, std::string_view reason, std::string_view type, std::string_view body,
             bool with_policy = false) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  head += "Content-Type: " + std::string(type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n";
  if (with_policy) head += "Content-Security-Policy: " + std::string(build_values::ui_csp) + "\r\n";
  head += "\r\n";
  (void)socket.write_all(head + std::string(body), sys::deadline_in(std::chrono::seconds(30)));
}

void not_found(sys::Socket& socket) { respond(socket, 404, "Not Found", "text/plain", "not found"); }

std::string json_body(const json::Value& value) { return json::py_json_dumps(value, {}); }

std::optional<std::string> percent_decoded(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = hex(path[i + 1]);
    int low = hex(path[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// A file of the page folder; anything outside it, or not a file, is not found.
void serve_file(const Server& server, sys::Socket& socket, const std::string& path) {
  auto decoded = percent_decoded(path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return not_found(socket);
  std::string relative = decoded->substr(1);
  if (relative.empty()) relative = "index.html";
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(server.ui_dir, error);
  if (error) return not_found(socket);
  std::filesystem::path file = std::filesystem::weakly_canonical(root / relative, error);
  if (error) return not_found(socket);
  std::string root_text = root.string() + "/";
  if (!file.string().starts_with(root_text) || !std::filesystem::is_regular_file(file, error)) {
    return not_found(socket);
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return not_found(socket);
  respond(socket, 200, "OK", shell::mime_type_for_path(file.string()), bytes.str(), true);
}

void serve_bridge(const Server& server, sys::Socket& socket, const std::string& body) {
  auto message = json::parse_json_text(body);
  const json::Value* key = message && message->is_object() ? message->get("key") : nullptr;
  if (key == nullptr || !key->is_string() || !shell::bridge_key_matches(key->as_string(), server.key)) {
    return respond(socket, 403, "Forbidden", "text/plain", "forbidden");
  }
  const json::Value* cmd = message->get("cmd");
  const json::Value* args = message->get("args");
  std::string name = cmd != nullptr && cmd->is_string() ? cmd->as_string() : std::string();
  json::Value arguments = args != nullptr ? *args : json::Value(json::Object{});
  std::promise<shell::BridgeReply> answered;
  auto reply = answered.get_future();
  server.commands->handle_command(name, arguments,
                                  [&answered](shell::BridgeReply value) { answered.set_value(std::move(value)); });
  shell::BridgeReply done = reply.get();
  server.log->write(name, arguments, done);
  json::Object out{{"ok", done.ok}};
  if (done.ok) {
    out.push_back("result", std::move(done.value));
  } else {
    out.push_back("error", std::move(done.error));
  }
  respond(socket, 200, "OK", "application/json", json_body(json::Value(std::move(out))));
}

void serve_control(const Server& server, sys::Socket& socket, const std::string& body) {
  auto message = json::parse_json_text(body);
  if (!message || !message->is_object()) return respond(socket, 400, "Bad Request", "text/plain", "not an object");
  if (const json::Value* hidden = message->get("hidden"); hidden != nullptr && hidden->is_bool()) {
    shell::set_tray_visibility(*server.tray, hidden->as_bool(),
                               [&server](std::string script) { server.streams->post(script); });
  }
  if (const json::Value* name = message->get("emit"); name != nullptr && name->is_string()) {
    const json::Value* detail = message->get("detail");
    server.host->push_ui_event(name->as_string(), detail != nullptr ? *detail : json::Value());
  }
  respond(socket, 200, "OK", "application/json", R"({"ok": true})");
}

// One `data:` line per script, until the client goes away or the server stops.
void serve_events(const Server& server, sys::Socket& socket) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
      ": open\n\n";
  auto stream = server.streams->open();
  if (!socket.write_all(head, sys::deadline_in(std::chrono::seconds(30)))) {
    server.streams->close(stream);
    return;
  }
  while (!stopping.load()) {
    std::deque<std::string> scripts;
    {
      std::unique_lock lock(stream->mutex);
      stream->ready.wait_for(lock, std::chrono::milliseconds(500), [&] { return !stream->scripts.empty(); });
      scripts.swap(stream->scripts);
    }
    std::string out = scripts.empty() ? std::string(": keep\n\n") : std::string();
    for (const auto& script : scripts) out += "data: " + script + "\n\n";
    if (!socket.write_all(out, sys::deadline_in(std::chrono::seconds(30)))) break;
  }
  server.streams->close(stream);
}

void serve(const Server& server, sys::Socket socket) {
  auto request = read_request(socket);
  if (!request) return respond(socket, 400, "Bad Request", "text/plain", "bad request");
  if (request->method == "POST" && request->path == "/bridge") return serve_bridge(server, socket, request->body);
  if (request->method == "POST" && request->path == "/control") return serve_control(server, socket, request->body);
  if (request->method == "GET" && request->path == "/events") return serve_events(server, socket);
  if (request->method == "GET") return serve_file(server, socket, request->path);
  not_found(socket);
}

int list_actions() {
  for (auto name : api::query_actions()) std::cout << name << "\tquery\n";
  for (const auto& action : api::long_actions()) std::cout << action.name << "\tlong\t" << action.lane << "\n";
  for (auto name : api::quick_actions()) std::cout << name << "\tquick\n";
  std::cout.flush();
  return 0;
}

}  // namespace

int bridge_main(std::span<const std::string_view> args) {
  std::optional<std::filesystem::path> ui_dir;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::filesystem::path> stand_ins_file;
  std::optional<std::string> dialog_answer;
  std::optional<std::string> key;
  std::uint16_t port = 0;
  bool start_hidden = false;
  std::set<std::string, std::less<>> real_slots;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool has_value = i + 1 < args.size();
    if (args[i] == "--list-actions") return list_actions();
    if (args[i] == "--start-hidden") {
      start_hidden = true;
    } else if (args[i] == "--ui" && has_value) {
      ui_dir = std::filesystem::path(args[++i]);
    } else if (args[i] == "--log" && has_value) {
      log_file = std::filesystem::path(args[++i]);
    } else if (args[i] == "--stand-ins" && has_value) {
      stand_ins_file = std::filesystem::path(args[++i]);
    } else if (args[i] == "--real-slot" && has_value && api::is_real_slot_name(args[i + 1])) {
      real_slots.emplace(args[++i]);
    } else if (args[i] == "--key" && has_value && args[i + 1].size() == 20 &&
               args[i + 1].find_first_not_of(shell::kZ85Alphabet) == std::string_view::npos) {
      key = std::string(args[++i]);  // a given bridge key, for a page test that needs its characters
    } else if (args[i] == "--dialog-answer" && has_value) {
      dialog_answer = std::string(args[++i]);
    } else if (args[i] == "--port" && has_value) {
      std::string text(args[++i]);
      if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(text) > 65535) {
        return std::cerr << kUsage, 2;
      }
      port = static_cast<std::uint16_t>(std::stoul(text));
    } else {
      return std::cerr << kUsage, 2;
    }
  }
  if (!ui_dir) return std::cerr << kUsage, 2;

  auto loaded = settings::load_settings_file();
  if (!loaded) {
    std::cerr << "tarvel-api: " << loaded.error().text() << "\n";
    return 1;
  }
  auto stand_ins = std::make_shared<api::StandIns>(stand_ins_file, std::nullopt);
  if (dialog_answer) {
    json::Value answer = json::Object{{"value", *dialog_answer}};
    stand_ins->set(json::Object{{"open_file_dialog", answer}, {"save_file_dialog", answer}});
  }
  // The real action entry, handlers and commit over the settings store; the engine, the
  // configuration requests and the service link are the stand-ins.
  api::StandInOptions options;
  options.real_handlers = api::handlers_real_by_default();
  options.real_slots = std::move(real_slots);
  options.real_commit = true;
  std::filesystem::path root = [] {
    auto self = api::running_executable();
    return self ? self->parent_path().parent_path() : std::filesystem::path(".");
  }();
  settings::ScopedAppDirOverride main_root(root);
  auto api = api::desktop_api_on_stand_ins(std::move(*loaded), stand_ins, std::move(options));

  Server server;
  server.ui_dir = *ui_dir;
  server.key = key ? *key : shell::new_bridge_key();
  server.streams = std::make_shared<EventStreams>();
  server.host = std::make_shared<BridgeWindowHost>(stand_ins, server.streams);
  server.tray = std::make_shared<shell::TrayVisibility>();
  server.tray->hidden.store(start_hidden);
  server.log = std::make_shared<CommandLog>(log_file);
  auto backend = std::make_shared<StagedRootBackend>(std::make_shared<shell::ApiBackend>(api, nullptr), root);
  backend->attach_window(server.host);
  server.commands = std::make_shared<shell::BridgeCommands>(backend, server.tray, server.key);

  auto listener = sys::Listener::bind("127.0.0.1", port);
  if (!listener) {
    std::cerr << "tarvel-api: " << listener.error().text << "\n";
    return 1;
  }
  std::signal(SIGTERM, on_terminate);
  std::signal(SIGPIPE, SIG_IGN);
  std::cout << "listening http://127.0.0.1:" << listener->port() << "/ key=" << server.key << std::endl;

  // The harness holds standard input open while it needs the server.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stopping.store(true);
  }).detach();

  while (!stopping.load()) {
    auto socket = listener->accept(sys::deadline_in(std::chrono::milliseconds(200)));
    if (!socket) continue;
    // A faulted request ends its own connection, not the bridge.
    std::thread([&server, connection = std::move(*socket)]() mutable {
      (void)sync::run_guarded("bridge-connection", [&] { serve(server, std::move(connection)); });
    }).detach();
  }
  listener->shutdown();
  std::cout.flush();
  // Connection threads may still be in a command; the process ends here without waiting.
  std::_Exit(0);
}

}  // namespace tarvel::tools
