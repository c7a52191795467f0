/*
 * Runs two probes through one proxy at the same time and builds a single exit answer from them.
 * The threads write to separate variables, which are read only after both have ended. A successful
 * echo is preferred, the trace stands in for a failed one, and the chosen address is then located
 * through the same proxy.
 */
#include "desktop/checks/exit/exit_probe_pair.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/py_str.h"
#include "desktop/checks/trace/route_probe.h"

namespace tarvel::checks {

namespace {

bool truthy_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->truthy();
}

}  // namespace

json::Value probe_latency_and_location(NetworkCheckEnv& env, const json::Value& public_ip, const json::Value& trace,
                                       const ProxyEndpoint& target) {
  json::Value exit;
  if (public_ip.is_object() && truthy_member(public_ip, "ok")) {
    exit = public_ip;
    const json::Value* trace_ip = trace.get("ip");
    const json::Value* echo_ip = exit.get("ip");
    // Two missing addresses also count as the same; one missing address does not.
    bool same = (trace_ip == nullptr && echo_ip == nullptr) ||
                (trace_ip != nullptr && echo_ip != nullptr && *trace_ip == *echo_ip);
    // The trace's loc belongs to the trace's address, so it is added only when the echo saw that
    // same address.
    if (same && truthy_member(trace, "loc")) exit.as_object().set("loc", *trace.get("loc"));
  } else if (truthy_member(trace, "ip")) {
    const json::Value* loc = trace.get("loc");
    const json::Value* latency = trace.get("latency");
    exit = json::Object{{"ok", true},
                        {"ip", text::py_str(*trace.get("ip"))},
                        {"loc", loc != nullptr ? *loc : json::Value("")},
                        {"latency", latency != nullptr ? *latency : json::Value()},
                        {"service", sys::check_host("cdn_trace")}};
  } else {
    // With no address from either probe, the echo's failure is returned as it is and nothing is
    // located.
    return public_ip;
  }
  const json::Value* ip = exit.get("ip");
  std::string address = ip != nullptr && ip->truthy() ? text::py_str(*ip) : std::string();
  return merge_json_objects(exit, env.ip_location(target, address));
}

json::Value run_exit_probe_pair(NetworkCheckEnv& env, const ProxyEndpoint& target) {
  json::Value public_ip;
  json::Value trace;
  std::exception_ptr echo_fault;
  std::exception_ptr cdn_fault;
  {
    // Turns a thread that would not start into an exception, so it takes the same way out as a
    // fault inside a probe. It is called right after the failed spawn, before another spawn can
    // change the last error.
    auto no_thread = [] { return std::make_exception_ptr(std::runtime_error(sync::last_spawn_error())); };
    auto echo = sync::spawn_named("tarvel-exit-probe", [&] {
      echo_fault = sync::run_guarded("tarvel-exit-probe", [&] { public_ip = env.direct_public_ip(target); });
    });
    if (!echo) echo_fault = no_thread();
    auto cdn = sync::spawn_named("tarvel-exit-probe", [&] {
      cdn_fault = sync::run_guarded("tarvel-exit-probe",
                                    [&] { trace = env.cdn_trace(sys::check_host("cdn_trace"), target, nullptr); });
    });
    if (!cdn) cdn_fault = no_thread();
  }
  // A probe that faulted leaves the trace without a report: the fault goes on to the caller's
  // guard once both threads have ended.
  if (echo_fault) std::rethrow_exception(echo_fault);
  if (cdn_fault) std::rethrow_exception(cdn_fault);
  return probe_latency_and_location(env, public_ip, trace, target);
}

}  // namespace tarvel::checks
