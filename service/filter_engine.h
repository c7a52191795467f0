// The kernel's filter engine as the guard's application filters use it: the platform's
// calls by their names and result codes. On Linux the engine is a persistent table that
// only root may read or write (a JSON file of `providers`, `sublayers` and `filters`),
// recorded rather than enforced; a transaction works on a copy that its commit puts in
// place by rename.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/json.h"

namespace service {

// The engine's result codes; 0 is success.
using fwpResult = std::uint32_t;
inline constexpr fwpResult kErrorFileNotFound = 2;
inline constexpr fwpResult kErrorInvalidData = 13;
inline constexpr fwpResult kErrorWriteFault = 29;
inline constexpr fwpResult kErrorReadFault = 30;
inline constexpr fwpResult kErrorInvalidParameter = 87;
inline constexpr fwpResult kFwpFilterNotFound = 0x80320003;
inline constexpr fwpResult kFwpProviderNotFound = 0x80320005;
inline constexpr fwpResult kFwpSublayerNotFound = 0x80320007;
inline constexpr fwpResult kFwpAlreadyExists = 0x80320009;
inline constexpr fwpResult kFwpInUse = 0x8032000A;
inline constexpr fwpResult kFwpNoTxnInProgress = 0x8032000D;
inline constexpr fwpResult kFwpTxnInProgress = 0x8032000E;

inline constexpr std::uint32_t kFwpmProviderFlagPersistent = 1;
inline constexpr std::uint32_t kFwpmSublayerFlagPersistent = 1;
inline constexpr std::uint32_t kFwpmFilterFlagPersistent = 1;
inline constexpr std::uint32_t kFwpActionBlock = 0x1001;
inline constexpr std::uint32_t kFwpMatchEqual = 0;
inline constexpr std::uint32_t kFwpMatchFlagsNoneSet = 8;
inline constexpr std::uint32_t kFwpMatchNotEqual = 10;
inline constexpr std::uint32_t kFwpConditionFlagIsLoopback = 1;

// GUIDs as lower-case text without braces.
inline constexpr std::string_view kLayerAleAuthConnectV4 = "c38d57d1-05a7-4c33-904f-7fbceee60e82";
inline constexpr std::string_view kLayerAleAuthConnectV6 = "4a72393b-319f-44bc-84c3-ba54dcb3b6b4";
inline constexpr std::string_view kConditionAleAppId = "d78e1e87-8644-4ea5-9437-d809ecefc971";
inline constexpr std::string_view kConditionFlags = "632ce23b-5167-435c-86d7-e903684aa80c";
inline constexpr std::string_view kConditionIpLocalInterface = "4cd62a49-59c3-4969-b7f3-bda5d32890a4";

struct fwpmProvider {
  std::string key;
  std::string name;
  std::uint32_t flags = 0;
};

struct fwpmSublayer {
  std::string key;
  std::string name;
  std::uint32_t flags = 0;
  std::string provider;
  std::uint16_t weight = 0;
};

// The value is text for an application id and a number for flags and interfaces.
struct fwpmCondition {
  std::string field;
  std::uint32_t match = 0;
  Value value;
};

struct fwpmFilter {
  std::string key;  // empty when added: the engine chooses one
  std::string name;
  std::uint32_t flags = 0;
  std::string provider;
  std::string sublayer;
  std::string layer;
  std::uint32_t action = 0;
  std::vector<fwpmCondition> conditions;
};

struct fwpmFilterEnumTemplate {
  std::string provider;
  std::string layer;
};

struct filterTable {
  std::vector<fwpmProvider> providers;
  std::vector<fwpmSublayer> sublayers;
  std::vector<fwpmFilter> filters;
  std::optional<Value> fault;  // test builds: {"call": name, "code": N}
};

// The table's text and its reading; a malformed table is none.
std::string encodeFilterTable(const filterTable& t);
std::optional<filterTable> decodeFilterTable(std::string_view text);

// One open session of the engine.
class filterEngine {
 public:
  static fwpResult FwpmEngineOpen0(const std::string& table, std::unique_ptr<filterEngine>& engine);
  // Aborts a transaction left open.
  fwpResult FwpmEngineClose0();
  fwpResult FwpmTransactionBegin0(std::uint32_t flags);
  fwpResult FwpmTransactionCommit0();
  fwpResult FwpmTransactionAbort0();
  fwpResult FwpmProviderGetByKey0(std::string_view key, std::optional<fwpmProvider>& provider);
  fwpResult FwpmProviderAdd0(const fwpmProvider& provider);
  fwpResult FwpmProviderDeleteByKey0(std::string_view key);
  fwpResult FwpmSubLayerAdd0(const fwpmSublayer& sublayer);
  fwpResult FwpmSubLayerDeleteByKey0(std::string_view key);
  fwpResult FwpmFilterCreateEnumHandle0(const fwpmFilterEnumTemplate& filter, std::uint64_t& handle);
  fwpResult FwpmFilterEnum0(std::uint64_t handle, std::uint32_t requested, std::vector<fwpmFilter>& page);
  fwpResult FwpmFilterDestroyEnumHandle0(std::uint64_t handle);
  fwpResult FwpmFilterDeleteByKey0(std::string_view key);
  fwpResult FwpmFilterAdd0(const fwpmFilter& filter);
  // The application id of a program: its cleaned path; the program must exist.
  fwpResult FwpmGetAppIdFromFileName0(const std::string& path, std::string& appId);
  template <typename T>
  fwpResult FwpmFreeMemory0(T& memory) {
    memory = T{};
    return faulted("FwpmFreeMemory0");
  }

 private:
  explicit filterEngine(std::string path) : path_(std::move(path)) {}
  // The code a test's `fault` gives this call, else 0.
  fwpResult faulted(std::string_view call) const;
  fwpResult load(filterTable& into) const;
  fwpResult store(const filterTable& t) const;
  // The table a change works on: the transaction's copy, else the file's (written at once).
  template <typename F>
  fwpResult change(F&& f);

  std::string path_;
  std::optional<filterTable> txn_;
  struct enumeration {
    std::vector<fwpmFilter> filters;
    std::size_t next = 0;
  };
  std::map<std::uint64_t, enumeration> enums_;
  std::uint64_t nextEnum_ = 1;
};

}  // namespace service
