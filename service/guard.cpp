#include "service/guard.h"

#include <sys/stat.h>

#include "service/version.h"

namespace service {

guard::guard(resources r) : res(std::move(r)), dir(res.root + "/guard") {}

Value guard::state() {
  tarvel::json::Object o;
  o.push_back("active", running(proc));
  o.push_back("error", kernelError.empty() ? failure : kernelError);
  o.push_back("guard_switch", true);
  o.push_back("installed", spec.has_value() || rejected);
  o.push_back("mail_verdict", true);
  o.push_back("rules", spec ? *spec : Value());
  o.push_back("service_version", std::string(kServiceVersion));
  o.push_back("wfp", hasKernel.load());
  o.push_back("wfp_apps", kernelCount);
  o.push_back("wfp_error", kernelError);
  return Value(std::move(o));
}

void guard::maintain() { std::lock_guard g(mu); }

Result<void> guard::stopWorker(worker& w) {
  if (!w.proc) return {};
  w.stop();
  return {};
}

Result<void> guard::setPolicy(const std::optional<Value>& policy) {
  if (!policy) {
    spec.reset();
    failure.clear();
    return {};
  }
  return fail("系统熔断尚未就绪");
}

Result<std::shared_ptr<guard>> openGuard(const resources& res) {
  auto g = std::make_shared<guard>(res);
  if (::mkdir(g->dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::string("无法创建熔断目录：") + g->dir);
  return g;
}

}  // namespace service
