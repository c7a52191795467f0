// TarvelTunService: with no argument (or one empty argument) it runs the service.
#include <cstdio>
#include <string>

#include "common/json/value.h"
#include "common/sys/process.h"
#include "coreconfig/rules.h"
#include "service/host.h"
#include "service/json.h"
#include "service/version.h"

namespace service {
namespace {

Value versionReport() {
  tarvel::json::Object o;
  o.push_back("arch", "amd64");
  o.push_back("os", "windows");
  o.push_back("protocol", kProtocol);
  o.push_back("runtime", "gcc");
  o.push_back("service", std::string(kServiceName));
  o.push_back("version", std::string(kServiceVersion));
  return Value(std::move(o));
}

int run(int argc, char** argv) {
  auto exe = tarvel::sys::executable_path();
  if (!exe) {
    std::fprintf(stderr, "%s\n", exe.error().text().c_str());
    return 1;
  }
  if (argc > 2) {
    std::fprintf(stderr, "未知参数\n");
    return 1;
  }
  std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "--version") {
    std::printf("%s\n", Encode(versionReport()).c_str());
    return 0;
  }
  if (!mode.empty()) {
    std::fprintf(stderr, "未知的服务操作\n");
    return 1;
  }
  auto catalog = coreconfig::LoadCatalog();
  if (!catalog) {
    std::fprintf(stderr, "%s\n", catalog.error().message.c_str());
    return 1;
  }
  const std::string folder = exe->substr(0, exe->rfind('/'));
  return Execute(resourcesFor(folder, std::move(*catalog)), folder);
}

}  // namespace
}  // namespace service

int main(int argc, char** argv) { return service::run(argc, argv); }
