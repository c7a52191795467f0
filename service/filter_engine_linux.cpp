#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/crypto/random.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "service/filter_engine.h"
#include "tarvel/test_hooks.h"

namespace service {

namespace {

using tarvel::json::Array;
using tarvel::json::Object;

constexpr std::size_t kTableLimit = 64u * 1024 * 1024;

const Value* field(const Value& object, std::string_view name) { return object.as_object().find(std::string(name)); }

bool text(const Value& object, std::string_view name, std::string& out) {
  const Value* v = field(object, name);
  if (v == nullptr || !v->is_string()) return false;
  out = v->as_string();
  return true;
}

template <typename N>
bool number(const Value& object, std::string_view name, N& out) {
  const Value* v = field(object, name);
  if (v == nullptr || !v->is_u64() || v->as_u64() > std::numeric_limits<N>::max()) return false;
  out = static_cast<N>(v->as_u64());
  return true;
}

const Array* list(const Value& object, std::string_view name) {
  const Value* v = field(object, name);
  if (v == nullptr) return nullptr;
  return v->is_array() ? &v->as_array() : nullptr;
}

// A GUID in the engine's form: 8-4-4-4-12 lower-case hexadecimal digits.
std::string newKey() {
  std::string h = tarvel::crypto::random_uuid_simple();
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

template <typename T>
auto findKey(std::vector<T>& items, std::string_view key) {
  return std::find_if(items.begin(), items.end(), [&](const T& item) { return item.key == key; });
}

}  // namespace

std::string encodeFilterTable(const filterTable& t) {
  Array providers;
  for (const auto& p : t.providers) providers.push_back(Value(Object{{"key", p.key}, {"name", p.name}, {"flags", p.flags}}));
  Array sublayers;
  for (const auto& s : t.sublayers) {
    sublayers.push_back(Value(Object{{"key", s.key}, {"name", s.name}, {"flags", s.flags}, {"provider", s.provider},
                                     {"weight", static_cast<std::uint64_t>(s.weight)}}));
  }
  Array filters;
  for (const auto& f : t.filters) {
    Array conditions;
    for (const auto& c : f.conditions) {
      conditions.push_back(Value(Object{{"field", c.field}, {"match", c.match}, {"value", c.value}}));
    }
    filters.push_back(Value(Object{{"key", f.key},
                                   {"name", f.name},
                                   {"flags", f.flags},
                                   {"provider", f.provider},
                                   {"sublayer", f.sublayer},
                                   {"layer", f.layer},
                                   {"action", f.action},
                                   {"conditions", Value(std::move(conditions))}}));
  }
  Object o{{"providers", Value(std::move(providers))},
           {"sublayers", Value(std::move(sublayers))},
           {"filters", Value(std::move(filters))}};
  if (t.fault) o.push_back("fault", *t.fault);
  return Encode(Value(std::move(o)));
}

std::optional<filterTable> decodeFilterTable(std::string_view body) {
  auto v = tarvel::json::parse_json_text(body);
  if (!v || !v->is_object()) return std::nullopt;
  filterTable t;
  const Array* providers = list(*v, "providers");
  const Array* sublayers = list(*v, "sublayers");
  const Array* filters = list(*v, "filters");
  if (providers == nullptr || sublayers == nullptr || filters == nullptr) return std::nullopt;
  for (const Value& p : *providers) {
    fwpmProvider r;
    if (!p.is_object() || !text(p, "key", r.key) || !text(p, "name", r.name) || !number(p, "flags", r.flags)) {
      return std::nullopt;
    }
    t.providers.push_back(std::move(r));
  }
  for (const Value& s : *sublayers) {
    fwpmSublayer r;
    if (!s.is_object() || !text(s, "key", r.key) || !text(s, "name", r.name) || !number(s, "flags", r.flags) ||
        !text(s, "provider", r.provider) || !number(s, "weight", r.weight)) {
      return std::nullopt;
    }
    t.sublayers.push_back(std::move(r));
  }
  for (const Value& f : *filters) {
    fwpmFilter r;
    const Array* conditions = f.is_object() ? list(f, "conditions") : nullptr;
    if (conditions == nullptr || !text(f, "key", r.key) || !text(f, "name", r.name) || !number(f, "flags", r.flags) ||
        !text(f, "provider", r.provider) || !text(f, "sublayer", r.sublayer) || !text(f, "layer", r.layer) ||
        !number(f, "action", r.action)) {
      return std::nullopt;
    }
    for (const Value& c : *conditions) {
      fwpmCondition cond;
      const Value* value = c.is_object() ? field(c, "value") : nullptr;
      if (value == nullptr || !text(c, "field", cond.field) || !number(c, "match", cond.match)) return std::nullopt;
      cond.value = *value;
      r.conditions.push_back(std::move(cond));
    }
    t.filters.push_back(std::move(r));
  }
  if (const Value* fault = field(*v, "fault")) t.fault = *fault;
  return t;
}

fwpResult filterEngine::faulted(std::string_view call) const {
#if TARVEL_TEST_HOOKS
  auto body = tarvel::sys::read_file_limited(path_, kTableLimit);
  if (!body) return 0;
  auto t = decodeFilterTable(*body);
  if (!t || !t->fault || !t->fault->is_object()) return 0;
  std::string name;
  std::uint32_t code = 0;
  if (text(*t->fault, "call", name) && name == call && number(*t->fault, "code", code)) return code;
#else
  (void)call;
#endif
  return 0;
}

fwpResult filterEngine::load(filterTable& into) const {
  auto body = tarvel::sys::read_file_limited(path_, kTableLimit);
  if (!body) {
    if (body.error().kind() != tarvel::sys::IoErrorKind::NotFound) return kErrorReadFault;
    into = filterTable{};
    return 0;
  }
  // Only root's own table is the engine's: one anybody else could write is refused.
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return kErrorInvalidData;
  auto t = decodeFilterTable(*body);
  if (!t) return kErrorInvalidData;
  into = std::move(*t);
  return 0;
}

fwpResult filterEngine::store(const filterTable& t) const {
  filterTable out = t;
  // A test's fault stays in the file until the test removes it.
  filterTable now;
  if (load(now) == 0) out.fault = now.fault;
  const std::string folder = path_.substr(0, path_.rfind('/'));
  if (!folder.empty() && !tarvel::sys::make_folders(folder, 0700)) return kErrorWriteFault;
  if (!tarvel::sys::replace_file(path_, encodeFilterTable(out))) return kErrorWriteFault;
  return 0;
}

template <typename F>
fwpResult filterEngine::change(F&& f) {
  if (txn_) return f(*txn_);
  filterTable t;
  if (fwpResult r = load(t); r != 0) return r;
  if (fwpResult r = f(t); r != 0) return r;
  return store(t);
}

fwpResult filterEngine::FwpmEngineOpen0(const std::string& table, std::unique_ptr<filterEngine>& engine) {
  std::unique_ptr<filterEngine> e(new filterEngine(table));
  if (fwpResult r = e->faulted("FwpmEngineOpen0"); r != 0) return r;
  filterTable t;
  if (fwpResult r = e->load(t); r != 0) return r;
  engine = std::move(e);
  return 0;
}

fwpResult filterEngine::FwpmEngineClose0() {
  txn_.reset();
  enums_.clear();
  return faulted("FwpmEngineClose0");
}

fwpResult filterEngine::FwpmTransactionBegin0(std::uint32_t) {
  if (fwpResult r = faulted("FwpmTransactionBegin0"); r != 0) return r;
  if (txn_) return kFwpTxnInProgress;
  filterTable t;
  if (fwpResult r = load(t); r != 0) return r;
  txn_ = std::move(t);
  return 0;
}

fwpResult filterEngine::FwpmTransactionCommit0() {
  if (fwpResult r = faulted("FwpmTransactionCommit0"); r != 0) return r;
  if (!txn_) return kFwpNoTxnInProgress;
  fwpResult r = store(*txn_);
  txn_.reset();
  return r;
}

fwpResult filterEngine::FwpmTransactionAbort0() {
  if (fwpResult r = faulted("FwpmTransactionAbort0"); r != 0) return r;
  if (!txn_) return kFwpNoTxnInProgress;
  txn_.reset();
  return 0;
}

fwpResult filterEngine::FwpmProviderGetByKey0(std::string_view key, std::optional<fwpmProvider>& provider) {
  if (fwpResult r = faulted("FwpmProviderGetByKey0"); r != 0) return r;
  filterTable loaded;
  if (!txn_) {
    if (fwpResult r = load(loaded); r != 0) return r;
  }
  filterTable& t = txn_ ? *txn_ : loaded;
  auto it = findKey(t.providers, key);
  if (it == t.providers.end()) return kFwpProviderNotFound;
  provider = *it;
  return 0;
}

fwpResult filterEngine::FwpmProviderAdd0(const fwpmProvider& provider) {
  if (fwpResult r = faulted("FwpmProviderAdd0"); r != 0) return r;
  return change([&](filterTable& t) -> fwpResult {
    if (provider.key.empty()) return kErrorInvalidParameter;
    if (findKey(t.providers, provider.key) != t.providers.end()) return kFwpAlreadyExists;
    t.providers.push_back(provider);
    return 0;
  });
}

fwpResult filterEngine::FwpmProviderDeleteByKey0(std::string_view key) {
  if (fwpResult r = faulted("FwpmProviderDeleteByKey0"); r != 0) return r;
  return change([&](filterTable& t) -> fwpResult {
    auto it = findKey(t.providers, key);
    if (it == t.providers.end()) return kFwpProviderNotFound;
    bool used = std::any_of(t.sublayers.begin(), t.sublayers.end(), [&](const auto& s) { return s.provider == key; }) ||
                std::any_of(t.filters.begin(), t.filters.end(), [&](const auto& f) { return f.provider == key; });
    if (used) return kFwpInUse;
    t.providers.erase(it);
    return 0;
  });
}

fwpResult filterEngine::FwpmSubLayerAdd0(const fwpmSublayer& sublayer) {
  if (fwpResult r = faulted("FwpmSubLayerAdd0"); r != 0) return r;
  return change([&](filterTable& t) -> fwpResult {
    if (sublayer.key.empty()) return kErrorInvalidParameter;
    if (findKey(t.sublayers, sublayer.key) != t.sublayers.end()) return kFwpAlreadyExists;
    if (!sublayer.provider.empty() && findKey(t.providers, sublayer.provider) == t.providers.end()) {
      return kFwpProviderNotFound;
    }
    t.sublayers.push_back(sublayer);
    return 0;
  });
}

fwpResult filterEngine::FwpmSubLayerDeleteByKey0(std::string_view key) {
  if (fwpResult r = faulted("FwpmSubLayerDeleteByKey0"); r != 0) return r;
  return change([&](filterTable& t) -> fwpResult {
    auto it = findKey(t.sublayers, key);
    if (it == t.sublayers.end()) return kFwpSublayerNotFound;
    if (std::any_of(t.filters.begin(), t.filters.end(), [&](const auto& f) { return f.sublayer == key; })) return kFwpInUse;
    t.sublayers.erase(it);
    return 0;
  });
}

fwpResult filterEngine::FwpmFilterCreateEnumHandle0(const fwpmFilterEnumTemplate& filter, std::uint64_t& handle) {
  if (fwpResult r = faulted("FwpmFilterCreateEnumHandle0"); r != 0) return r;
  filterTable loaded;
  if (!txn_) {
    if (fwpResult r = load(loaded); r != 0) return r;
  }
  const filterTable& t = txn_ ? *txn_ : loaded;
  enumeration e;
  for (const auto& f : t.filters) {
    if ((filter.provider.empty() || f.provider == filter.provider) && (filter.layer.empty() || f.layer == filter.layer)) {
      e.filters.push_back(f);
    }
  }
  handle = nextEnum_++;
  enums_[handle] = std::move(e);
  return 0;
}

fwpResult filterEngine::FwpmFilterEnum0(std::uint64_t handle, std::uint32_t requested, std::vector<fwpmFilter>& page) {
  if (fwpResult r = faulted("FwpmFilterEnum0"); r != 0) return r;
  auto it = enums_.find(handle);
  if (it == enums_.end()) return kErrorInvalidParameter;
  enumeration& e = it->second;
  page.clear();
  while (page.size() < requested && e.next < e.filters.size()) page.push_back(e.filters[e.next++]);
  return 0;
}

fwpResult filterEngine::FwpmFilterDestroyEnumHandle0(std::uint64_t handle) {
  if (fwpResult r = faulted("FwpmFilterDestroyEnumHandle0"); r != 0) return r;
  return enums_.erase(handle) == 1 ? 0 : kErrorInvalidParameter;
}

fwpResult filterEngine::FwpmFilterDeleteByKey0(std::string_view key) {
  if (fwpResult r = faulted("FwpmFilterDeleteByKey0"); r != 0) return r;
  return change([&](filterTable& t) -> fwpResult {
    auto it = findKey(t.filters, key);
    if (it == t.filters.end()) return kFwpFilterNotFound;
    t.filters.erase(it);
    return 0;
  });
}

fwpResult filterEngine::FwpmFilterAdd0(const fwpmFilter& filter) {
  if (fwpResult r = faulted("FwpmFilterAdd0"); r != 0) return r;
  return change([&](filterTable& t) -> fwpResult {
    if (filter.layer.empty()) return kErrorInvalidParameter;
    if (!filter.provider.empty() && findKey(t.providers, filter.provider) == t.providers.end()) return kFwpProviderNotFound;
    if (!filter.sublayer.empty() && findKey(t.sublayers, filter.sublayer) == t.sublayers.end()) return kFwpSublayerNotFound;
    fwpmFilter added = filter;
    if (added.key.empty()) {
      do {
        added.key = newKey();
      } while (findKey(t.filters, added.key) != t.filters.end());
    } else if (findKey(t.filters, added.key) != t.filters.end()) {
      return kFwpAlreadyExists;
    }
    t.filters.push_back(std::move(added));
    return 0;
  });
}

fwpResult filterEngine::FwpmGetAppIdFromFileName0(const std::string& path, std::string& appId) {
  if (fwpResult r = faulted("FwpmGetAppIdFromFileName0"); r != 0) return r;
  struct stat st{};
  if (path.empty() || path.front() != '/') return kErrorInvalidParameter;
  if (::stat(path.c_str(), &st) != 0) return kErrorFileNotFound;
  appId = path;
  return 0;
}

}  // namespace service
