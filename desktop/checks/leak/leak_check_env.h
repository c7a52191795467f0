// The leak checks' one road to the network and to sleeping. A process-wide default does
// the real work through the current check transport; a thread may install its own
// environment in its place, and every user asks for the current one each time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks {

class LeakCheckEnv {
 public:
  virtual ~LeakCheckEnv() = default;
  virtual std::expected<ProbeResponse, ProbeError> request(const std::optional<ProxyEndpoint>& proxy,
                                                           const std::string& host, const std::string& path,
                                                           const ProbeRequest& request);
  // A GET answered 200 with a JSON document (a leading byte-order mark dropped).
  virtual std::expected<json::Value, ProbeError> env_get_json(const std::optional<ProxyEndpoint>& proxy,
                                                          const std::string& host, const std::string& path,
                                                          double timeout);
  // The details of an address (of the path's own exit without one), none when unknown.
  virtual std::expected<std::optional<json::Value>, ProbeError> ip_details(
      const std::optional<ProxyEndpoint>& proxy, const std::optional<std::string>& ip);
  virtual std::expected<json::Value, ProbeError> start_dns_leak_test(const std::optional<ProxyEndpoint>& proxy);
  virtual std::expected<json::Array, ProbeError> fetch_dns_leak_results(const std::optional<ProxyEndpoint>& proxy,
                                                                        const std::string& test_id);
  // A canonical IPv6 address from an IPv6 echo service, or the empty text.
  virtual std::string lookup_ip_json(const std::optional<ProxyEndpoint>& proxy, const std::string& host);
  virtual void sleep(double seconds);
};

// The default environment's JSON GET, which its own lookups call directly, so that an
// installed environment replacing only `env_get_json` does not change them.
std::expected<json::Value, ProbeError> default_get_json(const std::optional<ProxyEndpoint>& proxy, const std::string& host,
                                                        const std::string& path, double timeout);

// Python's strict UTF-8 decoder's complaint about the first bad sequence, if any.
std::optional<std::string> utf8_fault(std::string_view text);

// This thread's environment when one is installed, else the process-wide default.
std::shared_ptr<LeakCheckEnv> leak_check_env();

// Puts `env` in this thread's slot for the guard's lifetime, then restores what was there.
class ScopedLeakCheckEnv {
 public:
  explicit ScopedLeakCheckEnv(std::shared_ptr<LeakCheckEnv> env);
  ~ScopedLeakCheckEnv();
  ScopedLeakCheckEnv(const ScopedLeakCheckEnv&) = delete;
  ScopedLeakCheckEnv& operator=(const ScopedLeakCheckEnv&) = delete;

 private:
  std::shared_ptr<LeakCheckEnv> previous_;
};

}  // namespace tarvel::checks
