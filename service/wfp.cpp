#include "service/wfp.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/json/reader.h"
#include "common/sys/adapters.h"
#include "common/sys/files.h"
#include "common/text/unicode.h"
#include "coreconfig/rules.h"
#include "service/core.h"
#include "service/guard.h"
#include "service/machine_config.h"

namespace service {

namespace {

constexpr std::size_t kKnownLimit = 16u * 1024 * 1024;
constexpr std::string_view kLocalDisk = "WFP 应用路径须位于本机固定磁盘";

std::string fileName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<void> check(std::string_view action, fwpResult code) {
  if (auto e = wfpError(action, code)) return std::unexpected(*e);
  return {};
}

// Closes the engine, and aborts its transaction unless it was committed.
struct openEngine {
  std::unique_ptr<filterEngine> engine;
  bool inTransaction = false;
  ~openEngine() {
    if (!engine) return;
    if (inTransaction) (void)engine->FwpmTransactionAbort0();
    (void)engine->FwpmEngineClose0();
  }
};

}  // namespace

std::optional<Error> wfpError(std::string_view action, fwpResult code) {
  if (code == 0) return std::nullopt;
  return Error{fmt::format("WFP {} (0x{:08x})", action, code), {}};
}

wfpScope serviceScope() {
  return wfpScope{readMachineConfig().FilterTable, std::string(kWfpProvider), std::string(kWfpSublayer)};
}

std::string cleanPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<void> wfpScope::replace(const std::vector<std::string>& paths, std::uint64_t luid) const {
  openEngine e;
  if (auto ok = check("打开筛选引擎", filterEngine::FwpmEngineOpen0(table, e.engine)); !ok) return ok;
  if (auto ok = check("开始事务", e.engine->FwpmTransactionBegin0(0)); !ok) return ok;
  e.inTransaction = true;
  std::optional<fwpmProvider> found;
  fwpResult got = e.engine->FwpmProviderGetByKey0(provider, found);
  if (got == kFwpProviderNotFound) {
    if (paths.empty()) return {};
    fwpmProvider p{provider, std::string(kWfpName), kFwpmProviderFlagPersistent};
    if (auto ok = check("注册策略", e.engine->FwpmProviderAdd0(p)); !ok) return ok;
    fwpmSublayer s{sublayer, std::string(kWfpName), kFwpmSublayerFlagPersistent, provider, kWfpSublayerWeight};
    if (auto ok = check("注册子层", e.engine->FwpmSubLayerAdd0(s)); !ok) return ok;
  } else if (got != 0) {
    return check("读取策略", got);
  } else {
    (void)e.engine->FwpmFreeMemory0(found);
    for (std::string_view layer : {kLayerAleAuthConnectV4, kLayerAleAuthConnectV6}) {
      if (auto ok = clearLayer(*e.engine, layer); !ok) return ok;
    }
  }
  if (paths.empty()) {
    if (auto ok = check("移除子层", e.engine->FwpmSubLayerDeleteByKey0(sublayer)); !ok) return ok;
    if (auto ok = check("移除策略", e.engine->FwpmProviderDeleteByKey0(provider)); !ok) return ok;
  }
  for (const std::string& path : paths) {
    if (auto ok = block(*e.engine, std::string(kWfpName), path, luid); !ok) return ok;
  }
  if (auto ok = check("提交事务", e.engine->FwpmTransactionCommit0()); !ok) return ok;
  e.inTransaction = false;
  return {};
}

Result<void> wfpScope::clearLayer(filterEngine& engine, std::string_view layer) const {
  std::uint64_t handle = 0;
  fwpmFilterEnumTemplate t{provider, std::string(layer)};
  if (auto ok = check("创建规则枚举", engine.FwpmFilterCreateEnumHandle0(t, handle)); !ok) return ok;
  std::vector<std::string> keys;
  Result<void> read;
  while (true) {
    std::vector<fwpmFilter> page;
    if (auto ok = check("读取规则", engine.FwpmFilterEnum0(handle, 128, page)); !ok) {
      read = ok;
      break;
    }
    for (const auto& f : page) {
      if (f.provider == provider && f.sublayer == sublayer && f.layer == layer) keys.push_back(f.key);
    }
    bool full = page.size() == 128;
    (void)engine.FwpmFreeMemory0(page);
    if (!full) break;
  }
  (void)engine.FwpmFilterDestroyEnumHandle0(handle);
  if (!read) return read;
  for (const std::string& key : keys) {
    if (auto ok = check("撤销应用规则", engine.FwpmFilterDeleteByKey0(key)); !ok) return ok;
  }
  return {};
}

Result<void> wfpScope::block(filterEngine& engine, const std::string& name, const std::string& path,
                             std::uint64_t luid) const {
  if (path.empty()) return check("添加应用阻断规则", kErrorInvalidParameter);
  std::string appId;
  if (auto ok = check("读取本地应用标识", engine.FwpmGetAppIdFromFileName0(path, appId)); !ok) return ok;
  std::vector<fwpmCondition> conditions = {
      {std::string(kConditionAleAppId), kFwpMatchEqual, Value(appId)},
      {std::string(kConditionFlags), kFwpMatchFlagsNoneSet, Value(static_cast<std::uint64_t>(kFwpConditionFlagIsLoopback))},
  };
  if (luid != 0) conditions.push_back({std::string(kConditionIpLocalInterface), kFwpMatchNotEqual, Value(luid)});
  (void)engine.FwpmFreeMemory0(appId);
  for (std::string_view layer : {kLayerAleAuthConnectV4, kLayerAleAuthConnectV6}) {
    fwpmFilter f{"", name, kFwpmFilterFlagPersistent, provider, sublayer, std::string(layer), kFwpActionBlock, conditions};
    if (auto ok = check("添加应用阻断规则", engine.FwpmFilterAdd0(f)); !ok) return ok;
  }
  return {};
}

Result<std::vector<std::string>> protectedImages(const policy& p, const std::vector<std::string>& extra,
                                                 const imageFinder& finder) {
  std::set<std::string> names;
  std::set<std::string> paths;
  if (!p.Account.empty()) {
    for (const std::string& name : coreconfig::AccountExecutables(p.DisabledCategories)) {
      names.insert(tarvel::text::to_lower(name));
    }
  }
  auto addPath = [&](const std::string& path) -> Result<void> {
    if (!localExecutable(path)) return fail(std::string(kLocalDisk));
    paths.insert(cleanPath(path));
    return {};
  };
  for (const auto& b : p.Bindings.value_or(std::vector<coreconfig::Binding>{})) {
    if (b.Kind == "name") names.insert(tarvel::text::to_lower(b.Process));
    if (b.Kind == "path") {
      if (auto ok = addPath(b.Process); !ok) return std::unexpected(ok.error());
    }
  }
  for (const auto& r : p.Rules.value_or(std::vector<coreconfig::Rule>{})) {
    if (r.Target == "DIRECT") continue;
    if (r.Kind == "PROCESS-NAME") names.insert(tarvel::text::to_lower(r.Value));
    if (r.Kind == "PROCESS-PATH") {
      if (auto ok = addPath(r.Value); !ok) return std::unexpected(ok.error());
    }
  }
  std::vector<std::string> candidates;
  if (!names.empty()) {
    auto running = finder(names);
    if (!running) return std::unexpected(running.error());
    candidates = std::move(*running);
  }
  candidates.insert(candidates.end(), extra.begin(), extra.end());
  std::error_code failed;
  for (const std::string& c : candidates) {
    std::string path = cleanPath(c);
    bool named = names.count(tarvel::text::to_lower(fileName(path))) != 0;
    if (!named || !localExecutable(path) || !std::filesystem::is_regular_file(path, failed)) continue;
    paths.insert(path);
  }
  if (paths.size() > kMaxProtectedApps) return fail("WFP 保护应用超过 512 个，请减少程序绑定");
  return std::vector<std::string>(paths.begin(), paths.end());
}

windowsGuard::windowsGuard(std::string file, replacer replace, imageFinder finder, interfaceFinder luid)
    : file_(std::move(file)), replace_(std::move(replace)), finder_(std::move(finder)), interface_(std::move(luid)) {
  auto text = tarvel::sys::read_file_limited(file_, kKnownLimit);
  if (!text) return;
  auto v = tarvel::json::parse_json_text(*text);
  if (!v || !v->is_array()) return;
  for (const auto& item : v->as_array()) {
    if (item.is_string()) known_.push_back(item.as_string());
  }
}

Result<std::int64_t> windowsGuard::sync(const std::optional<policy>& p, bool guardActive) {
  std::vector<std::string> paths;
  std::uint64_t luid = 0;
  if (p) {
    auto found = protectedImages(*p, known_, finder_);
    if (!found) return std::unexpected(found.error());
    paths = std::move(*found);
    if (guardActive) {
      auto id = interface_();
      if (!id) return std::unexpected(id.error());
      luid = *id;
    }
  }
  const auto count = static_cast<std::int64_t>(paths.size());
  if (ready_ && luid == luid_ && paths == active_) return count;
  if (auto ok = replace_(paths, luid); !ok) return std::unexpected(ok.error());
  active_ = paths;
  luid_ = luid;
  ready_ = true;
  if (paths != known_) {
    tarvel::json::Array list;
    for (const std::string& path : paths) list.push_back(Value(path));
    if (auto ok = atomicFile(file_, Encode(Value(std::move(list)))); !ok) {
      ready_ = false;
      return std::unexpected(ok.error());
    }
    known_ = paths;
  }
  return count;
}

Result<std::uint64_t> guardInterface() {
  auto adapters = tarvel::sys::list_adapters();
  if (!adapters) return fail(adapters.error().text());
  for (const auto& a : *adapters) {
    if (a.name == kGuardDevice && a.up) return a.luid;
  }
  return fail("WFP 未识别到熔断网卡");
}

std::unique_ptr<kernelGuard> nativeGuard(const std::string& guardFolder) {
  return std::make_unique<windowsGuard>(
      guardFolder + "/kernel-apps.json",
      [](const std::vector<std::string>& paths, std::uint64_t luid) { return serviceScope().replace(paths, luid); },
      runningImages, guardInterface);
}

}  // namespace service
