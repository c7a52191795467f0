// tarvel-checks: drives the desktop's exit and network checks from the shell for tests.
//
//   tarvel-checks session [--app-dir DIR]
//
// One JSON command {"op": ..., ...} per input line; one compact UTF-8 line per command, in
// order: {"ok":true,"value":V} or {"ok":false,"code":C,"error":T}. For a probe failure C is
// the failure's kind (Message, Timeout, CertificateVerify, TlsEof, Tls, ConnectionReset,
// ConnectionRefused, Other) and T its reported text; for an application error C is its code
// word. DIR stands for the application folder (default: the folder above this tool's own);
// TARVEL_HOME is the data folder. Standard error carries the log records and one line
// "exception <source> <reason>" per recorded exception. A `proxy` member is a local port
// on 127.0.0.1.
//
// Ops: check_request {host, path, proxy?, method?, accept?, max_bytes?, timeout?,
// user_agent?, referer?} -> {status, elapsed_ms, body}; chrome_variations_country {proxy?}
// -> {status, country}; is_global_ip {text} -> true/false; check_public_ip_value {text}
// and check_country_code_value {text?} -> the accepted text; service_catalog {lookup, id?}
// with lookup catalog, service_domains (id), claude_service_domains, category_ids (sorted),
// domain_service_ids, client_executable_kinds (objects in their order; with id: the one
// value or null) or chrome_probe_countries (sorted; with id: whether it is one);
// parse_service_url {url} -> null; service_request_json {url, limit, body?} -> {status,
// body} or null; lookup_exit_geo, lookup_exit_ip, query_chrome_country {proxy?};
// lookup_ip_location {proxy, address}; echo_public_ip {host, proxy?}, direct_public_ip
// {proxy?}, cdn_trace {host, proxy?}; probe_generate_204 {port, timeout};
// fetch_public_ip_via_proxy {port, host, timeout}; lookup_split_exits {port, source,
// retry?}; detect_route_exit_ip {port, expected?} and detect_node_exit_ip {port,
// expected?, fallback?} -> {"found": V} or {"nothing": true}; probe_route_exit {port,
// expected} -> the address text; html_unescape, html_text_lines, html_cell_text {text}.
//
// run_route_picker {spec: {route, group, candidates, paths?}, rounds: [[delay or null, ...]
// per full round], monitor?: [delay or null per monitoring check], select_fails?: [k-th
// select calls, from 1, that the core refuses]} runs the picker body over that script with
// waits that return at once; a monitoring check past the end of `monitor` gets no answer,
// and the picker is stopped when it asks for a full round past the end of `rounds`. ->
// {selections: [[group, member]...], log: [[level, message]...], waits: [seconds...],
// picks: the page's route_picks}.
//
// compute_client_rates {steps: [{u, t, request_wall, connections: [{id?, start?, chains?,
// upload?, download?, kind: 0 web, 1 cli, 2 desktop, 3 other}]}]} records each step's
// connections and measures them against the step before -> per step {rates: {web, cli,
// desktop, other: {upload_rate, download_rate (null when not valid), partial}}, counters:
// {before_previous, kind_changed, rebuilt, regressed}, entry: the history entry}.
//
// run_traffic_sampler {port, secret, routes, cycles} runs that many sampler cycles, one
// second apart, against the controller on 127.0.0.1:port -> the report of each cycle (null
// for a cycle without one).
//
// Latency ops, on the session's one latency worker (its probe kept between commands, its
// working folder TARVEL_HOME/run): run_latency_job {nodes, names, id, cancel_after_ms?}
// -> {result ("ok" or {code, error}), results, sent (the op of each command written),
// probe_pid}; a failed job closes the probe as the desktop's job thread does.
// build_probe_proxies {nodes} -> [proxies, aliases]; kill_latency_probe sends SIGKILL to
// the held probe.
//
// Exit-stability ops: run_exit_stability_round {nodes, cancel_after_ms?} runs one sampling
// round on the session's one job (its probe kept between commands, its working folder
// TARVEL_HOME/run) -> {result (true, false or {code, error}), samples ([name, sample or
// null] in report order), sent (the ops written on the round's probe), probe_pid};
// run_exit_stability {nodes, source, pause_seconds?} runs a whole job on a fresh state whose
// store hook records its arguments -> {document, stored ([source, results] or null)}.
//
// The Claude monitor's ops are listed in claude_ops.cpp, the network trace ops in trace_ops.cpp.
// Node, chain and route checks through temporary cores: test_node {node, upstream,
// expected} and test_chain {nodes, chain, expected} -> the result; check_route {settings,
// index, serves: the route names a running core serves, endpoint?: {port, secret} of its
// controller} -> the record the check stores; start_listen_core {config, port} ->
// {probe_pid}, the core held until release_listen_core; direct_ip_report {} -> the report.
// Leak ops (tools/tarvel-checks/leak_ops.cpp), named after the functions, members after
// their arguments, a proxy a port or null: env_get_json, ip_details, lookup_ip_details,
// start_dns_leak_test, fetch_dns_leak_results, fetch_dns_leak_results_with_retry,
// lookup_ip_json, detect_ipv6_exit, as_number_text, split_asn_org, same_network,
// classify_exit_match ([verdict, label]), format_ip_location, resolver_places ([countries,
// orgs]; records default to the rows), resolver_categories_text, build_leak_report
// (policy stands in for the policy reading), run_leak_probes, read_webrtc_policy_owner;
// with --manual-clock, advance_clock {seconds} moves the IP details cache's clock.
// Browser leak check ops (tools/tarvel-checks/browser_ops.cpp): run_browser_check {route,
// port, expected, inline} (the route stands in for its resolution, generation 0; an empty
// expected is looked up through the port), await_browser_report {route, port, expected},
// browser_report_or_waiting, stop_previous_browser_check, browser_check_calls -> [{"open":
// URL} | {"changed": true} | {"record": [source, reason]} | {"log": [level, target,
// message]} | {"progress": value}] since the last ask, evaluate_webrtc_and_ipv6 {report},
// canonical_ip_text {value, v6_only}, unique_public_ips {value}.
// Page reports: parse_fingerprint_page {text} -> the page report; read_purity_answer
// {body} -> {ip, score, residential, broadcast} (null for unknown); read_fraud_score_page
// {text} -> {risk, score, blacklists: {name: listed}, flags: {marker: set}}; a failure of
// either is code Message with its text; json_string_field {text, key} -> text or null;
// parse_purity_reports {fraud, purity}, each one of those answers or {"failure": TEXT} ->
// {purity, items}; collect_fingerprint_reports {proxy, expected?, via?} -> the report
// (with expected: compared with it, and via, expected and mismatch set); probe_ai_platforms
// {name, proxy?} -> the platform target.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/text/unicode.h"
#include "desktop/checks/check_classification.h"
#include "desktop/checks/client_rates.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/exit/exit_detection.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/checks/exit_probe.h"
#include "desktop/checks/exit_round.h"
#include "desktop/checks/exit_stability.h"
#include "desktop/checks/node_test_env.h"
#include "desktop/checks/pages/exit_fingerprint.h"
#include "desktop/checks/pages/fingerprint_page.h"
#include "desktop/checks/pages/html_text.h"
#include "desktop/checks/pages/purity_reports.h"
#include "desktop/checks/services/ai_platforms.h"
#include "desktop/checks/pages/split_exits.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/checks/transport/route_port_probes.h"
#include "desktop/checks/route_picker.h"
#include "desktop/checks/traffic_sampler.h"
#include "common/sys/app_clock.h"
#include "desktop/checks/latency_worker.h"
#include "desktop/checks/listen_core.h"
#include "desktop/checks/node_tests.h"
#include "desktop/checks/route_check.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/service_catalog.h"
#include "desktop/service_client/service_client.h"
#include "tools/tarvel-checks/browser_ops.h"
#include "tools/tarvel-checks/leak_ops.h"
#include "tools/tarvel-checks/claude_ops.h"
#include "tools/tarvel-checks/trace_ops.h"

namespace {

namespace fs = std::filesystem;
namespace json = tarvel::json;
namespace checks = tarvel::checks;
using tarvel::settings::AppError;

// What a failed op hands to answer(), which writes code and text as the "code" and "error" members
// of the output line.
struct Failure {
  std::string code;
  std::string text;
};
using Result = std::expected<json::Value, Failure>;

// The two overloads bring both error families to one shape: a probe error gives its kind's name as
// the code, an application error its code word.
Failure failure_of(const checks::ProbeError& error) {
  return {std::string(checks::probe_error_name(error.kind)), checks::probe_error_message(error).text};
}
Failure failure_of(const AppError& error) {
  return {std::string(tarvel::settings::error_code(error)), error.message};
}
// Gives refused commands the code of an internal application error, so a caller tells them from
// other internal errors by the text alone.
Failure bad_command(std::string text) { return failure_of(AppError::internal(std::move(text))); }

// Drops the spaces after commas and colons, so a result reads {"ok":true,"value":1}. Line breaks
// inside strings are escaped by JSON, which keeps one answer on one line.
std::string line_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(value, options);
}

// Returns a static null for a missing key, so nested reads such as member(member(c, "spec"),
// "paths") need no pointer checks. The result refers into the command, which has to stay alive
// while it is used.
const json::Value& member(const json::Value& command, std::string_view key) {
  static const json::Value null;
  const json::Value* v = command.get(key);
  return v == nullptr ? null : *v;
}

std::optional<std::string> optional_text(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

// Missing, null and non-string members all read as an empty text here; use optional_text() where
// the difference matters.
std::string text_member(const json::Value& command, std::string_view key) {
  return optional_text(command, key).value_or(std::string());
}

// Accepts the three number forms the JSON value keeps apart, so 5 and 5.0 mean the same. A numeric
// string gives no value, and callers then apply their own default.
std::optional<double> number_member(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  if (v.is_double()) return v.as_double();
  return std::nullopt;
}

// Anything but an unsigned integer up to 65535 means no proxy, without an error: 65535 gives an
// endpoint, 65536 and -1 give none. Port 0 passes this test.
std::optional<checks::ProxyEndpoint> proxy_of(const json::Value& command) {
  const json::Value& v = member(command, "proxy");
  if (!v.is_u64() || v.as_u64() > 65535) return std::nullopt;
  return checks::ProxyEndpoint{"127.0.0.1", static_cast<std::uint16_t>(v.as_u64())};
}

// Each optional member has its default here: GET, any content type, 65536 bytes and 10 seconds. A
// max_bytes that is not an unsigned integer, such as -1, also falls back to 65536. An HTTP status
// is reported as a value whatever it is; just a probe error makes the op fail.
Result check_request(const json::Value& c) {
  checks::ProbeRequest request;
  request.method = optional_text(c, "method").value_or("GET");
  request.accept = optional_text(c, "accept").value_or("*/*");
  const json::Value& max = member(c, "max_bytes");
  request.max_bytes = max.is_u64() ? max.as_u64() : 65536;
  request.timeout = number_member(c, "timeout").value_or(10.0);
  request.user_agent = optional_text(c, "user_agent");
  request.referer = optional_text(c, "referer");
  auto response = checks::check_transport()->request(proxy_of(c), text_member(c, "host"), text_member(c, "path"), request);
  if (!response) return std::unexpected(failure_of(response.error()));
  json::Object out;
  out.push_back("status", json::Value(static_cast<std::uint64_t>(response->status)));
  out.push_back("elapsed_ms", json::Value(response->elapsed_ms));
  // The body can hold any bytes, so invalid UTF-8 is replaced before it goes into a JSON string.
  out.push_back("body", json::Value(tarvel::text::utf8_lossy(response->body)));
  return json::Value(std::move(out));
}

// An answer without a country is still a success, with country null next to its status.
Result chrome_variations_country(const json::Value& c) {
  auto answer = checks::check_transport()->chrome_variations_country(proxy_of(c));
  if (!answer) return std::unexpected(failure_of(answer.error()));
  json::Object out;
  out.push_back("status", json::Value(static_cast<std::uint64_t>(answer->status)));
  out.push_back("country", answer->country ? json::Value(*answer->country) : json::Value());
  return json::Value(std::move(out));
}

// Text that can't be read as an address is a failed command and not false, so false is kept for
// addresses that were read and judged not global.
Result is_global_ip(const json::Value& c) {
  auto address = checks::read_ip_text(text_member(c, "text"));
  if (!address) return std::unexpected(bad_command("not an IP address: " + text_member(c, "text")));
  return json::Value(checks::is_global_ip(*address));
}

// Shared by the value checkers: it hands back the text the checker returned, which need not be the
// text that was sent in.
Result accepted(std::expected<std::string, checks::ProbeError> checked) {
  if (!checked) return std::unexpected(failure_of(checked.error()));
  return json::Value(*checked);
}

// Answers one table lookup per command. The id is optional and its effect depends on the lookup:
// it picks one entry of a text table, turns the country list into a membership test, names the
// service for service_domains, and is ignored by the others.
Result service_catalog(const json::Value& c) {
  namespace settings = tarvel::settings;
  std::string lookup = text_member(c, "lookup");
  std::optional<std::string> id = optional_text(c, "id");
  // Copies each item into a std::string, so the same lambda serves lists of strings and of string
  // views.
  auto texts = [](const auto& list) {
    json::Array out;
    for (const auto& item : list) out.emplace_back(std::string(item));
    return json::Value(std::move(out));
  };
  // With an id the answer is that entry's text, or null when the key is unknown; without one it is
  // the whole table, written in the order entries() gives.
  auto table = [&](const settings::OrderedTextMap& map) {
    if (id) {
      const std::string* found = map.find(*id);
      return found == nullptr ? json::Value() : json::Value(*found);
    }
    json::Object out;
    for (const auto& [key, value] : map.entries()) out.push_back(key, json::Value(value));
    return json::Value(std::move(out));
  };
  if (lookup == "catalog") return settings::load_service_catalog();
  if (lookup == "service_domains") {
    const auto* domains = settings::service_domains(id.value_or(""));
    return domains == nullptr ? json::Value() : texts(*domains);
  }
  if (lookup == "claude_service_domains") return texts(settings::claude_service_domains());
  // Going through a std::set sorts the ids and drops duplicates, so the output doesn't depend on
  // the order of the source. The country codes below are treated the same way.
  if (lookup == "category_ids") return texts(std::set<std::string>(settings::category_ids().begin(), settings::category_ids().end()));
  if (lookup == "domain_service_ids") return table(settings::domain_service_ids());
  if (lookup == "client_executable_kinds") return table(settings::client_executable_kinds());
  if (lookup == "chrome_probe_countries") {
    const auto& codes = settings::chrome_probe_countries();
    // An id changes the kind of answer from a list to true or false, and an unknown code is false
    // rather than null.
    if (id) return json::Value(codes.contains(*id));
    return texts(std::set<std::string_view>(codes.begin(), codes.end()));
  }
  return std::unexpected(bad_command("unknown lookup: " + lookup));
}

// A missing or invalid port becomes 0 and is passed on as such; the ops that refuse a bad port
// test it themselves instead of calling this.
std::uint16_t port_member(const json::Value& command) {
  const json::Value& v = member(command, "port");
  return v.is_u64() && v.as_u64() <= 65535 ? static_cast<std::uint16_t>(v.as_u64()) : 0;
}

// Wraps a bare error text as a probe error of the Message kind, so failures that carry just a text
// get the same code and text form as the others.
Failure message(std::string text) { return failure_of(checks::ProbeError::message(std::move(text))); }

// Keeps three outcomes apart: an error fails the op, a detection that ran but found no value gives
// {"nothing": true}, and a found value is put under "found".
Result detection(const checks::ExitDetection& found) {
  if (!found) return std::unexpected(message(found.error()));
  if (!*found) return json::Value(json::Object{{"nothing", true}});
  return json::Value(json::Object{{"found", **found}});
}

// Runs the exit lookups, chosen by name. The transport and the environment are fetched anew for
// each command. Some checks report errors as a ProbeError, which goes through failure_of(), and
// others as a plain text, which goes through message(); the branch has to use the one that fits
// its check.
Result exit_ops(std::string_view op, const json::Value& c) {
  auto transport = checks::check_transport();
  auto env = checks::network_check_env();
  if (op == "lookup_exit_geo") {
    auto found = checks::lookup_exit_geo(*transport, proxy_of(c));
    if (!found) return std::unexpected(failure_of(found.error()));
    return std::move(*found);
  }
  if (op == "lookup_exit_ip") return checks::lookup_exit_ip(*transport, proxy_of(c));
  if (op == "query_chrome_country") {
    auto found = checks::query_chrome_country(*transport, proxy_of(c));
    if (!found) return std::unexpected(failure_of(found.error()));
    return json::Value(*found);
  }
  // Returned directly, as are lookup_exit_ip, direct_public_ip and cdn_trace: these calls give a
  // value without an error side, so the op can't fail.
  if (op == "lookup_ip_location") return checks::lookup_ip_location(proxy_of(c), text_member(c, "address"));
  if (op == "echo_public_ip") {
    auto found = env->echo_public_ip(text_member(c, "host"), proxy_of(c));
    if (!found) return std::unexpected(failure_of(found.error()));
    return json::Value(*found);
  }
  if (op == "direct_public_ip") return env->direct_public_ip(proxy_of(c));
  if (op == "cdn_trace") return env->cdn_trace(text_member(c, "host"), proxy_of(c), nullptr);
  if (op == "probe_generate_204") {
    auto status = checks::probe_generate_204(port_member(c), number_member(c, "timeout").value_or(5.0));
    if (!status) return std::unexpected(failure_of(status.error()));
    return json::Value(static_cast<std::uint64_t>(*status));
  }
  if (op == "fetch_public_ip_via_proxy") {
    auto found = checks::fetch_public_ip_via_proxy(port_member(c), text_member(c, "host"),
                                                   number_member(c, "timeout").value_or(5.0));
    if (!found) return std::unexpected(failure_of(found.error()));
    return json::Value(*found);
  }
  if (op == "lookup_split_exits") {
    const json::Value* retry = c.get("retry");
    auto found = checks::lookup_split_exits(checks::ProxyEndpoint{"127.0.0.1", port_member(c)}, text_member(c, "source"),
                                            {}, retry != nullptr && retry->truthy());
    if (!found) return std::unexpected(message(found.error()));
    return std::move(*found);
  }
  if (op == "detect_route_exit_ip") {
    // Both callbacks capture node by value, so each holds its own copy of the handle while the
    // detection runs.
    auto node = checks::node_test_env();
    return detection(checks::detect_route_exit_ip(
        [node](std::uint16_t p, const std::string& host, double t) { return node->public_ip_via_port(p, host, t); },
        [node](std::uint16_t p, const std::string& side) { return node->loopback_split_exit(p, side); },
        port_member(c), text_member(c, "expected")));
  }
  if (op == "detect_node_exit_ip") {
    const json::Value* fallback = c.get("fallback");
    return detection(
        checks::detect_node_exit_ip(port_member(c), text_member(c, "expected"), fallback != nullptr && fallback->truthy()));
  }
  if (op == "probe_route_exit") {
    auto found = checks::probe_route_exit(port_member(c), text_member(c, "expected"));
    if (!found) return std::unexpected(failure_of(found.error()));
    // The exit arrives as an address and not as text, so it is written in canonical form for the
    // answer.
    return json::Value(checks::canonical_ip_text(*found));
  }
  // Reached when operations() forwards a name that has no branch above, so a new entry there needs
  // a branch here too.
  return std::unexpected(bad_command("unknown op: " + std::string(op)));
}

// Null stands for a probe without an answer. Any other value that is not an unsigned integer reads
// the same way, so 40 is a delay while -1 and 40.5 are not.
std::optional<std::uint64_t> delay_of(const json::Value& v) {
  if (v.is_u64()) return v.as_u64();
  return std::nullopt;
}

// Items that are not strings are skipped, so the result can be shorter than the list: ["a", 1,
// "b"] gives two texts. A value that is not a list gives none.
std::vector<std::string> texts_of(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json::Value& item : v.as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

// The picker's core as a script: full rounds and monitoring checks answer in order.
class ScriptedPickerEnv : public checks::RoutePickerEnv {
 public:
  // Copies the whole script out of the command up front. A round that is not a list is still
  // stored, as an empty one, so the later rounds keep their places and each candidate of that
  // round gets no answer. Missing lists leave an empty script.
  ScriptedPickerEnv(const json::Value& command, std::shared_ptr<tarvel::core::RoutePickerState> state)
      : state_(std::move(state)) {
    const json::Value& rounds = member(command, "rounds");
    if (rounds.is_array()) {
      for (const json::Value& round : rounds.as_array()) {
        std::vector<std::optional<std::uint64_t>> delays;
        if (round.is_array()) {
          for (const json::Value& d : round.as_array()) delays.push_back(delay_of(d));
        }
        rounds_.push_back(std::move(delays));
      }
    }
    const json::Value& monitor = member(command, "monitor");
    if (monitor.is_array()) {
      for (const json::Value& d : monitor.as_array()) monitor_.push_back(delay_of(d));
    }
    const json::Value& fails = member(command, "select_fails");
    if (fails.is_array()) {
      for (const json::Value& k : fails.as_array()) {
        if (k.is_u64()) select_fails_.insert(k.as_u64());
      }
    }
  }

  // Gives the next scripted round, fitted to the number of candidates: with three candidates and
  // the round [40, null] the delays are 40, none, none, and surplus entries are ignored. Past the
  // last round it sets the stop signal and reports no answers, which is how a scripted run comes
  // to its end.
  std::vector<std::optional<std::uint64_t>> probe_round(const std::vector<std::string>& candidates) override {
    std::vector<std::optional<std::uint64_t>> delays(candidates.size());
    if (next_round_ >= rounds_.size()) {
      tarvel::sync::stop_signal(state_->stop);
      return delays;
    }
    const auto& round = rounds_[next_round_++];
    for (std::size_t i = 0; i < delays.size() && i < round.size(); ++i) delays[i] = round[i];
    return delays;
  }
  // Answers come in script order whichever candidate is asked about. Once they run out each
  // further check gets no answer, but unlike probe_round() this does not stop the picker.
  std::optional<std::uint64_t> probe_candidate_delay(const std::string&) override {
    if (next_monitor_ >= monitor_.size()) return std::nullopt;
    return monitor_[next_monitor_++];
  }
  std::expected<void, AppError> select_candidate(const std::string& group, const std::string& name) override {
    // The count goes up before the test and includes refused calls, so select_fails [2] refuses
    // the second call, and the third is accepted whether or not it repeats the second. Refused
    // calls are left out of selections.
    if (select_fails_.contains(++selects_)) return std::unexpected(AppError::refused("内核未接受代理策略。"));
    selections.push_back(json::Value(json::Array{json::Value(group), json::Value(name)}));
    return {};
  }

  // Accepted selections in call order, moved into the answer once the picker has returned.
  json::Array selections;

 private:
  // The same state the picker runs on, held so that the end of the script can stop it from inside
  // a probe.
  std::shared_ptr<tarvel::core::RoutePickerState> state_;
  std::vector<std::vector<std::optional<std::uint64_t>>> rounds_;
  std::vector<std::optional<std::uint64_t>> monitor_;
  std::set<std::uint64_t> select_fails_;
  std::size_t next_round_ = 0;
  std::size_t next_monitor_ = 0;
  std::uint64_t selects_ = 0;
};

// Replaces waiting with bookkeeping: each requested wait is noted and returns at once, so a run of
// many intervals takes no real time.
class InstantPickerClock : public checks::PickerClock {
 public:
  bool wait(tarvel::sync::StopSignal& stop, double seconds) override {
    waits.push_back(seconds);
    // The stop flag is guarded by the signal's own mutex. The result says whether a stop was
    // requested.
    std::lock_guard lock(stop.mutex);
    return stop.stopped;
  }
  std::vector<double> waits;
};

// Runs the picker body on this thread, with the scripted core and the instant clock in place of
// real ones. The script, the picker and this function share one state: the script stops the run
// through it, and the page's picks are read from it at the end.
Result run_route_picker(const json::Value& c) {
  const json::Value& spec_value = member(c, "spec");
  tarvel::core::PickEntry spec;
  spec.route = text_member(spec_value, "route");
  spec.group = text_member(spec_value, "group");
  spec.members = texts_of(member(spec_value, "candidates"));
  const json::Value& paths = member(spec_value, "paths");
  if (paths.is_array()) {
    for (const json::Value& path : paths.as_array()) spec.paths.push_back(texts_of(path));
  }
  // Paths are used just when there is one for each candidate. Otherwise all of them are dropped
  // and each candidate becomes its own one-hop path: candidates A and B with the single path [A]
  // give [[A], [B]].
  if (spec.paths.size() != spec.members.size()) {
    spec.paths.clear();
    for (const std::string& name : spec.members) spec.paths.push_back({name});
  }
  auto state = std::make_shared<tarvel::core::RoutePickerState>();
  // The picker's entry has to be in the state before the run, as route_picks_value() below builds
  // the page's picks from that state.
  state->entries = {spec};
  ScriptedPickerEnv env(c, state);
  InstantPickerClock clock;
  json::Array log;
  // Takes over the log sink for the run, so records of the picker's target go into the answer and
  // all others are dropped meanwhile. The sink refers to the local list, so the previous sink must
  // be put back before this function returns.
  auto previous = tarvel::log::set_sink([&log](const tarvel::log::Record& record) {
    if (tarvel::log::target_text(record.target) == "tarvel.route_picker") {
      log.push_back(json::Value(json::Array{json::Value(std::string(tarvel::log::level_name(record.level))),
                                            json::Value(record.message)}));
    }
  });
  checks::run_route_picker(spec, state, env, clock);
  tarvel::log::set_sink(std::move(previous));
  json::Object out;
  // The list is moved out of env, so this has to come after the run, when no further selection can
  // be added.
  out.push_back("selections", json::Value(std::move(env.selections)));
  out.push_back("log", json::Value(std::move(log)));
  out.push_back("waits", json::Value(json::Array(clock.waits.begin(), clock.waits.end())));
  out.push_back("picks", tarvel::core::route_picks_value(*state));
  return json::Value(std::move(out));
}

// Writes an invalid rate as null, so it can't be mistaken for a measured rate of 0.
json::Value rate_value(bool valid, double rate) { return valid ? json::Value(rate) : json::Value(); }

// Feeds the steps through the rate computation as consecutive samples, each measured against the
// one before. The first step has no predecessor and is passed with an empty previous sample.
Result compute_client_rates(const json::Value& c) {
  // The position is the kind number used in the commands and in the rate arrays, so the order is
  // fixed and there must be a name for each of the kClientKinds kinds.
  static const char* const kKinds[] = {"web", "cli", "desktop", "other"};
  std::optional<checks::ConnectionSample> previous;
  json::Array out;
  const json::Value& steps = member(c, "steps");
  if (!steps.is_array()) return std::unexpected(bad_command("steps must be a list"));
  for (const json::Value& step : steps.as_array()) {
    checks::ConnectionSample sample;
    sample.u = number_member(step, "u").value_or(0);
    sample.observed = number_member(step, "t").value_or(0);
    sample.request_wall = number_member(step, "request_wall").value_or(0);
    checks::PartialMarks partial{};
    std::array<std::uint64_t, checks::kClientKinds> active{};
    const json::Value& connections = member(step, "connections");
    if (connections.is_array()) {
      for (const json::Value& connection : connections.as_array()) {
        const json::Value& kind_value = member(connection, "kind");
        // A missing, negative or too large kind counts as 3, other, which also keeps the index
        // inside the arrays below.
        std::size_t kind = kind_value.is_u64() && kind_value.as_u64() < checks::kClientKinds ? kind_value.as_u64() : 3;
        // A connection without a usable id can't be matched with an earlier sample, so it is not
        // recorded; it still counts as active, and its kind is marked partial. With an id it
        // counts as active just when record_connection() accepts it.
        if (!checks::has_usable_id(connection)) {
          partial[kind] = true;
          ++active[kind];
        } else if (checks::record_connection(sample.records, partial, connection, kind)) {
          ++active[kind];
        }
      }
    }
    checks::RateResult result =
        checks::compute_client_rates(sample.records, partial, active, previous, sample.u, sample.observed);
    json::Object rates;
    for (std::size_t k = 0; k < checks::kClientKinds; ++k) {
      const checks::ClientRates& r = result.rates[k];
      rates.push_back(kKinds[k], json::Value(json::Object{{"upload_rate", rate_value(r.upload_valid, r.upload)},
                                                          {"download_rate", rate_value(r.download_valid, r.download)},
                                                          {"partial", json::Value(r.partial)}}));
    }
    json::Object counters{{"before_previous", json::Value(result.counters.before_previous)},
                          {"kind_changed", json::Value(result.counters.kind_changed)},
                          {"rebuilt", json::Value(result.counters.rebuilt)},
                          {"regressed", json::Value(result.counters.regressed)}};
    json::Object answer{{"rates", json::Value(std::move(rates))},
                        {"counters", json::Value(std::move(counters))},
                        {"entry", checks::client_history_entry(sample.observed, result.rates)}};
    out.push_back(json::Value(std::move(answer)));
    // The sample is moved last, because the rates and the history entry above still read it. From
    // here on it is the base for the next step.
    previous = std::move(sample);
  }
  return json::Value(std::move(out));
}

// Runs the cycles on this thread against a real controller, keeping one traffic state throughout
// so that later cycles can build on earlier ones.
Result run_traffic_sampler(const json::Value& c) {
  const json::Value& port = member(c, "port");
  const json::Value& cycles = member(c, "cycles");
  // Port 0 is refused here as well, so the sampler starts with a port from 1 to 65535 or not at
  // all.
  if (!port.is_u64() || port.as_u64() == 0 || port.as_u64() > 65535) return std::unexpected(bad_command("port must be a port number"));
  checks::TrafficState state;
  state.endpoint = tarvel::settings::ControllerEndpoint{text_member(c, "secret"), static_cast<std::uint16_t>(port.as_u64())};
  // The routes are copied into a shared constant array, so the state holds its own copy and not a
  // pointer into the command. Without a list the field keeps its default.
  if (const json::Array* routes = member(c, "routes").if_array()) state.routes = std::make_shared<const json::Array>(*routes);
  checks::Clock clock = tarvel::sys::monotonic_seconds;
  checks::ConnectionsFetch fetch = [](const tarvel::settings::ControllerEndpoint& endpoint) {
    return tarvel::core::fetch_core_connections(endpoint, 0.25);
  };
  json::Array reports;
  // One cycle runs when cycles is missing or not an unsigned integer; an explicit 0 gives an empty
  // list.
  std::uint64_t count = cycles.is_u64() ? cycles.as_u64() : 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto began = std::chrono::steady_clock::now();
    state.last_demand = clock();  // the page keeps asking
    checks::run_traffic_sampler_cycle(state, clock, nullptr, fetch, checks::wall_clock_seconds);
    reports.push_back(state.last_report ? *state.last_report : json::Value());
    // The next start is counted from the beginning of this cycle, so its running time doesn't add
    // up: a cycle of 0.3 s is followed by a pause of 0.7 s, and one longer than a second by none.
    // There is no pause after the last.
    if (i + 1 < count) std::this_thread::sleep_until(began + std::chrono::seconds(1));
  }
  return json::Value(std::move(reports));
}

// The session's one worker, created on first use with the initial document. It is never destroyed,
// so no destructor runs at exit, and main() has to discard its probe explicitly.
checks::LatencyWorker& latency_worker() {
  static checks::LatencyWorker* worker = [] {
    auto state = std::make_shared<checks::NodeTestsState>();
    state->document = checks::initial_node_tests_document();
    return new checks::LatencyWorker(std::move(state));
  }();
  return *worker;
}

// Returns a static empty object for a missing member or another type, so the result can be passed
// on by reference. Otherwise it points into the command.
const json::Object& object_member(const json::Value& command, std::string_view key) {
  static const json::Object empty;
  const json::Value& v = member(command, key);
  return v.is_object() ? v.as_object() : empty;
}

// Runs one job on the shared worker and reports it. The order matters: clear the old cancel flag,
// set the hook, start the canceller, run, join the canceller, remove the hook, and read the pid
// before a failed job's probe is discarded.
Result run_latency_job(const json::Value& c) {
  checks::LatencyWorker& worker = latency_worker();
  std::vector<std::string> names;
  // Both arms of the conditional give one temporary array, which the loop keeps alive until it
  // ends. A missing list means no names, and items that are not strings are skipped.
  for (const json::Value& name : member(c, "names").if_array() ? member(c, "names").as_array() : json::Array{}) {
    if (name.is_string()) names.push_back(name.as_string());
  }
  // The worker outlives the command, so a cancellation left by an earlier job would otherwise
  // still be set for this one. It is cleared before the canceller starts, so a very short delay
  // isn't lost.
  worker.state->cancel.store(false);
  json::Array sent;
  // The hook refers to the local list, so it has to be removed again before this function returns;
  // the worker itself lives on.
  worker.sent_hook = [&sent](std::string_view op) { sent.emplace_back(std::string(op)); };
  std::optional<std::jthread> canceller;
  if (auto after = number_member(c, "cancel_after_ms")) {
    // Cancels the job from a second thread after the given milliseconds, unless the job is done
    // first. With 200 and a job that takes 50 ms, the stop request below ends the wait and the
    // flag stays clear.
    canceller.emplace([&worker, after = *after](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      if (woken.wait_for(lock, stop, std::chrono::duration<double, std::milli>(after), [] { return false; })) return;
      // The predicate is always false, so the wait returns false after a timeout and after a stop
      // request alike; this test tells the two apart.
      if (stop.stop_requested()) return;
      worker.state->cancel.store(true);
    });
  }
  json::Object results;
  auto ran = checks::run_latency_job(worker, object_member(c, "nodes"), names, text_member(c, "id"),
                                     tarvel::settings::run_dir(), results);
  if (canceller) {
    // Wakes the canceller if it still waits, then joins it through reset(). After that it can't
    // set the flag any more, so a late cancellation doesn't reach the next job.
    canceller->request_stop();
    canceller.reset();
  }
  worker.sent_hook = nullptr;
  json::Value pid;
  {
    // The probe pointer is read under its mutex. The pid stays null when no probe is held after
    // the job.
    std::lock_guard slot(worker.probe_mutex);
    if (worker.probe) pid = json::Value::u64(worker.probe->pid());
  }
  json::Value result("ok");
  if (!ran) {
    // Comes after the pid was read, so the answer of a failed job still names the probe that is
    // now being discarded.
    checks::discard_probe(worker);
    result = json::Object{{"code", std::string(tarvel::settings::error_code(ran.error()))}, {"error", ran.error().message}};
  }
  return json::Value(json::Object{{"result", std::move(result)},
                                  {"results", std::move(results)},
                                  {"sent", std::move(sent)},
                                  {"probe_pid", std::move(pid)}});
}

// The pair from the builder becomes a two-element list, in its order: proxies, then aliases.
Result build_probe_proxies(const json::Value& c) {
  auto built = checks::build_probe_proxies(object_member(c, "nodes"));
  if (!built) return std::unexpected(failure_of(built.error()));
  return json::Value(json::Array{std::move(built->first), std::move(built->second)});
}

// Kills the held probe and waits for its exit before answering, so the next command doesn't race
// with a dying process. The worker keeps the probe object, which lets a test see how the next job
// deals with a dead one. The mutex is held throughout, so the pointer can't change meanwhile.
Result kill_latency_probe(const json::Value&) {
  checks::LatencyWorker& worker = latency_worker();
  std::lock_guard slot(worker.probe_mutex);
  if (!worker.probe) return std::unexpected(bad_command("no probe is held"));
  worker.probe->kill();
  worker.probe->wait_for_probe_exit(3.0);
  return json::Value();
}

// Null stands for unknown, which keeps it apart from a known false.
json::Value optional_json(const std::optional<bool>& value) { return value ? json::Value(*value) : json::Value(); }

json::Value pairs_json(const std::vector<std::pair<std::string, bool>>& pairs) {
  json::Object out;
  for (const auto& [name, on] : pairs) out.push_back(name, json::Value(on));
  return json::Value(std::move(out));
}

// The reverse of pairs_json(), keeping the member order. Values are read by truthiness, so 1
// counts as set; a value that is not an object gives no pairs.
std::vector<std::pair<std::string, bool>> pairs_of(const json::Value& object) {
  std::vector<std::pair<std::string, bool>> out;
  if (const json::Object* members = object.if_object()) {
    for (const auto& m : *members) out.emplace_back(m.key, m.value.truthy());
  }
  return out;
}

// Just a real JSON boolean counts. Null, a missing key, 0 and "true" all read as unknown, so
// nothing is turned into false by conversion.
std::optional<bool> bool_of(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  if (!v.is_bool()) return std::nullopt;
  return v.as_bool();
}

// Writes the members that purity_outcome() reads, so the answer of read_purity_answer can be fed
// to parse_purity_reports unchanged.
json::Value purity_json(const checks::PurityAnswer& answer) {
  json::Object out;
  out.push_back("ip", json::Value(answer.ip));
  out.push_back("score", answer.score ? json::Value(*answer.score) : json::Value());
  out.push_back("residential", optional_json(answer.residential));
  out.push_back("broadcast", optional_json(answer.broadcast));
  return json::Value(std::move(out));
}

json::Value fraud_json(const checks::FraudScoreAnswer& answer) {
  json::Object out;
  out.push_back("risk", json::Value(answer.risk));
  out.push_back("score", json::Value(answer.score));
  out.push_back("blacklists", pairs_json(answer.blacklists));
  out.push_back("flags", pairs_json(answer.flags));
  return json::Value(std::move(out));
}

// A text under "failure" stands for a page that could not be read and wins over any other members.
// Otherwise the answer is rebuilt field by field, and a score or flag that is null or missing
// stays unknown.
checks::PurityOutcome purity_outcome(const json::Value& v) {
  if (const json::Value* failure = v.get("failure"); failure != nullptr && failure->is_string()) {
    return std::unexpected(failure->as_string());
  }
  checks::PurityAnswer answer;
  answer.ip = text_member(v, "ip");
  const json::Value& score = member(v, "score");
  if (score.is_u64()) answer.score = static_cast<std::uint32_t>(score.as_u64());
  answer.residential = bool_of(v, "residential");
  answer.broadcast = bool_of(v, "broadcast");
  return answer;
}

checks::FraudScoreOutcome fraud_outcome(const json::Value& v) {
  if (const json::Value* failure = v.get("failure"); failure != nullptr && failure->is_string()) {
    return std::unexpected(failure->as_string());
  }
  checks::FraudScoreAnswer answer;
  answer.risk = text_member(v, "risk");
  const json::Value& score = member(v, "score");
  // The score is not optional here, unlike in the purity answer, so a missing or non-integer one
  // becomes 0.
  answer.score = score.is_u64() ? static_cast<std::uint32_t>(score.as_u64()) : 0;
  answer.blacklists = pairs_of(member(v, "blacklists"));
  answer.flags = pairs_of(member(v, "flags"));
  return answer;
}

// Runs the page report ops, chosen by name. The parsers work on text taken from the command, while
// collect_fingerprint_reports and probe_ai_platforms do real checks. Errors that come as a bare
// text get the Message code through message().
Result page_report_ops(std::string_view op, const json::Value& c) {
  if (op == "parse_fingerprint_page") return checks::parse_fingerprint_page(text_member(c, "text"));
  if (op == "read_purity_answer") {
    auto answer = checks::read_purity_answer(text_member(c, "body"));
    if (!answer) return std::unexpected(message(answer.error()));
    return purity_json(*answer);
  }
  if (op == "read_fraud_score_page") {
    auto answer = checks::read_fraud_score_page(text_member(c, "text"));
    if (!answer) return std::unexpected(message(answer.error()));
    return fraud_json(*answer);
  }
  if (op == "json_string_field") {
    auto value = checks::json_string_field(text_member(c, "text"), text_member(c, "key"));
    // A field that isn't found is an ordinary answer, null, and not a failure.
    return value ? json::Value(*value) : json::Value();
  }
  if (op == "parse_purity_reports") {
    auto reports = checks::parse_purity_reports(fraud_outcome(member(c, "fraud")), purity_outcome(member(c, "purity")));
    return json::Value(json::Object{{"purity", std::move(reports.purity)}, {"items", std::move(reports.items)}});
  }
  if (op == "collect_fingerprint_reports") {
    auto proxy = proxy_of(c);
    // The proxy is required here: a missing or invalid port is refused instead of being read as no
    // proxy.
    if (!proxy) return std::unexpected(bad_command("proxy is a local port"));
    auto report = checks::collect_fingerprint_reports(*proxy);
    if (!report) return std::unexpected(message(report.error()));
    std::optional<std::string> expected = optional_text(c, "expected");
    // Without an expected address the report is returned as collected; an empty text counts as
    // given and goes on to the comparison.
    if (!expected) return std::move(*report);
    return checks::compare_fingerprint_exit(std::move(*report), text_member(c, "via"), *expected);
  }
  if (op == "probe_ai_platforms") return checks::probe_ai_platforms(*checks::check_transport(), proxy_of(c), text_member(c, "name"));
  return std::unexpected(bad_command(std::string("unknown op: ").append(op)));
}

// The default environment, with each command written on its probe noted.
struct RecordingExitEnv : checks::ExitStabilityEnv {
  // Guards sent, which is written by whatever thread sends a command and read and cleared by the
  // op.
  std::mutex mutex;
  json::Array sent;

  // Stands between the job and the real session, notes the op of each command and forwards
  // everything else unchanged. It keeps a plain reference to its environment, which must therefore
  // outlive it, and owns the inner session.
  struct Session : checks::ProbeSession {
    RecordingExitEnv& env;
    std::unique_ptr<checks::ProbeSession> inner;
    Session(RecordingExitEnv& owner, std::unique_ptr<checks::ProbeSession> session) : env(owner), inner(std::move(session)) {}
    tarvel::sync::ReceiveStatus next_event(std::chrono::milliseconds wait, std::optional<json::Value>& event) override {
      return inner->next_event(wait, event);
    }
    std::expected<void, AppError> send_command(const json::Value& command) override {
      {
        // The op is noted before the command is sent, so a failed send is listed too. The lock
        // ends before the inner call, so a slow write doesn't block readers of the list. Each
        // command must have an "op" member, as the pointer is dereferenced directly.
        std::lock_guard lock(env.mutex);
        env.sent.push_back(*command.get("op"));
      }
      return inner->send_command(command);
    }
    void close() override { inner->close(); }
    std::uint32_t pid() const override { return inner->pid(); }
  };

  // Lets the default environment start the real probe and wraps the session it returns. A failed
  // start is passed on without a wrapper.
  std::expected<std::unique_ptr<checks::ProbeSession>, AppError> spawn_probe() override {
    auto spawned = checks::ExitStabilityEnv::spawn_probe();
    if (!spawned) return std::unexpected(spawned.error());
    return std::make_unique<Session>(*this, std::move(*spawned));
  }
};

// Holds the recording environment twice, once inside the job's state for the checks and once under
// its own type, so that the op can reach sent.
struct ExitJob {
  std::shared_ptr<RecordingExitEnv> env = std::make_shared<RecordingExitEnv>();
  std::shared_ptr<checks::ExitStabilityJob> state = std::make_shared<checks::ExitStabilityJob>();
  ExitJob() { state->env = env; }
};

// Created on first use and kept for the whole process without being destroyed, which keeps the
// environment alive for the sessions that refer to it. Its probe has to be closed by
// close_exit_probe().
ExitJob& exit_job() {
  static ExitJob* job = new ExitJob;
  return *job;
}

// Takes the session out of the state under the lock and closes it afterwards, so the mutex isn't
// held while the probe shuts down. Does nothing when no probe is held.
void close_exit_probe(checks::ExitStabilityJob& state) {
  std::shared_ptr<checks::ProbeSession> session;
  {
    std::lock_guard slot(state.probe_mutex);
    session = std::move(state.probe);
  }
  if (session) session->close();
}

// Runs one sampling round on the session's shared job, so a probe left by the previous round can
// be used again. What the earlier command left behind, its list of ops and its stop flag, is
// cleared first.
Result run_exit_stability_round(const json::Value& c) {
  ExitJob& job = exit_job();
  {
    std::lock_guard lock(job.env->mutex);
    job.env->sent.clear();
  }
  {
    std::lock_guard control(job.state->control_mutex);
    // Must come before the canceller starts; otherwise a very short delay could set the flag and
    // have it cleared again before the round sees it.
    job.state->stop = false;
  }
  std::optional<std::jthread> canceller;
  if (auto after = number_member(c, "cancel_after_ms")) {
    // Works like the canceller of run_latency_job(), but sets the job's stop flag, and does so
    // under control_mutex. The thread captures the state by value, so it shares ownership of it.
    canceller.emplace([state = job.state, after = *after](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      if (woken.wait_for(lock, stop, std::chrono::duration<double, std::milli>(after), [] { return false; })) return;
      if (stop.stop_requested()) return;
      std::lock_guard control(state->control_mutex);
      state->stop = true;
    });
  }
  json::Array samples;
  auto ran = checks::run_exit_stability_round(
      *job.state, object_member(c, "nodes"), tarvel::settings::run_dir(),
      [&samples](const std::string& name, const std::optional<std::string>& sample) {
        // Samples are kept in the order they are reported, and a name without a sample is listed
        // with null.
        samples.emplace_back(json::Array{name, sample ? json::Value(*sample) : json::Value()});
        return true;
      });
  if (canceller) {
    // Ends and joins the canceller before the state is read, so it can't stop the round of a later
    // command.
    canceller->request_stop();
    canceller.reset();
  }
  json::Value pid;
  {
    std::lock_guard slot(job.state->probe_mutex);
    if (job.state->probe) pid = json::Value::u64(job.state->probe->pid());
  }
  // A round that ran gives true or false as the check returned it; just an error turns into an
  // object with code and text. The op itself succeeds in both cases, so the samples and the sent
  // ops are reported even after an error.
  json::Value result = ran ? json::Value(*ran)
                           : json::Value(json::Object{{"code", std::string(tarvel::settings::error_code(ran.error()))},
                                                      {"error", ran.error().message}});
  json::Array sent;
  {
    std::lock_guard lock(job.env->mutex);
    // Copied under the lock, so the shared list stays in the environment until the next round
    // clears it.
    sent = job.env->sent;
  }
  return json::Value(json::Object{{"result", std::move(result)},
                                  {"samples", std::move(samples)},
                                  {"sent", std::move(sent)},
                                  {"probe_pid", std::move(pid)}});
}

// Runs a whole job on a state of its own, so it neither uses the probe of the single rounds nor
// records the ops it sends. The source is copied because both the first document and the stored
// result may carry it.
Result run_exit_stability(const json::Value& c) {
  auto state = std::make_shared<checks::ExitStabilityJob>();
  const json::Object& nodes = object_member(c, "nodes");
  json::Value source = member(c, "source");
  // Without a pause the state's default applies; a test can give 0 to run the rounds without
  // waiting between them.
  if (auto pause = number_member(c, "pause_seconds")) state->pause_seconds = *pause;
  // The document has to be in place before the run, and it is built from the state's own round
  // count and the number of nodes given.
  state->document = checks::exit_stability_first_document(source, state->round_count, nodes.size());
  json::Value stored;
  // Captures the arguments in place of saving them and reports success each time. If the hook is
  // never called, stored stays null, which shows that the job kept no result; if it is called
  // again, the last call counts.
  state->result_store_hook = [&stored](const json::Value& kept_source, const json::Object&,
                                       const json::Object& results) -> std::expected<void, AppError> {
    stored = json::Array{kept_source, results};
    return {};
  };
  checks::run_exit_stability(state, nodes, tarvel::settings::run_dir());
  // The document is read under the state's mutex, which is held while the answer is built.
  std::lock_guard lock(state->mutex);
  return json::Value(json::Object{{"document", state->document}, {"stored", std::move(stored)}});
}

// Brings a check that fails with an application error into the form of this tool's results.
Result checked(std::expected<json::Value, AppError> result) {
  if (!result) return std::unexpected(failure_of(result.error()));
  return std::move(*result);
}

// Builds by hand the pass that check_route() works in: settings, served names, controller, a batch
// with this one route, and a store callback that catches the record. The check reports through
// that callback and not through a return value.
Result check_route(const json::Value& c) {
  checks::HealthPass pass;
  pass.settings = std::make_shared<const json::Value>(member(c, "settings"));
  for (const std::string& name : texts_of(member(c, "serves"))) pass.in_use.insert(name);
  const json::Value& endpoint = member(c, "endpoint");
  // The endpoint is set just for a port up to 65535. With a missing or invalid one the pass goes
  // on without a controller instead of failing.
  if (const json::Value* port = endpoint.get("port"); port != nullptr && port->is_u64() && port->as_u64() <= 65535) {
    pass.endpoint = tarvel::settings::ControllerEndpoint{text_member(endpoint, "secret"), static_cast<std::uint16_t>(port->as_u64())};
  }
  const json::Value& index = member(c, "index");
  if (!index.is_u64()) return std::unexpected(bad_command("index must be a number"));
  const json::Value* routes = pass.settings->get("routes");
  // Covers missing routes, a value that is not a list and an index past the end, all before the
  // list is indexed: with two routes, 0 and 1 pass and 2 is refused.
  if (routes == nullptr || !routes->is_array() || index.as_u64() >= routes->as_array().size()) {
    return std::unexpected(bad_command("no route at that index"));
  }
  // Refers into the settings, which the pass keeps alive through its shared pointer for the length
  // of the check.
  const json::Value& route = routes->as_array()[index.as_u64()];
  pass.batch[{0, text_member(route, "name")}] = true;
  // The pass stays valid throughout, so the check is not dropped as out of date while it runs.
  pass.valid = [] { return true; };
  std::optional<json::Value> stored;
  // Classifies the record before keeping it, so the answer includes what classification adds to
  // it. A second call would replace the first record.
  pass.store = [&stored](const std::string&, json::Value record) {
    checks::classify_check_result("check.route", record);
    stored = std::move(record);
    return true;
  };
  checks::check_route(pass, static_cast<std::size_t>(index.as_u64()), route);
  // A check can return without storing a record; that is reported as a failure, so it can't be
  // taken for an empty record.
  if (!stored) return std::unexpected(bad_command("nothing was stored"));
  return std::move(*stored);
}

// Holds the one listen core that stays up between commands. The holder is never destroyed, so the
// core ends through a reset: on release, when another one replaces it, or at the end of main().
std::unique_ptr<checks::ListenGuard>& held_listen_core() {
  static auto* held = new std::unique_ptr<checks::ListenGuard>;
  return *held;
}

Result start_listen_core(const json::Value& c) {
  const json::Value& port = member(c, "port");
  if (!port.is_u64() || port.as_u64() > 65535) return std::unexpected(bad_command("port must be a port number"));
  auto guard = checks::start_listen_core(member(c, "config"), static_cast<std::uint16_t>(port.as_u64()));
  if (!guard) return std::unexpected(failure_of(guard.error()));
  // The pid has to be read before the guard is moved into the holder on the next line. That move
  // also destroys a guard held earlier, so a failed start leaves the earlier core running.
  json::Value pid = json::Value::u64((*guard)->probe_pid());
  held_listen_core() = std::move(*guard);
  return json::Value(json::Object{{"probe_pid", std::move(pid)}});
}

// Resetting the holder destroys the guard. A second release in a row is refused, as the holder is
// empty by then.
Result release_listen_core(const json::Value&) {
  if (!held_listen_core()) return std::unexpected(bad_command("no listen core is held"));
  held_listen_core().reset();
  return json::Value();
}

// The ops this file runs itself, built once on the first call. Handlers with the plain signature
// are entered directly; the lambdas adapt the others, mostly by picking arguments out of the
// command.
const std::map<std::string, std::function<Result(const json::Value&)>, std::less<>>& operations() {
  static const std::map<std::string, std::function<Result(const json::Value&)>, std::less<>> ops{
      {"check_request", check_request},
      {"chrome_variations_country", chrome_variations_country},
      {"is_global_ip", is_global_ip},
      {"check_public_ip_value", [](const json::Value& c) { return accepted(checks::check_public_ip_value(text_member(c, "text"))); }},
      {"check_country_code_value",
       [](const json::Value& c) {
         std::optional<std::string> text = optional_text(c, "text");
         // The view points into the local text, which lives until the checker has returned. A
         // missing text is passed on as no value and not as an empty one.
         return accepted(checks::check_country_code_value(text ? std::optional<std::string_view>(*text) : std::nullopt));
       }},
      {"service_catalog", service_catalog},
      {"html_unescape", [](const json::Value& c) -> Result { return json::Value(checks::html_unescape(text_member(c, "text"))); }},
      {"html_cell_text", [](const json::Value& c) -> Result { return json::Value(checks::html_cell_text(text_member(c, "text"))); }},
      {"html_text_lines",
       [](const json::Value& c) -> Result {
         json::Array lines;
         for (auto& line : checks::html_text_lines(text_member(c, "text"))) lines.push_back(json::Value(std::move(line)));
         return json::Value(std::move(lines));
       }},
      {"lookup_exit_geo", [](const json::Value& c) { return exit_ops("lookup_exit_geo", c); }},
      {"lookup_exit_ip", [](const json::Value& c) { return exit_ops("lookup_exit_ip", c); }},
      {"query_chrome_country", [](const json::Value& c) { return exit_ops("query_chrome_country", c); }},
      {"lookup_ip_location", [](const json::Value& c) { return exit_ops("lookup_ip_location", c); }},
      {"echo_public_ip", [](const json::Value& c) { return exit_ops("echo_public_ip", c); }},
      {"direct_public_ip", [](const json::Value& c) { return exit_ops("direct_public_ip", c); }},
      {"cdn_trace", [](const json::Value& c) { return exit_ops("cdn_trace", c); }},
      {"probe_generate_204", [](const json::Value& c) { return exit_ops("probe_generate_204", c); }},
      {"fetch_public_ip_via_proxy", [](const json::Value& c) { return exit_ops("fetch_public_ip_via_proxy", c); }},
      {"lookup_split_exits", [](const json::Value& c) { return exit_ops("lookup_split_exits", c); }},
      {"detect_route_exit_ip", [](const json::Value& c) { return exit_ops("detect_route_exit_ip", c); }},
      {"detect_node_exit_ip", [](const json::Value& c) { return exit_ops("detect_node_exit_ip", c); }},
      {"probe_route_exit", [](const json::Value& c) { return exit_ops("probe_route_exit", c); }},
      {"parse_fingerprint_page", [](const json::Value& c) { return page_report_ops("parse_fingerprint_page", c); }},
      {"read_purity_answer", [](const json::Value& c) { return page_report_ops("read_purity_answer", c); }},
      {"read_fraud_score_page", [](const json::Value& c) { return page_report_ops("read_fraud_score_page", c); }},
      {"json_string_field", [](const json::Value& c) { return page_report_ops("json_string_field", c); }},
      {"parse_purity_reports", [](const json::Value& c) { return page_report_ops("parse_purity_reports", c); }},
      {"collect_fingerprint_reports", [](const json::Value& c) { return page_report_ops("collect_fingerprint_reports", c); }},
      {"probe_ai_platforms", [](const json::Value& c) { return page_report_ops("probe_ai_platforms", c); }},
      {"run_route_picker", run_route_picker},
      {"compute_client_rates", compute_client_rates},
      {"run_traffic_sampler", run_traffic_sampler},
      {"run_latency_job", run_latency_job},
      {"build_probe_proxies", build_probe_proxies},
      {"kill_latency_probe", kill_latency_probe},
      {"run_exit_stability_round", run_exit_stability_round},
      {"run_exit_stability", run_exit_stability},
      {"test_node",
       [](const json::Value& c) {
         return checked(checks::test_node(member(c, "node"), member(c, "upstream"), text_member(c, "expected")));
       }},
      {"test_chain",
       [](const json::Value& c) {
         return checked(checks::test_chain(member(c, "nodes"), member(c, "chain"), text_member(c, "expected")));
       }},
      {"check_route", check_route},
      {"start_listen_core", start_listen_core},
      {"release_listen_core", release_listen_core},
      {"direct_ip_report", [](const json::Value&) -> Result { return checks::node_test_env()->direct_ip_report(); }},
      {"parse_service_url",
       [](const json::Value& c) -> Result {
         auto checked = tarvel::service_client::parse_service_url(text_member(c, "url"));
         if (!checked) return std::unexpected(failure_of(checked.error()));
         // Just tells whether the address is accepted: null on success, the parser's error
         // otherwise.
         return json::Value();
       }},
      {"service_request_json",
       [](const json::Value& c) -> Result {
         const json::Value& limit = member(c, "limit");
         // Read with get() to keep two cases apart: without a body member no body is passed, while
         // an explicit null is passed as a JSON null body.
         const json::Value* body = c.get("body");
         auto answer = tarvel::service_client::service_request_json(
             text_member(c, "url"), body == nullptr ? std::nullopt : std::optional<json::Value>(*body),
             limit.is_u64() ? static_cast<std::size_t>(limit.as_u64()) : 0);
         // A request without an answer is a successful op with the value null, so a caller must
         // test the value and not "ok".
         if (!answer) return json::Value();
         json::Object out;
         out.push_back("status", json::Value(static_cast<std::uint64_t>(answer->status)));
         out.push_back("body", json::Value(tarvel::text::utf8_lossy(answer->body)));
         return json::Value(std::move(out));
       }},
  };
  return ops;
}

// Turns one input line into one output line. It parses the line, looks the op up in the five
// tables, runs the first match and writes the result in the common form. Parse errors, unknown ops
// and failed checks all end as a normal answer line, so the caller can count on one line per
// command.
std::string answer(std::string_view line) {
  auto command = json::parse_json_text(line);
  // Stays in place for text that parses but isn't an object, such as [1]. Each other path below
  // replaces it.
  Result result = std::unexpected(bad_command("the command is not a JSON object"));
  if (command && command->is_object()) {
    std::string op = text_member(*command, "op");
    auto found = operations().find(op);
    auto leak = tarvel::tools::leak_operations().find(op);
    auto claude = tarvel::checks_tool::claude_operations().find(op);
    auto trace = tarvel::tools::trace_operations().find(op);
    auto browser = tarvel::tools::browser_operations().find(op);
    // This order decides when two tables share a name: this file's own ops come first, then leak,
    // trace, browser and Claude.
    if (found != operations().end()) {
      result = found->second(*command);
    } else if (leak != tarvel::tools::leak_operations().end()) {
      auto value = leak->second(*command);
      // The other tables have a failure type of their own with the same two fields, so it is
      // copied over into Failure.
      result = value ? Result(std::move(*value)) : std::unexpected(Failure{value.error().code, value.error().text});
    } else if (trace != tarvel::tools::trace_operations().end()) {
      auto value = trace->second(*command);
      result = value ? Result(std::move(*value)) : std::unexpected(Failure{value.error().code, value.error().text});
    } else if (browser != tarvel::tools::browser_operations().end()) {
      auto value = browser->second(*command);
      result = value ? Result(std::move(*value)) : std::unexpected(Failure{value.error().code, value.error().text});
    } else if (claude != tarvel::checks_tool::claude_operations().end()) {
      auto value = claude->second(*command);
      // The Claude ops report a bare text, so each of their failures gets the internal error code.
      result = value ? Result(std::move(*value)) : std::unexpected(bad_command(value.error()));
    } else {
      result = std::unexpected(bad_command("unknown op: " + op));
    }
  } else if (!command) {
    // Text that isn't JSON gets the invalid-JSON code with the parser's message, which sets it
    // apart from a command of the wrong shape.
    result = std::unexpected(failure_of(AppError::invalid_json(command.error())));
  }
  json::Object out;
  if (result) {
    out.push_back("ok", json::Value(true));
    out.push_back("value", std::move(*result));
  } else {
    out.push_back("ok", json::Value(false));
    out.push_back("code", json::Value(result.error().code));
    out.push_back("error", json::Value(result.error().text));
  }
  return line_text(json::Value(std::move(out)));
}

// Writes to standard error and returns 2, leaving standard output for answers.
int usage() {
  std::cerr << "usage: tarvel-checks session [--app-dir DIR] [--manual-clock]\n";
  return 2;
}

}  // namespace

// Sets up the process and then serves commands until input ends. The folder override and the hooks
// are in place before the first line is read, so each op runs under them. Commands run one after
// another on this thread.
int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "session") return usage();
  // The default is the folder above the one app_dir() reports at this point, before any override
  // is set.
  fs::path app_dir = tarvel::settings::app_dir().parent_path();
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    // As the last argument, --app-dir has no value; it then fails this test, falls through to the
    // final branch and prints the usage.
    if (arg == "--app-dir" && i + 1 < argc) {
      app_dir = argv[++i];
    } else if (arg == "--manual-clock") {
      tarvel::tools::use_manual_clock();
    } else {
      return usage();
    }
  }
  // Lasts as long as this object, which is until main() returns, so the cleanup at the end still
  // sees the same folder.
  tarvel::settings::ScopedAppDirOverride app(app_dir);
  // The checks' own threads (a route check's delay, the probe readers) see the same tree.
  tarvel::settings::set_process_app_dir(app_dir);
  checks::install_route_listener_checks();
  // Logs and exceptions go to standard error, so they can't mix with the answers. Each record is
  // flushed at once and is visible while an op is still running.
  tarvel::log::set_sink([](const tarvel::log::Record& record) { std::cerr << tarvel::log::format_line(record) << std::flush; });
  tarvel::settings::install_exception_hook([](std::string_view source, std::string_view reason) {
    std::cerr << "exception " << source << " " << reason << "\n" << std::flush;
  });
  for (std::string line; std::getline(std::cin, line);) {
    // An empty line gets no answer, so it must not be counted when matching answers to commands.
    if (line.empty()) continue;
    // Flushed after each answer, because a driver that waits for it before sending the next
    // command would otherwise hang on buffered output.
    std::cout << answer(line) << "\n" << std::flush;
  }
  // The holders of these three are never destroyed, so what they still hold is released here by
  // hand. This point is reached when input ends, and it also works when no op has used them: the
  // accessors then create an empty holder first.
  checks::discard_probe(latency_worker());
  close_exit_probe(*exit_job().state);
  held_listen_core().reset();
  return 0;
}
