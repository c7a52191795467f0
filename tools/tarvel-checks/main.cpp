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
// body} or null.
//
// Latency ops, on the session's one latency worker (its probe kept between commands, its
// working folder TARVEL_HOME/run): run_latency_job {nodes, names, id, cancel_after_ms?}
// -> {result ("ok" or {code, error}), results, sent (the op of each command written),
// probe_pid}; a failed job closes the probe as the desktop's job thread does.
// build_probe_proxies {nodes} -> [proxies, aliases]; kill_latency_probe sends SIGKILL to
// the held probe.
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
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/latency_worker.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/service_catalog.h"
#include "desktop/service_client/service_client.h"

namespace {

namespace fs = std::filesystem;
namespace json = tarvel::json;
namespace checks = tarvel::checks;
using tarvel::settings::AppError;

struct Failure {
  std::string code;
  std::string text;
};
using Result = std::expected<json::Value, Failure>;

Failure failure_of(const checks::ProbeError& error) {
  return {std::string(checks::probe_error_name(error.kind)), checks::probe_error_message(error).text};
}
Failure failure_of(const AppError& error) {
  return {std::string(tarvel::settings::error_code(error)), error.message};
}
Failure bad_command(std::string text) { return failure_of(AppError::internal(std::move(text))); }

std::string line_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(value, options);
}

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

std::string text_member(const json::Value& command, std::string_view key) {
  return optional_text(command, key).value_or(std::string());
}

std::optional<double> number_member(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  if (v.is_double()) return v.as_double();
  return std::nullopt;
}

std::optional<checks::ProxyEndpoint> proxy_of(const json::Value& command) {
  const json::Value& v = member(command, "proxy");
  if (!v.is_u64() || v.as_u64() > 65535) return std::nullopt;
  return checks::ProxyEndpoint{"127.0.0.1", static_cast<std::uint16_t>(v.as_u64())};
}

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
  out.push_back("body", json::Value(tarvel::text::utf8_lossy(response->body)));
  return json::Value(std::move(out));
}

Result chrome_variations_country(const json::Value& c) {
  auto answer = checks::check_transport()->chrome_variations_country(proxy_of(c));
  if (!answer) return std::unexpected(failure_of(answer.error()));
  json::Object out;
  out.push_back("status", json::Value(static_cast<std::uint64_t>(answer->status)));
  out.push_back("country", answer->country ? json::Value(*answer->country) : json::Value());
  return json::Value(std::move(out));
}

Result is_global_ip(const json::Value& c) {
  auto address = checks::read_ip_text(text_member(c, "text"));
  if (!address) return std::unexpected(bad_command("not an IP address: " + text_member(c, "text")));
  return json::Value(checks::is_global_ip(*address));
}

Result accepted(std::expected<std::string, checks::ProbeError> checked) {
  if (!checked) return std::unexpected(failure_of(checked.error()));
  return json::Value(*checked);
}

Result service_catalog(const json::Value& c) {
  namespace settings = tarvel::settings;
  std::string lookup = text_member(c, "lookup");
  std::optional<std::string> id = optional_text(c, "id");
  auto texts = [](const auto& list) {
    json::Array out;
    for (const auto& item : list) out.push_back(json::Value(std::string(item)));
    return json::Value(std::move(out));
  };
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
  if (lookup == "category_ids") return texts(std::set<std::string>(settings::category_ids().begin(), settings::category_ids().end()));
  if (lookup == "domain_service_ids") return table(settings::domain_service_ids());
  if (lookup == "client_executable_kinds") return table(settings::client_executable_kinds());
  if (lookup == "chrome_probe_countries") {
    const auto& codes = settings::chrome_probe_countries();
    if (id) return json::Value(codes.contains(*id));
    return texts(std::set<std::string_view>(codes.begin(), codes.end()));
  }
  return std::unexpected(bad_command("unknown lookup: " + lookup));
}

checks::LatencyWorker& latency_worker() {
  static checks::LatencyWorker* worker = [] {
    auto state = std::make_shared<checks::NodeTestsState>();
    state->document = checks::initial_node_tests_document();
    return new checks::LatencyWorker(std::move(state));
  }();
  return *worker;
}

const json::Object& object_member(const json::Value& command, std::string_view key) {
  static const json::Object empty;
  const json::Value& v = member(command, key);
  return v.is_object() ? v.as_object() : empty;
}

Result run_latency_job(const json::Value& c) {
  checks::LatencyWorker& worker = latency_worker();
  std::vector<std::string> names;
  for (const json::Value& name : member(c, "names").if_array() ? member(c, "names").as_array() : json::Array{}) {
    if (name.is_string()) names.push_back(name.as_string());
  }
  {
    std::lock_guard lock(worker.state->mutex);
    worker.state->cancel = false;
  }
  json::Array sent;
  worker.sent_hook = [&sent](std::string_view op) { sent.emplace_back(std::string(op)); };
  std::optional<std::jthread> canceller;
  if (auto after = number_member(c, "cancel_after_ms")) {
    canceller.emplace([&worker, after = *after](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      if (woken.wait_for(lock, stop, std::chrono::duration<double, std::milli>(after), [] { return false; })) return;
      if (stop.stop_requested()) return;
      std::lock_guard state(worker.state->mutex);
      worker.state->cancel = true;
    });
  }
  json::Object results;
  auto ran = checks::run_latency_job(worker, object_member(c, "nodes"), names, text_member(c, "id"),
                                     tarvel::settings::run_dir(), results);
  if (canceller) {
    canceller->request_stop();
    canceller.reset();
  }
  worker.sent_hook = nullptr;
  json::Value pid;
  {
    std::lock_guard slot(worker.probe_mutex);
    if (worker.probe) pid = json::Value::u64(worker.probe->pid());
  }
  json::Value result("ok");
  if (!ran) {
    checks::discard_probe(worker);
    result = json::Object{{"code", std::string(tarvel::settings::error_code(ran.error()))}, {"error", ran.error().message}};
  }
  return json::Value(json::Object{{"result", std::move(result)},
                                  {"results", std::move(results)},
                                  {"sent", std::move(sent)},
                                  {"probe_pid", std::move(pid)}});
}

Result build_probe_proxies(const json::Value& c) {
  auto built = checks::build_probe_proxies(object_member(c, "nodes"));
  if (!built) return std::unexpected(failure_of(built.error()));
  return json::Value(json::Array{std::move(built->first), std::move(built->second)});
}

Result kill_latency_probe(const json::Value&) {
  checks::LatencyWorker& worker = latency_worker();
  std::lock_guard slot(worker.probe_mutex);
  if (!worker.probe) return std::unexpected(bad_command("no probe is held"));
  worker.probe->kill();
  worker.probe->wait_for_exit(3.0);
  return json::Value();
}

const std::map<std::string, std::function<Result(const json::Value&)>, std::less<>>& operations() {
  static const std::map<std::string, std::function<Result(const json::Value&)>, std::less<>> ops{
      {"check_request", check_request},
      {"chrome_variations_country", chrome_variations_country},
      {"is_global_ip", is_global_ip},
      {"check_public_ip_value", [](const json::Value& c) { return accepted(checks::check_public_ip_value(text_member(c, "text"))); }},
      {"check_country_code_value",
       [](const json::Value& c) {
         std::optional<std::string> text = optional_text(c, "text");
         return accepted(checks::check_country_code_value(text ? std::optional<std::string_view>(*text) : std::nullopt));
       }},
      {"service_catalog", service_catalog},
      {"run_latency_job", run_latency_job},
      {"build_probe_proxies", build_probe_proxies},
      {"kill_latency_probe", kill_latency_probe},
      {"parse_service_url",
       [](const json::Value& c) -> Result {
         auto checked = tarvel::service_client::parse_service_url(text_member(c, "url"));
         if (!checked) return std::unexpected(failure_of(checked.error()));
         return json::Value();
       }},
      {"service_request_json",
       [](const json::Value& c) -> Result {
         const json::Value& limit = member(c, "limit");
         const json::Value* body = c.get("body");
         auto answer = tarvel::service_client::service_request_json(
             text_member(c, "url"), body == nullptr ? std::nullopt : std::optional<json::Value>(*body),
             limit.is_u64() ? static_cast<std::size_t>(limit.as_u64()) : 0);
         if (!answer) return json::Value();
         json::Object out;
         out.push_back("status", json::Value(static_cast<std::uint64_t>(answer->status)));
         out.push_back("body", json::Value(tarvel::text::utf8_lossy(answer->body)));
         return json::Value(std::move(out));
       }},
  };
  return ops;
}

std::string answer(std::string_view line) {
  auto command = json::parse_json_text(line);
  Result result = std::unexpected(bad_command("the command is not a JSON object"));
  if (command && command->is_object()) {
    std::string op = text_member(*command, "op");
    auto found = operations().find(op);
    result = found == operations().end() ? std::unexpected(bad_command("unknown op: " + op)) : found->second(*command);
  } else if (!command) {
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

int usage() {
  std::cerr << "usage: tarvel-checks session [--app-dir DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "session") return usage();
  fs::path app_dir = tarvel::settings::app_dir().parent_path();
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--app-dir" && i + 1 < argc) {
      app_dir = argv[++i];
    } else {
      return usage();
    }
  }
  tarvel::settings::ScopedAppDirOverride app(app_dir);
  tarvel::log::set_sink([](const tarvel::log::Record& record) { std::cerr << tarvel::log::format_line(record) << std::flush; });
  tarvel::settings::install_exception_hook([](std::string_view source, std::string_view reason) {
    std::cerr << "exception " << source << " " << reason << "\n" << std::flush;
  });
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << answer(line) << "\n" << std::flush;
  }
  checks::discard_probe(latency_worker());
  return 0;
}
