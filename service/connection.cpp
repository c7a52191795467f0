#include "service/connection.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <typeinfo>

#include "common/sync/context.h"
#include "common/sync/named_thread.h"
#include "common/text/regex.h"
#include "coreconfig/nodes.h"
#include "service/controller.h"
#include "service/frame.h"
#include "service/guard.h"
#include "service/host_network.h"
#include "service/policy.h"
#include "service/pipe.h"
#include "service/version.h"
#include "service/warnings.h"

namespace service {

namespace {

using namespace std::chrono_literals;
using tarvel::json::Array;
using tarvel::json::Object;

const char* const kOps[] = {"hello", "service_policy", "guard_status", "guard_set", "guard_switch",
                            "guard_connections", "guard_close", "start", "stop", "log",
                            "reload", "ordinary", "controller", "timings"};

std::string faultName(const std::exception* e);

// Runs a connection task; a fault it throws is warned about and closes the connection
// instead of taking the service down.
template <typename F>
void guarded(pipeIO& io, F&& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logServiceWarning("TUN 服务连接处理异常：" + faultName(&e));
    io.Close();
  } catch (...) {
    logServiceWarning("TUN 服务连接处理异常：" + faultName(nullptr));
    io.Close();
  }
}

std::string faultName(const std::exception* e) {
  const std::type_info* type = e != nullptr ? &typeid(*e) : abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

Value phases(const phaseList& steps) {
  Array out;
  for (const auto& [name, ms] : steps) out.push_back(Value(Array{Value(name), Value(ms)}));
  return Value(std::move(out));
}

Value hello() {
  Array ops;
  for (const char* op : kOps) ops.push_back(Value(op));
  Object o;
  o.push_back("ops", Value(std::move(ops)));
  o.push_back("protocol", kProtocol);
  o.push_back("version", std::string(kServiceVersion));
  return Value(std::move(o));
}

Value servicePolicy(guard& g) {
  Object o;
  o.push_back("guard_switch", true);
  struct stat st{};
  if (::stat((g.res.root + "/mail-verdicts/rule-request-failed").c_str(), &st) == 0) {
    std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    o.push_back("mail_rule_error_at", ms);
  }
  o.push_back("mail_verdict", true);
  o.push_back("wfp", g.hasKernel.load());
  return Value(std::move(o));
}

bool connectionID(std::string_view id) {
  static const auto* pattern = new tarvel::text::Regex(tarvel::text::Regex::must("^[0-9a-fA-F-]{8,64}$"));
  return pattern->contains_match(id);
}

Result<Value> start(guard& g, worker& w, const request& r) {
  if (w.proc) return fail("会话已启动");
  w.proxyWorker = r.ProxyWorker;
  const coreconfig::Settings& s = r.Settings;
  {
    std::lock_guard l(g.mu);
    if (w.proxyWorker && !s.Guarded && g.spec && s.Capture) {
      return fail("后台系统熔断已启用，请先同步熔断状态再启动应用接管");
    }
    w.guarded = g.spec ? (w.proxyWorker ? s.Guarded : true) : false;
  }
  if (s.Guarded && !w.guarded) return fail("请重新应用系统熔断规则");
  auto pid = w.start(s);
  if (!pid) return std::unexpected(pid.error());
  if (w.guarded) {
    auto handed = g.locked([&] { return g.setLive(w.live, w.proc); });
    if (!handed) {
      (void)g.stopWorker(w);
      return std::unexpected(handed.error());
    }
  }
  return Value(*pid);
}

Result<Value> timings(guard& g, worker& w) {
  auto [taken, at] = g.takeStarted();
  Object o;
  o.push_back("guard", phases(taken));
  o.push_back("guard_at", at);
  o.push_back("worker", phases(w.started));
  return Value(std::move(o));
}

Result<Value> guardSet(guard& g, worker& w, const request& r) {
  if (w.coreRunning() && !w.guarded) return fail("请先停止 TUN 会话再切换系统熔断");
  if (!r.Spec) return fail("缺少熔断规则");
  auto decoded = decodePolicy(*r.Spec);
  if (!decoded) return std::unexpected(decoded.error());
  auto set = g.locked([&] { return g.setPolicy(*decoded); });
  if (!set) return std::unexpected(set.error());
  return g.state();
}

Result<Value> guardSwitch(guard& g, worker& w, const request& r) {
  if (!r.Spec) return fail("缺少熔断规则");
  auto decoded = decodePolicy(*r.Spec);
  if (!decoded) return std::unexpected(decoded.error());
  bool given = decoded->has_value();
  if (!w.coreRunning() || !w.proxyWorker || r.Settings.Guarded != given) return fail("当前代理会话不支持切换熔断");
  if (given && !w.guarded && !r.Settings.Capture) {
    if (auto ok = checkFirewall(); !ok) return std::unexpected(ok.error());
  }
  auto switched = g.locked([&] { return g.switchWorkerGuard(w, *decoded, r.Settings); });
  if (!switched) return std::unexpected(switched.error());
  return g.state();
}

Result<Value> guardConnections(guard& g, worker& w, const request& r, bool close) {
  // From the published state: a guard core start must not hold these up.
  guardPublished p = g.published();
  if (!w.guarded || !running(p.proc)) return fail("系统熔断会话未运行");
  if (close) {
    if (r.ID && !connectionID(*r.ID)) return fail("连接标识无效");
    if (auto done = p.ep.checked("DELETE", r.ID ? "/connections/" + *r.ID : "/connections"); !done) {
      return std::unexpected(done.error());
    }
    return Value();
  }
  auto a = p.ep.request("GET", "/connections", std::nullopt, 5s);
  if (!a) return std::unexpected(wrap("无法读取熔断连接：" + a.error().message, a.error()));
  if (a->status != 200) return fail("无法读取熔断连接");
  auto body = parse(a->body);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return fail("json: cannot unmarshal " + std::string(body->is_array() ? "array" : "value") +
                                      " into Go value of type main.connectionList");
  Array list;
  for (const auto& m : body->as_object()) {
    if (!coreconfig::foldEqual(m.key, "connections")) continue;
    if (m.value.is_null()) {
      list.clear();
    } else if (!m.value.is_array()) {
      return fail("json: cannot unmarshal value into Go struct field connectionList.connections of type []map[string]interface {}");
    } else {
      list = m.value.as_array();
    }
  }
  for (Value& c : list) {
    if (!c.is_object()) return fail("json: cannot unmarshal value into Go struct field connectionList.connections of type map[string]interface {}");
    if (Value* chains = c.as_object().find("chains"); chains != nullptr && chains->is_array()) {
      for (Value& link : chains->as_array()) {
        if (!link.is_string()) continue;
        if (auto named = p.chains.find(link.as_string()); named != p.chains.end()) link = Value(named->second);
      }
    }
    c = asMap(c);
  }
  return Value(std::move(list));
}

Result<Value> ordinary(worker& w, const request& r) {
  if (!r.Node) return fail("缺少普通代理节点");
  tarvel::json::Object node = *r.Node;
  node.set("name", "ordinary-node");
  if (auto valid = coreconfig::ValidateNode(node); !valid) return fail(valid.error().message);
  if (auto written = w.writeOrdinary(node); !written) return std::unexpected(written.error());
  if (auto reloaded = w.ep.checked("PUT", "/providers/proxies/ordinary"); !reloaded) {
    return std::unexpected(reloaded.error());
  }
  return Value();
}

Result<Value> controller(worker& w, const request& r) {
  if (!permit(r.Method, r.Path, r.Body)) return fail("不支持此控制操作");
  std::optional<std::string> body = r.Method == "PUT" ? r.Body : std::nullopt;
  auto a = w.ep.request(r.Method, r.Path, body, 12s);
  if (!a) return std::unexpected(a.error());
  return Value(Array{Value(a->status), Value(a->body)});
}

}  // namespace

Result<Value> dispatch(guard& g, worker& w, const request& r) {
  if (r.Op == "hello") return hello();
  if (r.Op == "service_policy") return servicePolicy(g);
  return dispatchAuthorized(g, w, r);
}

Result<Value> dispatchAuthorized(guard& g, worker& w, const request& r) {
  const std::string& op = r.Op;
  if (op == "log") {
    auto data = w.logData(r.Offset);
    if (!data) return std::unexpected(data.error());
    return Value(*data);
  }
  if (op == "stop") {
    if (auto stopped = g.stopWorker(w); !stopped) return std::unexpected(stopped.error());
    return Value();
  }
  if (op == "start") return start(g, w, r);
  if (op == "timings") return timings(g, w);
  if (op == "guard_status") return g.state();
  if (op == "guard_set") return guardSet(g, w, r);
  if (op == "guard_switch") return guardSwitch(g, w, r);
  if (op == "guard_connections") return guardConnections(g, w, r, false);
  if (op == "guard_close") return guardConnections(g, w, r, true);
  if (!w.coreRunning()) return fail("服务内核已停止");
  if (op == "reload") {
    if (auto done = w.reload(r.Settings); !done) return std::unexpected(done.error());
    if (w.guarded) {
      if (auto handed = g.locked([&] { return g.setLive(w.live, w.proc); }); !handed) return std::unexpected(handed.error());
    }
    return Value();
  }
  if (op == "ordinary") return ordinary(w, r);
  if (op == "controller") return controller(w, r);
  return fail("未知的 TUN 服务操作");
}

void serve(guard& g, pipeIO& io, const std::function<bool()>& alive) {
  std::string tmpl = g.res.root + "/run-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  const std::string dir = tmpl;
  worker w(g.res, dir);
  std::mutex connection;

  tarvel::sync::Context tickerCtx;
  auto ticker = tarvel::sync::spawn_named("service-ticker", [&] {
    guarded(io, [&] {
      bool failed = false;
      while (tickerCtx.sleep_for(5s)) {
        std::lock_guard l(connection);
        auto refreshed = w.refreshInterface();
        if (!refreshed && !failed) logServiceWarning("更新系统熔断代理的物理网卡失败，将重试：" + refreshed.error().message);
        failed = !refreshed;
      }
    });
  });

  if (!ticker) {
    // Without the ticker the connection is not served: the client sees it closed.
    logServiceWarning(std::string("TUN 服务连接处理异常：").append(kNoThread));
    io.Close();
  } else {
    guarded(io, [&] {
      while (true) {
        auto r = readFrame(io);
        if (!r) break;
        if (!alive()) break;
        Result<Value> answer;
        {
          std::lock_guard l(connection);
          answer = dispatch(g, w, *r);
        }
        if (!writeFrame(io, reply(answer))) break;
        if (!answer && (answer.error().Is(kOwnershipError) || answer.error().Is(kNotReadyError))) break;
      }
    });
  }

  tickerCtx.cancel();
  if (ticker) ticker->join();
  g.stopWorker(w);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace service
