/*
 * Samples the exits of one source's nodes over several rounds and settles a status per node.
 * run_exit_stability passes each round a callback into sample_node_exit, which writes the shared
 * `document` under `mutex` and bumps `revision`. After the rounds it closes the probe session,
 * hands a copy of the results to the store hook, and after that clears `active` and calls
 * `on_change`. A stop is a flag under `control_mutex`, the mutex the pause waits on; where both
 * locks are held, `mutex` is taken first.
 */
#include "desktop/checks/exit_stability.h"

#include <chrono>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit_round.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::checks {

namespace {

constexpr std::string_view kDesktopLog = "tarvel.desktop";
constexpr std::string_view kSource = "check.stability";

// The comparison ignores ASCII case, so "DIRECT" counts. A missing node or a type that is not text
// gives false, and such a node is still reported when its rounds end inconclusive.
bool without_proxy_exit(const json::Value* node) {
  const json::Value* type = node == nullptr ? nullptr : node->get("type");
  if (type == nullptr || !type->is_string()) return false;
  std::string lower = text::ascii_lower(type->as_string());
  return lower == "pass" || lower == "direct" || lower == "reject";
}

// Guards count_of, whose cast would turn -1 into the largest 64-bit number.
bool non_negative(const json::Value* value) { return value != nullptr && (value->is_u64() || (value->is_i64() && value->as_i64() >= 0)); }

std::uint64_t count_of(const json::Value& value) { return value.is_u64() ? value.as_u64() : static_cast<std::uint64_t>(value.as_i64()); }

// A system clock set before 1970 would give a negative time; it is written as 0.
double seconds_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double seconds = std::chrono::duration<double>(since).count();
  return seconds < 0 ? 0.0 : seconds;
}

// The pause before a later round; false when a cancel ended it.
bool pause_between_rounds(ExitStabilityJob& state) {
  double seconds = state.pause_seconds < 0 ? 0.0 : state.pause_seconds;
  // The steady clock keeps the length of the pause unaffected when the wall clock is set.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::unique_lock lock(state.control_mutex);
  // wait_until returns the predicate's value: true once `stop` is set, false at the deadline,
  // hence the negation. The predicate is also tested before sleeping, so a stop that came earlier
  // is not missed, even with a pause of zero.
  return !state.pause.wait_until(lock, deadline, [&] { return state.stop; });
}

}  // namespace

json::Value exit_stability_first_document(const json::Value& source, std::uint64_t rounds, std::size_t candidates) {
  // `total` counts samples, not nodes: 3 rounds over 6 nodes give 18, which `done` reaches if no
  // round is cut short.
  return json::Object{{"source", source},
                      {"active", true},
                      {"round", 1},
                      {"rounds", json::Value::u64(rounds)},
                      {"done", 0},
                      {"total", json::Value::u64(rounds * candidates)},
                      {"results", json::Object{}},
                      {"cancelled", false},
                      {"error", ""},
                      {"checked_at", nullptr}};
}

void stop_exit_stability_for_quit(ExitStabilityJob& state) {
  {
    std::lock_guard lock(state.mutex);
    {
      std::lock_guard control(state.control_mutex);
      // Written under the mutex the pause waits with, so the flag cannot change between the
      // pause's test of it and its going to sleep, where the wake would be lost.
      state.stop = true;
    }
    std::lock_guard exiting(state.exiting_mutex);
    state.exiting = true;
  }
  state.pause.notify_all();
}

bool sample_node_exit(ExitStabilityJob& state, const json::Object& nodes, std::uint32_t round,
                      const std::string& name, const std::optional<std::string>& sample) {
  // The cancel is tested under the lock that also covers the writes, so once a stop made under
  // `mutex` is through, a late sample changes neither `done` nor `revision`.
  std::lock_guard lock(state.mutex);
  if (state.cancel_requested()) return false;
  if (!state.document.is_object()) state.document = json::Object{};
  json::Object& document = state.document.as_object();

  const json::Value* node = nodes.find(name);
  std::optional<json::Value> stored;
  if (node != nullptr) {
    const json::Value* bookkeeping = node->get("_tarvel");
    // The address from an earlier sampling is a baseline only while `exit_ip_changed` is not set.
    // Otherwise the node is judged by this run's addresses alone, and three equal samples make it
    // stable although the old address differs.
    if (bookkeeping != nullptr && bookkeeping->is_object() && !json::truthy(bookkeeping->get("exit_ip_changed"))) {
      if (const json::Value* sampled = bookkeeping->get("sampled_exit_ip")) stored = *sampled;
    }
  }

  json::Value* results = document.find("results");
  if (results == nullptr) results = &document.push_back("results", json::Object{});
  // A `results` or record of the wrong type is replaced rather than refused; a document holding
  // "results":[] goes on with an empty object.
  if (!results->is_object()) *results = json::Object{};
  json::Value* record = results->as_object().find(name);
  if (record == nullptr) {
    record = &results->as_object().push_back(
        name, json::Object{{"ips", json::Array{}}, {"successes", 0}, {"status", "pending"}});
  }
  if (!record->is_object()) *record = json::Object{{"ips", json::Array{}}, {"successes", 0}, {"status", "pending"}};
  json::Object& fields = record->as_object();

  // A missing or empty sample is a failed measurement: it adds no success and no address, yet
  // `done` still advances below.
  if (sample && !sample->empty()) {
    const json::Value* successes = fields.find("successes");
    fields.set("successes", json::Value::u64(non_negative(successes) ? count_of(*successes) + 1 : 1));
    json::Value* ips = fields.find("ips");
    if (ips != nullptr && ips->is_array()) {
      bool seen = false;
      for (const json::Value& ip : ips->as_array()) seen = seen || (ip.is_string() && ip.as_string() == *sample);
      // Equal addresses are kept once, so the size of `ips` is the number of different exits seen.
      if (!seen) ips->as_array().emplace_back(*sample);
    }
  }

  const json::Value* ips_value = fields.find("ips");
  static const json::Array no_ips;
  const json::Array& ips = ips_value != nullptr && ips_value->is_array() ? ips_value->as_array() : no_ips;
  bool differs = false;
  if (stored && stored->truthy()) {
    for (const json::Value& ip : ips) differs = differs || !(ip == *stored);
  }
  // One deviating address settles the verdict in whatever round it appears. Addresses are not
  // removed from `ips`, so later samples come to "changed" again.
  if (differs || ips.size() >= 2) {
    fields.set("status", "changed");
    settings::record_exception(kSource, "exit_changed");
  } else if (round == state.round_count) {
    // In the last round the successes must equal the round number: 3 of 3 is stable, 2 of 3 is
    // incomplete. Before that the status stays as it was, "pending" for a new record.
    const json::Value* successes = fields.find("successes");
    bool stable = non_negative(successes) && count_of(*successes) == round;
    fields.set("status", stable ? "stable" : "incomplete");
    if (!stable && !without_proxy_exit(node)) settings::record_exception(kSource, "inconclusive");
  }

  const json::Value* done = document.find("done");
  document.set("done", json::Value::u64(non_negative(done) ? count_of(*done) + 1 : 1));
  ++state.revision;
  return true;
}

void run_exit_stability(const std::shared_ptr<ExitStabilityJob>& state, const json::Object& candidates,
                        const std::filesystem::path& run_folder) {
  for (std::uint32_t round = 1; round <= state->round_count; ++round) {
    if (state->cancel_requested()) break;
    // Leaving here keeps `round` at the last round that began, as the new number is written after
    // the pause.
    if (round > 1 && !pause_between_rounds(*state)) break;
    {
      std::lock_guard lock(state->mutex);
      if (state->document.is_object()) state->document.as_object().set("round", json::Value::u64(round));
      ++state->revision;
    }
    std::expected<bool, AppError> ran = false;
    try {
      ran = run_exit_stability_round(*state, candidates, run_folder,
                                     [&](const std::string& name, const std::optional<std::string>& sample) {
                                       return sample_node_exit(*state, candidates, round, name, sample);
                                     });
    } catch (...) {
      // An exception that left a thread's function would end the process, so it becomes an
      // ordinary failure and the closing steps below still run.
      ran = std::unexpected(AppError::internal("panic"));
    }
    // True goes on to the next round, false ends the job without an error text, and a failure also
    // sets `error`.
    if (ran && *ran) continue;
    if (!ran) {
      // A failure after a cancel is not recorded as an exception, though it is still logged and
      // put in the document.
      if (!state->cancel_requested()) settings::record_exception(kSource, "check_failed");
      log::warning(kDesktopLog, fmt::format("出口稳定性检测中断：{}", ran.error().message));
      std::lock_guard lock(state->mutex);
      if (state->document.is_object()) state->document.as_object().set("error", std::string(kRoundInterrupted));
    }
    break;
  }

  std::shared_ptr<ProbeSession> session;
  {
    std::lock_guard slot(state->probe_mutex);
    // The session is moved out under the lock and closed after its release, so nobody waits on
    // `probe_mutex` for the close.
    session = std::move(state->probe);
  }
  if (session) session->close();

  // Copies let the store hook run without `mutex`, so the document stays readable during a slow
  // save.
  json::Value source;
  json::Object results;
  {
    std::lock_guard lock(state->mutex);
    if (const json::Value* kept = state->document.get("source")) source = *kept;
    if (const json::Value* kept = state->document.get("results"); kept != nullptr && kept->is_object()) {
      results = kept->as_object();
    }
  }
  // A job the quit cut off saves too: the quit waits for this thread a bounded time without
  // holding the operation slot the save takes, and only takes the slot after that wait.
  if (!source.is_null() && state->result_store_hook) {
    // A returned error and an exception end the same way. If a round failed as well, this later
    // text replaces the round's.
    bool saved = true;
    try {
      auto stored = state->result_store_hook(source, candidates, results);
      if (!stored) {
        log::error(kDesktopLog, fmt::format("未能保存出口筛选结果：{}", stored.error().message));
        saved = false;
      }
    } catch (...) {
      log::error(kDesktopLog, "未能保存出口筛选结果");
      saved = false;
    }
    if (!saved) {
      std::lock_guard lock(state->mutex);
      if (state->document.is_object()) state->document.as_object().set("error", std::string(kVerdictsNotSaved));
    }
  }

  json::Value changed;
  {
    std::lock_guard lock(state->mutex);
    if (!state->document.is_object()) state->document = json::Object{};
    json::Object& document = state->document.as_object();
    // Cleared after the save, so whoever sees the job inactive also finds the save's error in
    // place.
    document.set("active", false);
    document.set("cancelled", state->cancel_requested());
    document.set("checked_at", seconds_since_epoch());
    ++state->revision;
    // The copy allows `on_change` to be called with the lock released.
    changed = state->document;
  }
  if (state->on_change) state->on_change(changed);
}

}  // namespace tarvel::checks
