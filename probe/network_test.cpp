/*
 * Checks the address rules, the configuration rewriting and the timing of the lookups, mostly
 * through tables of inputs and expected results. The configuration tests replace the system
 * resolver with fakeResolver, which answers from a map and logs the names asked, so they can also
 * show that a name was not looked up. The two SeedHosts tests use sleeping lookups instead and
 * measure elapsed time, so their sleeps and bounds depend on seedBudget and must be changed
 * together with it.
 */
#include "probe/network.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/json/reader.h"
#include "coreconfig/node_dns.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

// A text that does not parse is recorded as a non-fatal failure and yields a default Value.
json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(RemoteServer, TellsLocalNamesAndAddressesFromRemoteOnes) {
  struct Case {
    const char* server;
    bool remote;
  } cases[] = {
      {"", false},
      {"localhost", false},
      {"LocalHost.", false},
      {"nas", false},
      {"nas.lan", false},
      {"NAS.LAN.", false},
      {"printer.local", false},
      {"box.home.arpa", false},
      {"lan.example.com", true},
      {"example.com", true},
      {"Example.COM.", true},
      {"1.2.3", true},
      {"8.8.8.8", true},
      {"192.168.1.2", false},
      {"10.0.0.1", false},
      {"[2606:4700::1111]", true},
      {"[[2606:4700::1111]]", true},
      {"[fe80::1%eth0]", false},
      {"2606:4700::1111%eth0", false},
      {"::1", false},
      {"[::ffff:8.8.8.8]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(remoteServer(c.server), c.remote) << c.server;
}

TEST(PublicAddress, RefusesEverySpecialRangeAtItsEdges) {
  struct Case {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},           {"0.255.255.255", false},   {"1.0.0.0", true},
      {"10.255.255.255", false},   {"11.0.0.0", true},         {"100.63.255.255", true},
      {"100.64.0.0", false},       {"100.127.255.255", false}, {"100.128.0.0", true},
      {"127.0.0.1", false},        {"169.254.0.1", false},     {"172.15.255.255", true},
      {"172.16.0.0", false},       {"172.31.255.255", false},  {"172.32.0.0", true},
      {"192.0.0.7", false},        {"192.0.0.8", true},        {"192.0.0.169", true},
      {"192.0.0.170", false},      {"192.0.0.171", false},     {"192.0.0.172", true},
      {"192.0.2.1", false},        {"192.168.0.1", false},     {"198.17.255.255", true},
      {"198.18.0.0", false},       {"198.19.255.255", false},  {"198.20.0.0", true},
      {"198.51.100.1", false},     {"203.0.113.1", false},     {"224.0.0.1", false},
      {"239.255.255.255", false},  {"240.0.0.1", false},       {"255.255.255.255", false},
      {"2606:4700::1111", true},   {"::", false},              {"::1", false},
      {"::2", true},               {"::ffff:8.8.8.8", false},  {"64:ff9b:1::1", false},
      {"64:ff9b::808:808", true},  {"100::1", false},          {"100:0:0:1::1", true},
      {"2001::1", false},          {"2001:1ff::1", false},     {"2001:200::1", true},
      {"2001:db8::1", false},      {"2002::1", false},         {"fbff::1", true},
      {"fc00::1", false},          {"fd00::1", false},         {"fe80::1", false},
      {"fe80::1%eth0", false},     {"2606:4700::1111%eth0", false},
      {"ff02::1", false},          {"", false},                {"example.com", false},
      {"010.1.1.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(publicAddress(std::string_view(c.address)), c.isPublic) << c.address;
}

// The order within each row matters, since the first usable address of a family is the one taken.
// The fc00 row sits on the border of the /18: 0x3f masked with 0xC0 gives 0 and is refused, 0x40
// stays 0x40 and is accepted. Mapped addresses are expected back in plain v4 form.
TEST(UpstreamIP, PrefersTheFirstUsableIPv4Address) {
  struct Case {
    std::vector<const char*> addresses;
    const char* pinned;
  } cases[] = {
      {{}, ""},
      {{"198.18.0.5"}, ""},
      {{"fd00::5", "10.0.0.7"}, "10.0.0.7"},
      {{"fc00::1", "fd00::5"}, "fd00::5"},
      {{"fc00:3fff::1", "fc00:4000::1"}, "fc00:4000::1"},
      {{"::ffff:10.0.0.7", "2001:db8::1"}, "10.0.0.7"},
      {{"::ffff:198.18.0.1", "2001:db8::1"}, "2001:db8::1"},
      {{"0.0.0.0", "::", "192.168.1.9"}, "192.168.1.9"},
      {{"2001:db8::1", "2001:db8::2", "10.1.1.1", "10.1.1.2"}, "10.1.1.1"},
      {{"198.19.255.255", "198.20.0.1"}, "198.20.0.1"},
  };
  for (const Case& c : cases) {
    std::vector<tarvel::text::IpAddress> addresses;
    // Dereferenced unchecked, so every address in the table must parse.
    for (const char* a : c.addresses) addresses.push_back(*tarvel::text::parse_ip_address(a));
    // The first address labels a failure; the empty row needs the guard, as it has no element 0.
    EXPECT_EQ(upstreamIP(addresses), c.pinned) << (c.addresses.empty() ? "" : c.addresses[0]);
  }
}

// A resolver that answers from a table and notes what it was asked.
struct fakeResolver {
  // Held by shared pointer because the lookup function returned by with() copies both pointers: it
  // keeps working after the resolver is gone, as with the temporaries used further down, and its
  // questions still reach this log.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  lookupFunc with(std::map<std::string, std::vector<std::string>> answers) const {
    return [answers = std::move(answers), mutex = mutex, asked = asked](const std::string& host)
               -> std::expected<std::vector<std::string>, std::string> {
      {
        // Lookups run on several threads at once, so the log needs the lock; answers is only read
        // and does not.
        std::lock_guard lock(*mutex);
        asked->push_back(host);
      }
      // The match is exact, including case and a trailing dot, so a name altered before the lookup
      // would get no answer.
      auto it = answers.find(host);
      if (it == answers.end()) return std::unexpected(std::string("no such host"));
      return it->second;
    };
  }
  std::vector<std::string> questions() const {
    std::lock_guard lock(*mutex);
    std::vector<std::string> out = *asked;
    // Threads ask in no fixed order, so the log is sorted to be comparable. Duplicates are kept,
    // which lets a name looked up twice show as a mismatch.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// gone.lan is left out on purpose of the failing case, while a.example.com has an answer so that
// only the asked list and hosts show it was not looked up. For router the v4 address wins although
// the v6 one comes first.
const std::map<std::string, std::vector<std::string>> kAnswers = {
    {"nas.lan", {"192.168.1.20"}},
    {"NAS.lan.", {"192.168.1.21"}},
    {"fake.lan", {"198.18.0.5"}},
    {"dual.lan", {"fd00::5", "10.0.0.7"}},
    {"router", {"fe80::1", "192.168.0.1"}},
    {"a.example.com", {"93.184.216.34"}},
};

// Each row gives the input, the interface, and the proxies and hosts expected after the call.
TEST(PrepareConfig, BindsFirstHopsAndPinsLocalNames) {
  struct Case {
    const char* name;
    const char* config;
    const char* interfaceName;
    const char* proxies;
    const char* hosts;
    // Must be in byte order, as questions() sorts: "NAS.lan." comes before "nas.lan" because
    // capitals sort first.
    std::vector<std::string> asked;
  } cases[] = {
      {"local name pinned, public name bound",
       R"({"proxies":[{"name":"a","server":"nas.lan"},{"name":"b","server":"a.example.com"}]})", "eth9",
       R"([{"name":"a","server":"nas.lan"},{"name":"b","server":"a.example.com","interface-name":"eth9"}])",
       R"({"nas.lan":"192.168.1.20"})",
       {"nas.lan"}},
      {"addresses are never looked up",
       R"({"proxies":[{"name":"a","server":"192.168.1.2"},{"name":"b","server":"8.8.8.8"},{"name":"c","server":"[fd00::1]"}]})",
       "eth9",
       R"([{"name":"a","server":"192.168.1.2"},{"name":"b","server":"8.8.8.8","interface-name":"eth9"},{"name":"c","server":"[fd00::1]"}])",
       "{}",
       {}},
      {"hops behind another proxy stay as they are",
       R"({"proxies":[{"name":"a","server":"nas.lan","dialer-proxy":"b"},{"name":"b","server":"8.8.8.8","dialer-proxy":"c"},{"name":"c","server":"9.9.9.9","dialer-proxy":null}]})",
       "eth9",
       R"([{"name":"a","server":"nas.lan","dialer-proxy":"b"},{"name":"b","server":"8.8.8.8","dialer-proxy":"c"},{"name":"c","server":"9.9.9.9","dialer-proxy":null,"interface-name":"eth9"}])",
       "{}",
       {}},
      {"a proxy's own interface is kept",
       R"({"proxies":[{"name":"a","server":"8.8.8.8","interface-name":"wlan0"},{"name":"b","server":"8.8.4.4","interface-name":null}]})",
       "eth9", R"([{"name":"a","server":"8.8.8.8","interface-name":"wlan0"},{"name":"b","server":"8.8.4.4","interface-name":null}])",
       "{}", {}},
      {"no interface, no binding", R"({"proxies":[{"name":"b","server":"a.example.com"}]})", "",
       R"([{"name":"b","server":"a.example.com"}])", "{}", {}},
      {"fake-ip answers are not pinned; IPv4 is preferred",
       R"({"proxies":[{"server":"fake.lan"},{"server":"dual.lan"},{"server":"router"},{"server":"gone.lan"}]})", "",
       R"([{"server":"fake.lan"},{"server":"dual.lan"},{"server":"router"},{"server":"gone.lan"}])",
       R"({"dual.lan":"10.0.0.7","router":"192.168.0.1"})",
       {"dual.lan", "fake.lan", "gone.lan", "router"}},
      {"names are looked up as written, each once",
       R"({"proxies":[{"server":"NAS.lan."},{"server":"NAS.lan."},{"server":"nas.lan"}]})", "",
       R"([{"server":"NAS.lan."},{"server":"NAS.lan."},{"server":"nas.lan"}])",
       R"({"NAS.lan.":"192.168.1.21","nas.lan":"192.168.1.20"})",
       {"NAS.lan.", "nas.lan"}},
      {"given hosts win", R"({"proxies":[{"server":"nas.lan"},{"server":"dual.lan"}],"hosts":{"nas.lan":"10.9.9.9"}})", "",
       R"([{"server":"nas.lan"},{"server":"dual.lan"}])", R"({"nas.lan":"10.9.9.9","dual.lan":"10.0.0.7"})",
       {"dual.lan", "nas.lan"}},
      {"hosts that are not an object are replaced", R"({"proxies":[{"server":"nas.lan"}],"hosts":[1]})", "",
       R"([{"server":"nas.lan"}])", R"({"nas.lan":"192.168.1.20"})", {"nas.lan"}},
      {"a node with its own resolvers is not seeded",
       R"({"proxies":[{"server":"nas.lan","x-tarvel-resolvers":["tls://1.1.1.1"]},{"server":"dual.lan"}]})", "",
       R"([{"server":"nas.lan"},{"server":"dual.lan"}])", R"({"dual.lan":"10.0.0.7"})", {"dual.lan"}},
      {"null dns keeps the resolvers in the node and seeds everything",
       R"({"dns":null,"proxies":[{"server":"nas.lan","x-tarvel-resolvers":["tls://1.1.1.1"]}]})", "",
       R"([{"server":"nas.lan","x-tarvel-resolvers":["tls://1.1.1.1"]}])", R"({"nas.lan":"192.168.1.20"})",
       {"nas.lan"}},
      {"proxies that are not a list become an empty list", R"({"proxies":{"a":1}})", "eth9", "[]", "{}", {}},
      {"no proxies at all", R"({})", "eth9", "[]", "{}", {}},
      {"elements that are not objects are kept",
       R"({"proxies":[1,"x",null,{"server":8}]})", "eth9", R"([1,"x",null,{"server":8}])", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeResolver resolver;
    json::Object config = parse(c.config).as_object();
    // A fresh context is never cancelled here, so the lookups end by finishing or by the budget.
    ASSERT_TRUE(prepareConfig(context(), config, c.interfaceName, resolver.with(kAnswers)));
    EXPECT_EQ(*config.find("proxies"), parse(c.proxies));
    // hosts is written on every successful call, so it can be dereferenced even where "{}" is
    // expected.
    EXPECT_EQ(*config.find("hosts"), parse(c.hosts));
    // Also proves the negative cases: an empty list means the resolver was not called at all.
    EXPECT_EQ(resolver.questions(), c.asked);
  }
}

// A null, text or object dns must come back unchanged. An ipv6 value that is not a boolean, such
// as "no", is ignored and the block falls back to true.
TEST(PrepareConfig, AddsADNSBlockOnlyWhenThereIsNone) {
  auto list = [](const std::vector<std::string>& items) {
    json::Array a;
    for (const auto& i : items) a.emplace_back(i);
    return json::Value(a);
  };
  // Builds the expected block from the same resolver functions the code uses, so the addresses
  // themselves are checked separately after the loop.
  auto block = [&](bool ipv6) {
    return json::Value(json::Object{{"enable", true},
                                    {"enhanced-mode", "redir-host"},
                                    {"ipv6", ipv6},
                                    {"nameserver", list(general_resolvers())},
                                    {"proxy-server-nameserver", list(bootstrap_resolvers())},
                                    {"default-nameserver", list(bootstrap_resolvers())}});
  };
  struct Case {
    const char* config;
    json::Value dns;
  } cases[] = {
      {R"({})", block(true)},
      {R"({"ipv6":false})", block(false)},
      {R"({"ipv6":"no"})", block(true)},
      {R"({"dns":null})", json::Value()},
      {R"({"dns":"x"})", json::Value("x")},
      {R"({"dns":{"enable":false}})", parse(R"({"enable":false})")},
  };
  for (const Case& c : cases) {
    json::Object config = parse(c.config).as_object();
    // The empty answer table is enough, since these configurations have no proxies to look up.
    ASSERT_TRUE(prepareConfig(context(), config, "", fakeResolver().with({})));
    EXPECT_EQ(*config.find("dns"), c.dns) << c.config;
  }
  EXPECT_EQ(general_resolvers().size(), 2u);
  EXPECT_EQ(bootstrap_resolvers(), coreconfig::BootstrapDoH());
  for (const auto& url : general_resolvers()) {
    // Must abort on a mismatch: the length computed below assumes both the prefix and the suffix
    // are there and would wrap on a shorter text.
    ASSERT_TRUE(url.starts_with("https://") && url.ends_with("/dns-query")) << url;
    std::string host = url.substr(8, url.size() - 8 - 10);
    EXPECT_TRUE(publicAddress(std::string_view(host))) << url;
  }
}

// With a public server and no interface, neither binding nor seeding interferes here.
TEST(PrepareConfig, NodeResolversGoIntoTheDNSBlock) {
  json::Object config = parse(R"({"proxies":[{"name":"a","server":"A.example.com.","x-tarvel-resolvers":["tls://1.1.1.1"]}]})").as_object();
  ASSERT_TRUE(prepareConfig(context(), config, "", fakeResolver().with({})));
  // The policy key is lower case without the trailing dot, while the node keeps its server text as
  // written and loses only its resolver member.
  EXPECT_EQ(*config.find("dns")->get("proxy-server-nameserver-policy"), parse(R"({"a.example.com":["tls://1.1.1.1"]})"));
  EXPECT_EQ(*config.find("proxies"), parse(R"([{"name":"a","server":"A.example.com."}])"));

  // The two servers differ only in case, so they are one name with two different resolver lists,
  // which must be refused.
  json::Object clash = parse(R"({"proxies":[{"server":"a.example.com","x-tarvel-resolvers":["tls://1.1.1.1"]},)"
                             R"({"server":"A.example.com","x-tarvel-resolvers":["tls://8.8.8.8"]}]})")
                           .as_object();
  auto failed = prepareConfig(context(), clash, "", fakeResolver().with({}));
  ASSERT_FALSE(failed);
  // Compares the whole message, so prepareConfig must pass the error on unaltered and a change of
  // wording has to be made here as well.
  EXPECT_EQ(failed.error().message, "所选节点的同一入口域名指定了不同的 DNS");
}

// One lookup outlasts the budget while 300 short ones compete for the places. Even with the slow
// one holding a place, 127 remain, so 300 lookups of 5 ms need about three rounds, far below the
// budget.
TEST(SeedHosts, SharesOneBudgetAndBoundsTheLookupsRunningAtOnce) {
  // Shared ownership, because the lookup copies are used by detached threads that are not joined
  // by the test.
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  lookupFunc lookup = [running, most](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    if (host == "slow.lan") {
      // Twice the budget, so this thread is still asleep when seedHosts returns. It leaves before
      // touching the counters, so most counts only the short lookups.
      std::this_thread::sleep_for(3s);
      return std::vector<std::string>{"10.0.0.1"};
    }
    int now = ++*running;
    int seen = most->load();
    // Raises the maximum without a lock. If now is 5 and another thread stores 7 first, the
    // exchange fails, seen becomes 7 and the loop ends with the higher value kept.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    // Short, so that all 300 fit in the budget on a loaded machine, yet long enough to overlap.
    std::this_thread::sleep_for(5ms);
    --*running;
    return std::vector<std::string>{"10.1.0.1"};
  };
  std::vector<json::Object> proxies;
  proxies.push_back(json::Object{{"server", "slow.lan"}});
  for (int i = 0; i < 300; ++i) proxies.push_back(json::Object{{"server", fmt::format("n{}.lan", i)}});
  std::vector<const json::Object*> seeds;
  // Pointers are taken only after the vector is complete, as growth would move the elements.
  for (const auto& p : proxies) seeds.push_back(&p);

  auto start = std::chrono::steady_clock::now();
  auto found = seedHosts(context(), seeds, lookup);
  auto took = std::chrono::steady_clock::now() - start;
  // Below the 3 s sleep, so passing shows that the slow lookup was not waited out.
  EXPECT_LT(took, 2500ms);
  EXPECT_GE(took, seedBudget);  // the slow name is waited for until the budget ends
  // The slow name must not cost the others their results: what was found by the deadline is
  // returned.
  EXPECT_EQ(found.size(), 300u);
  EXPECT_FALSE(found.contains("slow.lan"));
  // The slow lookup holds a place too once its thread has taken one, which may come after
  // the others have filled every place.
  EXPECT_LE(most->load(), static_cast<int>(seedParallel));
  // Shows that lookups did overlap; a strictly serial run would satisfy the upper bound as well.
  EXPECT_GT(most->load(), 1);
}

// The lookup takes 1 s and the budget is 1.5 s, so a return before 900 ms can come only from the
// cancellation at 50 ms.
TEST(SeedHosts, EndsWithItsContext) {
  lookupFunc lookup = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
    std::this_thread::sleep_for(1s);
    return std::vector<std::string>{"10.0.0.1"};
  };
  json::Object proxy{{"server", "nas.lan"}};
  context ctx;
  // Captures a copy of the context, so the test also relies on a cancel through one copy reaching
  // the other.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The address of a local is enough: the lookup thread works on its own copy of the server text
  // and may go on after this returns.
  auto found = seedHosts(ctx, {&proxy}, lookup);
  // Joined before the checks, because destroying a joinable std::thread terminates the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // The answer arrives after seedHosts has closed its state, so it is dropped.
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace probe
