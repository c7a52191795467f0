#include "tools/tarvel-platform/pipe_commands.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/platform/tun_service.h"

namespace tarvel::tools {

namespace {

using platform::AppError;
using Outcome = std::expected<json::Value, AppError>;

std::mutex out_mutex;

void put_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string result_text(const Outcome& outcome) {
  if (!outcome) return "error " + std::string(settings::error_code(outcome.error())) + " " + outcome.error().message;
  json::PyJsonOptions options;
  options.separators = std::pair<std::string, std::string>{",", ":"};
  return json::py_json_dumps(*outcome, options);
}

// "OP" or "OP PAYLOAD": the payload is a JSON object; none is an empty one.
std::expected<std::pair<std::string, json::Object>, AppError> parse_request(std::string_view line) {
  std::size_t space = line.find(' ');
  std::string op(line.substr(0, space));
  if (space == std::string_view::npos) return std::pair{op, json::Object{}};
  auto parsed = json::parse_json_text(line.substr(space + 1), json::ReadOptions{.max_depth = 512});
  if (!parsed) return std::unexpected(AppError::invalid_json(parsed.error()));
  if (!parsed->is_object()) return std::unexpected(AppError::internal("payload is not an object"));
  return std::pair{op, std::move(parsed->as_object())};
}

Outcome request_on(platform::TunServiceSession& session, std::string_view line) {
  auto request = parse_request(line);
  if (!request) return std::unexpected(request.error());
  return platform::tun_service_request(session, request->first, request->second);
}

// "OP [SPEC]" through the call entry, without a session of its own.
Outcome one_shot(std::string_view line) {
  std::size_t space = line.find(' ');
  std::optional<json::Value> spec;
  if (space != std::string_view::npos) {
    auto parsed = json::parse_json_text(line.substr(space + 1), json::ReadOptions{.max_depth = 512});
    if (!parsed) return std::unexpected(AppError::invalid_json(parsed.error()));
    spec = std::move(*parsed);
  }
  return platform::tun_service_call(line.substr(0, space), spec, nullptr);
}

int call(const std::string& op, const std::string& payload) {
  auto session = platform::connect_tun_service();
  Outcome outcome = session ? request_on(**session, payload.empty() ? op : op + " " + payload)
                            : std::unexpected(session.error());
  put_line(result_text(outcome));
  return outcome ? 0 : 1;
}

// Places taken in the session's turn queue so far, in either lane.
std::uint64_t places_taken(const platform::TunServiceSession& session) {
  const std::shared_ptr<platform::TunServicePipeState> pipe = session.pipe();
  if (!pipe) return 0;
  std::lock_guard lock(pipe->turn_mutex);
  return pipe->next_ticket[0] + pipe->next_ticket[1];
}

// Each request line runs on its own thread, started in input order once the one before
// holds its place in the turn queue (or is over); results are printed as they come,
// numbered by request.
int session_loop() {
  auto connected = platform::connect_tun_service();
  if (!connected) {
    put_line(result_text(std::unexpected(connected.error())));
    return 1;
  }
  std::shared_ptr<platform::TunServiceSession> session = std::move(*connected);
  platform::set_running_tun_session(session);
  std::vector<std::jthread> running;
  std::string line;
  std::uint64_t count = 0;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line == "wait") {
      running.clear();
      continue;
    }
    if (line.starts_with("sleep ")) {
      unsigned ms = 0;
      std::string_view digits = std::string_view(line).substr(6);
      std::from_chars(digits.data(), digits.data() + digits.size(), ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      continue;
    }
    std::uint64_t n = ++count;
    const std::uint64_t places = places_taken(*session);
    auto over = std::make_shared<std::atomic<bool>>(false);
    if (line.starts_with("oneshot ")) {
      running.emplace_back([n, over, request = line.substr(8)] {
        put_line(std::to_string(n) + " " + result_text(one_shot(request)));
        over->store(true);
      });
    } else {
      running.emplace_back([session, n, over, request = std::move(line)] {
        put_line(std::to_string(n) + " " + result_text(request_on(*session, request)));
        over->store(true);
      });
    }
    // A thread may start late on a loaded machine: the next line waits for this request to
    // queue, so requests queue in input order. One refused before queueing (too large, a
    // closed session) ends instead.
    while (!over->load() && places_taken(*session) == places) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  running.clear();
  platform::set_running_tun_session(nullptr);
  return 0;
}

}  // namespace

int pipe_command(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "pipe") return -1;
  if (args[1] == "call" && (args.size() == 3 || args.size() == 4)) return call(args[2], args.size() == 4 ? args[3] : "");
  if (args[1] == "session" && args.size() == 2) return session_loop();
  if (args[1] == "status" && args.size() == 2) {
    put_line(platform::tun_service_state());
    return 0;
  }
  return -1;
}

}  // namespace tarvel::tools
