/*
 * Sends configuration requests as JSON lines to a helper process and hands back its replies. A
 * request is serialised and hashed; a remembered reply is used if there is one, otherwise the line
 * goes to the probe with a fresh id, and a probe is started if none runs. A detached thread splits
 * the probe's output into lines and passes them through a channel on which the requester waits.
 * One mutex covers the cache, the probe slot and the whole exchange, so requests run one after
 * another; the methods ending in _locked expect it to be held.
 */
#include "desktop/core/config_client.h"

#include <algorithm>
#include <array>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sync/named_thread.h"
#include "common/sync/spawn_failure.h"
#include "common/text/py_str.h"
#include "desktop/platform/kill_job.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::core {

namespace {

// Serves both for the text that is hashed and for the line that is sent. JSON escapes line feeds
// inside strings, so a request stays on one line whatever its values hold.
std::string compact_request_text(const json::Value& request) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  options.ensure_ascii = false;
  return json::py_json_dumps(request, options);
}

// What a reply line is matched by: its "id" text; its other members are not looked at.
struct ReplyId {
  std::string id;
};

// Gives none for invalid JSON, for a value that is not an object, and for an id that is absent or
// not a string.
std::optional<ReplyId> decode_reply_id(std::string_view line) {
  auto decoded = json::parse_json_text(line);
  const json::Value* id = decoded && decoded->is_object() ? decoded->get("id") : nullptr;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return ReplyId{id->as_string()};
}

// Hands every output line of the probe to the client, then the end marker. A last line
// without its line end is still a line when it is a whole reply; the rest of one is what a
// probe that died while answering left, so only the end marker follows and the request is
// written to a new probe.
void read_probe_output(sys::PipeEnd output, sync::Sender<std::optional<std::string>> lines) {
  std::array<char, 8192> buffer;
  std::string pending;
  for (;;) {
    auto got = output.read(buffer.data(), buffer.size());
    // A read error is handled like the end of the output.
    if (!got || *got == 0) break;
    pending.append(buffer.data(), *got);
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      // Sending fails once the receiver is gone, which is how a stopped probe's reader thread
      // learns to end.
      if (!lines.send(pending.substr(start, lf + 1 - start))) return;
    }
    // Keeps the unfinished rest for the next read: from "ab\ncd" the line "ab\n" is sent, start
    // becomes 3, and "cd" stays.
    pending.erase(0, start);
  }
  if (!pending.empty() && decode_reply_id(pending) && !lines.send(std::move(pending))) return;
  lines.send(std::nullopt);
}

}  // namespace

std::filesystem::path probe_path() { return settings::app_dir() / "bin" / "tarvel-probe-linux-amd64"; }

ConfigClient::ConfigClient(std::function<std::filesystem::path()> program, std::chrono::milliseconds reply_timeout)
    : program_(std::move(program)), reply_timeout_(reply_timeout) {}

ConfigClient::~ConfigClient() { stop_probe(); }

// Waits for a request in progress, since that holds the mutex during its whole exchange. The mutex
// is not recursive, so code already holding it has to call stop_probe_locked instead.
void ConfigClient::stop_probe() {
  std::lock_guard lock(mutex_);
  stop_probe_locked();
}

std::optional<std::uint32_t> ConfigClient::probe_pid() {
  std::lock_guard lock(mutex_);
  if (!probe_) return std::nullopt;
  return probe_->process.id();
}

void ConfigClient::stop_probe_locked() {
  if (!probe_) return;
  Probe probe = std::move(*probe_);
  probe_.reset();
  auto ended = probe.process.try_wait();
  // If the status cannot be read, the process is treated as still running. The wait after the kill
  // reaps it, so no zombie is left.
  if (!ended || !*ended) {
    (void)probe.process.kill();
    (void)probe.process.wait();
  }
  // Dropping the input and the receiving end lets the reader thread stop.
}

// The slot is filled as the last step, so a failure on the way leaves it empty and a later request
// can try again.
std::expected<void, AppError> ConfigClient::start_probe_locked() {
  std::filesystem::path program = program_();
  std::error_code ec;
  // The overload with an error code does not throw; an absent path and a failed lookup both end in
  // the missing-probe text.
  if (!std::filesystem::is_regular_file(program, ec)) return std::unexpected(AppError::refused(std::string(kProbeMissing)));
  sys::Command command;
  command.program = program.string();
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Pipe;
  options.stdout_mode = sys::Stdio::Pipe;
  // Nothing here reads the error stream, and a pipe that nobody drains could fill up and block the
  // probe.
  options.stderr_mode = sys::Stdio::Null;
  options.kill_on_close = true;
  auto process = sys::spawn(command, options);
  if (!process) return std::unexpected(AppError::io(process.error()));
  (void)platform::bind_to_kill_job(*process);  // a probe left unbound still works
  auto [sender, receiver] = sync::make_channel<Line>();
  sys::PipeEnd output = process->take_stdout();
  bool started = sync::spawn_detached_named(
      "tarvel-config", [output = std::move(output), sender = std::move(sender)]() mutable {
        read_probe_output(std::move(output), std::move(sender));
      });
  // Without a reader thread no reply could ever arrive, so the new process is ended and reaped
  // before the error is returned.
  if (!started) {
    sys::IoError refused = sync::spawn_failure();
    (void)process->kill();
    (void)process->wait();
    return std::unexpected(AppError::io(refused));
  }
  Probe probe{std::move(*process), {}, std::move(receiver)};
  // Taken from the probe's own process, because the local one has just been moved from.
  probe.input = probe.process.take_stdin();
  probe_.emplace(std::move(probe));
  return {};
}

// Makes at most two attempts with the same line and id. A failed write or an ended output leads to
// a new probe once; a timeout or a reply with the wrong id fails the request at once.
std::expected<std::string, AppError> ConfigClient::exchange_locked(const std::string& line, const std::string& id) {
  std::optional<std::string> reply;
  for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
    if (probe_) {
      auto ended = probe_->process.try_wait();
      // A probe that ended since the last request is replaced here without costing an attempt. A
      // failed status query counts as ended.
      if (!ended || *ended) stop_probe_locked();
    }
    if (!probe_) {
      if (auto started = start_probe_locked(); !started) return std::unexpected(started.error());
    }
    if (!probe_->input.write_all(line)) {
      stop_probe_locked();
      continue;
    }
    std::optional<Line> message;
    // The deadline is set anew for each attempt, so a probe that dies late can be followed by
    // another full wait.
    auto status = probe_->replies.receive_until(std::chrono::steady_clock::now() + reply_timeout_, message);
    // The probe has to go as well: its late reply would otherwise be read as the answer to the
    // next request.
    if (status == sync::ReceiveStatus::TimedOut) {
      stop_probe_locked();
      return std::unexpected(AppError::refused(std::string(kProbeTimeout)));
    }
    // The message is an optional inside an optional; an empty inner one is the reader's end
    // marker.
    if (status == sync::ReceiveStatus::Disconnected || !*message) {
      stop_probe_locked();
      continue;
    }
    reply = std::move(**message);
  }
  if (!reply) return std::unexpected(AppError::refused(std::string(kProbeExited)));
  auto reply_id = decode_reply_id(*reply);
  if (!reply_id || reply_id->id != id) {
    stop_probe_locked();
    return std::unexpected(AppError::refused(std::string(kProbeMismatch)));
  }
  return std::move(*reply);
}

std::expected<json::Value, AppError> ConfigClient::request(std::string_view op, const json::Value& settings,
                                                           const json::Object& extras) {
  json::Value request{json::Object{}};
  json::Object& members = request.as_object();
  members.set("op", json::Value(std::string(op)));
  members.set("settings", settings);
  for (const auto& [key, value] : extras) members.set(key, value);
  // The key is taken before the id is added, as a random id would make every key new. Member order
  // is part of the text, so {"x":1,"y":2} and {"y":2,"x":1} are separate entries.
  std::string text = compact_request_text(request);
  crypto::Sha256Digest key = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));

  std::string reply_text;
  {
    std::lock_guard lock(mutex_);
    auto cached = std::find_if(cache_.begin(), cache_.end(), [&](const auto& entry) { return entry.first == key; });
    if (cached != cache_.end()) {
      // Relinks the entry as the most recently used without copying it, which keeps eviction from
      // the front correct.
      cache_.splice(cache_.end(), cache_, cached);
      reply_text = cache_.back().second;
    } else {
      std::string id = settings::random_uuid_v4();
      members.set("id", json::Value(id));
      auto reply = exchange_locked(compact_request_text(request) + "\n", id);
      if (!reply) return std::unexpected(reply.error());
      // Reached by any reply whose id matched, error replies included; failures of the exchange
      // itself have returned above and are not remembered.
      cache_.emplace_back(key, *reply);
      while (cache_.size() > kCacheSize) cache_.pop_front();
      reply_text = std::move(*reply);
    }
  }

  auto value = json::parse_json_text(reply_text);
  if (!value) return std::unexpected(AppError::invalid_json(value.error()));
  // Runs for remembered replies too, so a repeated bad request gives the same error without asking
  // the probe. An empty string, 0 or null as detail falls back to the general text.
  if (const json::Value* kind = value->get("kind"); kind && kind->is_string() && kind->as_string() == "error") {
    const json::Value* detail = value->get("detail");
    if (detail != nullptr && detail->truthy()) return std::unexpected(AppError::refused(text::py_str(*detail)));
    return std::unexpected(AppError::refused(std::string(kProbeFailed)));
  }
  return std::move(*value);
}

ConfigClient& config_client() {
  // Initialisation of a local static is thread-safe, so first callers on several threads get one
  // client. Its destructor never runs, which leaves ending its probe to stop_config_probe.
  static ConfigClient* client = new ConfigClient([] { return probe_path(); });
  return *client;
}

std::expected<json::Value, AppError> request_core_config(std::string_view op, const json::Value& settings,
                                                         const json::Object& extras) {
  return config_client().request(op, settings, extras);
}

void stop_config_probe() { config_client().stop_probe(); }

}  // namespace tarvel::core
