/*
 * Turns node and chain descriptions into temporary core configurations, runs them through the
 * thread's NodeTestEnv and shapes the returned records for the editors. A single node gets a
 * hand-built configuration with one listener. A chain is tested as growing prefixes, one run for
 * each, and the measured latencies are then split into per-segment values. Input is checked before
 * any run, and nothing is kept between calls: a test fetches its environment once at the start and
 * uses it to the end.
 */
#include "desktop/checks/node_tests.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <set>

#include "common/sys/socket.h"
#include "common/text/ip_address.h"
#include "common/text/py_str.h"
#include "desktop/checks/node_test_env.h"
#include "desktop/core/config_request.h"

namespace tarvel::checks {

using settings::AppError;

namespace {

constexpr std::string_view kChainSize = "请选择 1 到 8 个链路节点。";
constexpr std::string_view kChainNodes = "链路节点重复或已被移除。";
constexpr std::string_view kTestFailed = "测试失败：检查服务器、端口、账号密码及上游可达性。";
constexpr std::string_view kViaUpstream = "当前通过所选上游测试。";
constexpr std::string_view kViaDirect = "当前为直接连接；需要前置网络时请选择上游节点。";
constexpr std::size_t kMaxChain = 8;

// An empty text means no expectation and passes; a partial address such as "10.0.0" is refused.
std::expected<void, AppError> check_expected_ip(const std::string& expected) {
  if (expected.empty() || text::parse_ip_address(expected)) return {};
  return std::unexpected(AppError::refused(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", expected)));
}

std::expected<std::uint16_t, AppError> free_port() {
  auto port = sys::free_loopback_port();
  if (!port) return std::unexpected(AppError::io(sys::system_error_of(port.error())));
  return *port;
}

double now_seconds() {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0.0 : seconds;
}

// Takes the place of a listener check's record when a hop was refused, so the hop still appears in
// the result. Its null latency makes chain_segment_latency pass over it.
json::Value segment_failure(const std::string& expected, const std::string& detail) {
  return json::Object{{"connection", "failed"}, {"latency", nullptr}, {"ip", ""},          {"exit", "unknown"},
                      {"expected", expected},   {"detail", detail},   {"checked_at", now_seconds()}};
}

// Needs 1 <= k <= chain.size(), since front() and chain[k - 1] are read unchecked. For [a, b, c]
// and k = 2 the route covers [a, b], with entry a and exit b.
json::Value chain_route(const json::Array& chain, std::size_t k, std::uint16_t port, const std::string& expected) {
  json::Array names(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(k));
  return json::Object{{"name", "链路测试"},
                      {"mode", "自定义链路"},
                      {"chain", names},
                      {"entry", chain.front()},
                      {"exit", chain[k - 1]},
                      {"port", json::Value(static_cast<std::uint64_t>(port))},
                      {"expected", expected}};
}

// A signed 64-bit latency; none for anything else.
std::optional<std::int64_t> integer_latency(const json::Value& hop) {
  const json::Value* latency = hop.get("latency");
  if (latency == nullptr) return std::nullopt;
  if (latency->is_i64()) return latency->as_i64();
  // An unsigned value above the signed maximum counts as no latency instead of turning negative in
  // the cast.
  if (latency->is_u64() && latency->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(latency->as_u64());
  }
  return std::nullopt;
}

class RealNodeChecks final : public NodeChecks {
 public:
  std::expected<json::Value, AppError> test_node(const json::Value& node, const json::Value& upstream,
                                                 const std::string& expected) override {
    // The checks:: qualifier is required: a bare test_node here would name this member and call
    // itself without end.
    return checks::test_node(node, upstream, expected);
  }
  std::expected<json::Value, AppError> test_chain(const json::Value& nodes, const json::Value& chain,
                                                  const std::string& expected) override {
    return checks::test_chain(nodes, chain, expected);
  }
};

}  // namespace

std::expected<json::Value, AppError> node_test_proxy(const json::Value& node, const std::string& name) {
  if (!node.is_object()) return std::unexpected(AppError::internal(fmt::format("node {} is not a mapping", text::py_str(node))));
  json::Object entry = node.as_object();
  entry.erase("_tarvel");
  // The node's own dialer-proxy could name a proxy that is absent from the test configuration;
  // build_node_test_config appends a fresh one where an upstream is used.
  entry.erase("dialer-proxy");
  entry.set("name", name);
  return json::Value(std::move(entry));
}

std::expected<std::pair<json::Value, std::uint16_t>, AppError> build_node_test_config(
    const std::function<bool()>& core_present, const json::Value& node, const json::Value& upstream) {
  if (!core_present()) return std::unexpected(AppError::refused("缺少当前平台的 Mihomo 内核。"));
  auto port = free_port();
  if (!port) return std::unexpected(port.error());
  json::Array proxies;
  // Truthiness decides: null, {}, "" and 0 mean a direct connection, while a non-empty text such
  // as "up" counts as an upstream and then fails as not a mapping.
  bool chained = upstream.truthy();
  if (chained) {
    auto entry = node_test_proxy(upstream, "test-upstream");
    if (!entry) return std::unexpected(entry.error());
    proxies.push_back(std::move(*entry));
  }
  auto entry = node_test_proxy(node, "test-node");
  if (!entry) return std::unexpected(entry.error());
  if (chained) entry->as_object().push_back("dialer-proxy", "test-upstream");
  proxies.push_back(std::move(*entry));
  // The listener names its proxy, so its traffic goes to test-node without passing the rules; that
  // is why the only rule can reject everything.
  json::Value listener = json::Object{{"name", "node-test"},
                                      {"type", "mixed"},
                                      {"listen", "127.0.0.1"},
                                      {"port", json::Value(static_cast<std::uint64_t>(*port))},
                                      {"udp", false},
                                      {"proxy", "test-node"}};
  json::Value config = json::Object{{"mode", "rule"},
                                    {"allow-lan", false},
                                    {"log-level", "error"},
                                    {"tun", json::Object{{"enable", false}}},
                                    {"proxies", std::move(proxies)},
                                    {"rules", json::Array{"MATCH,REJECT"}},
                                    {"listeners", json::Array{std::move(listener)}}};
  return std::make_pair(std::move(config), *port);
}

std::expected<json::Value, AppError> test_node(const json::Value& node, const json::Value& upstream,
                                               const std::string& expected) {
  std::shared_ptr<NodeTestEnv> env = node_test_env();
  if (auto checked = check_expected_ip(expected); !checked) return std::unexpected(checked.error());
  auto built = build_node_test_config([&env] { return env->core_present(); }, node, upstream);
  if (!built) return std::unexpected(built.error());
  // The port passed here is the one written into the listener; the two must agree for the check to
  // reach this core.
  auto record = env->run_listen_check(std::move(built->first), built->second, expected, false);
  if (!record) return std::unexpected(record.error());
  bool chained = upstream.truthy();
  if (json::Object* object = record->if_object()) {
    const json::Value* connection = object->find("connection");
    // Only a "failed" connection gets the longer hint, whose ending depends on the upstream; any
    // other record keeps the detail it came with.
    if (connection != nullptr && *connection == json::Value("failed")) {
      object->set("detail", fmt::format("{}{}", kTestFailed, chained ? kViaUpstream : kViaDirect));
    }
    object->set("via", chained ? "upstream" : "direct");
  }
  return record;
}

std::expected<json::Value, AppError> test_chain(const json::Value& nodes, const json::Value& chain,
                                                const std::string& expected) {
  std::shared_ptr<NodeTestEnv> env = node_test_env();
  if (!chain.is_array() || chain.as_array().empty() || chain.as_array().size() > kMaxChain) {
    return std::unexpected(AppError::refused(std::string(kChainSize)));
  }
  if (!env->core_present()) return std::unexpected(AppError::refused("缺少当前平台的 Mihomo 内核。"));
  if (auto checked = check_expected_ip(expected); !checked) return std::unexpected(checked.error());
  const json::Array& names = chain.as_array();
  std::set<std::string> seen;
  for (const json::Value& name : names) {
    // The order matters: is_string() guards as_string(), here and in the insert below. For ["a",
    // "a"] the second insert reports false and the chain is refused.
    bool known = name.is_string() && nodes.is_object() && nodes.get(name.as_string()) != nullptr;
    if (!known || !seen.insert(name.as_string()).second) return std::unexpected(AppError::refused(std::string(kChainNodes)));
  }

  json::Array hops;
  json::Value last;
  // Each pass tests the first k nodes on a port and core of its own: [a, b, c] gives runs for a,
  // then a-b, then a-b-c. A latency therefore covers the whole prefix, not its last hop alone.
  for (std::size_t k = 1; k <= names.size(); ++k) {
    auto port = free_port();
    if (!port) return std::unexpected(port.error());
    // Shorter prefixes leave through another node, so the expected exit address is applied to the
    // full chain only.
    std::string wanted = k == names.size() ? expected : std::string();
    json::Value settings = json::Object{{"nodes", nodes}, {"routes", json::Array{chain_route(names, k, *port, wanted)}}};
    auto config = core::generate_core_config(settings, true);
    if (!config) return std::unexpected(config.error());
    if (json::Object* object = config->if_object()) object->erase("external-controller");
    auto checked = env->run_listen_check(std::move(*config), *port, wanted, true);
    json::Value record;
    if (checked) {
      record = std::move(*checked);
    } else if (checked.error().code == settings::ErrorCode::action_refused) {
      // A refusal is this hop's result, so it is recorded as failed and longer prefixes are still
      // tried. An error with any other code ends the whole test and drops the hops gathered so
      // far.
      record = segment_failure(wanted, checked.error().message);
    } else {
      return std::unexpected(checked.error());
    }
    json::Object hop{{"name", names[k - 1]}, {"index", json::Value(static_cast<std::uint64_t>(k))}};
    if (const json::Object* members = record.if_object()) {
      for (const auto& member : members->members()) hop.set(member.key, member.value);
    }
    hops.emplace_back(std::move(hop));
    last = std::move(record);
  }
  // Has to come before the hops are moved into the result below.
  chain_segment_latency(hops);

  // The last segment's own check, so the chain's verdict is the whole chain's.
  json::Object result = last.is_object() ? std::move(last.as_object()) : json::Object();
  result.set("hops", std::move(hops));
  return json::Value(std::move(result));
}

// A segment is the rise over the last hop that had a latency. With 80, none, 200, 150 and 170 for
// hops 1 to 5, hop 1 gets 80 from 1, hop 3 gets 120 from 2, hop 4 gets 0 from 4 and hop 5 gets 20
// from 5.
void chain_segment_latency(json::Array& hops) {
  std::int64_t previous = 0;
  std::uint64_t from = 1;
  for (json::Value& hop : hops) {
    json::Object* object = hop.if_object();
    if (object == nullptr) continue;
    auto latency = integer_latency(hop);
    // A skipped hop leaves previous and from untouched, so the next measured segment spans it as
    // well.
    if (!latency) continue;
    // The difference of two signed values always fits the unsigned width.
    std::uint64_t segment =
        *latency > previous ? static_cast<std::uint64_t>(*latency) - static_cast<std::uint64_t>(previous) : 0;
    object->set("segment_latency", json::Value(segment));
    object->set("segment_from", json::Value(from));
    // Updated even when the segment was held at 0, so the next hop is compared with this lower
    // value and not with the highest so far.
    previous = *latency;
    const json::Value* index = object->find("index");
    from = (index != nullptr && index->is_u64() ? index->as_u64() : from) + 1;
  }
}

std::shared_ptr<NodeChecks> real_node_checks() { return std::make_shared<RealNodeChecks>(); }

}  // namespace tarvel::checks
