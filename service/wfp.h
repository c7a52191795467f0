// The kernel half of the system guard: one persistent block filter per protected program
// and IP version, refusing every outbound connection that is not loopback and does not
// leave through the guard's device, so a protected program cannot go out directly even
// while the guard core is down. The filters outlast the service until replaced or removed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/error.h"
#include "service/filter_engine.h"
#include "service/policy.h"

namespace service {

inline constexpr std::string_view kWfpProvider = "24471078-4372-49bf-b40d-688a49d5e59b";
inline constexpr std::string_view kWfpSublayer = "ca68ea30-b615-4d13-b836-fbb10eadf2a9";
inline constexpr std::string_view kWfpName = "Tarvel · 应用防直连";
inline constexpr std::uint16_t kWfpSublayerWeight = 0x6000;
inline constexpr std::size_t kMaxProtectedApps = 512;

class kernelGuard {
 public:
  virtual ~kernelGuard() = default;
  // The number of protected programs.
  virtual Result<std::int64_t> sync(const std::optional<policy>& p, bool guardActive) = 0;
};

// "WFP <action> (0x%08x)"; none for 0.
std::optional<Error> wfpError(std::string_view action, fwpResult code);

struct wfpScope {
  std::string table;  // the engine's table
  std::string provider;
  std::string sublayer;

  // One transaction that leaves exactly the block filters for these paths; an empty list
  // removes the filters, the sublayer and the provider.
  Result<void> replace(const std::vector<std::string>& paths, std::uint64_t luid) const;
  Result<void> clearLayer(filterEngine& engine, std::string_view layer) const;
  Result<void> block(filterEngine& engine, const std::string& name, const std::string& path, std::uint64_t luid) const;
};

// The service's own scope over the machine configuration's table.
wfpScope serviceScope();

// Full image paths of the running processes whose executable's file name, lower-cased, is
// one of the names.
using imageFinder = std::function<Result<std::vector<std::string>>(const std::set<std::string>&)>;
Result<std::vector<std::string>> runningImages(const std::set<std::string>& names);

// A program path the filters can stand on: longer than six characters, absolute, without
// "." or ".." parts or NUL, ending in ".exe" in any case, on a local disk file system.
bool localExecutable(std::string_view path);
#ifndef _WIN32
// Where the block devices' folders are (by major:minor): /sys/dev/block; tests point it at
// a tree of their own.
std::string& blockDeviceFolder();
#endif
// Repeated separators and a trailing one removed.
std::string cleanPath(std::string_view path);

// The sorted paths the policy protects: its path bindings and process-path rules, and the
// running or previously protected programs its names match.
Result<std::vector<std::string>> protectedImages(const policy& p, const std::vector<std::string>& extra,
                                                 const imageFinder& finder);

class windowsGuard final : public kernelGuard {
 public:
  using replacer = std::function<Result<void>(const std::vector<std::string>&, std::uint64_t)>;
  using interfaceFinder = std::function<Result<std::uint64_t>()>;
  windowsGuard(std::string file, replacer replace, imageFinder finder, interfaceFinder luid);
  Result<std::int64_t> sync(const std::optional<policy>& p, bool guardActive) override;
  const std::vector<std::string>& known() const { return known_; }

 private:
  std::string file_;  // kernel-apps.json
  std::vector<std::string> known_;
  std::vector<std::string> active_;
  std::uint64_t luid_ = 0;
  bool ready_ = false;
  replacer replace_;
  imageFinder finder_;
  interfaceFinder interface_;
};

// The guard device's interface id when it is up; "WFP 未识别到熔断网卡" when it is not.
Result<std::uint64_t> guardInterface();

std::unique_ptr<kernelGuard> nativeGuard(const std::string& guardFolder);

}  // namespace service
