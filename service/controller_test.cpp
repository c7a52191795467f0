#include "service/controller.h"

#include <gtest/gtest.h>

#include "common/sys/process.h"
#include "common/sys/socket.h"

namespace service {
namespace {

TEST(Permit, OnlyTheWhitelistedCalls) {
  const std::string url = "https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204";
  const std::string delay = "/proxies/tarvel-1-exit/delay?";
  const std::optional<std::string> none;
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    bool allowed;
  } cases[] = {
      {"GET", "/connections", none, true},
      {"GET", "/connections?x=1", none, false},
      {"get", "/connections", none, false},
      {"GET", delay + "timeout=5000&expected=204&url=" + url, none, true},
      {"GET", delay + "url=" + url + "&timeout=1", none, true},
      {"GET", delay + "timeout=10000&expected=&url=" + url, none, true},
      {"GET", "/proxies/tarvel-12-c3-exit/delay?timeout=5&url=https://cp.cloudflare.com/generate_204", none, true},
      {"GET", delay + "timeout=0&url=" + url, none, false},
      {"GET", delay + "timeout=10001&url=" + url, none, false},
      {"GET", delay + "timeout=+5&url=" + url, none, false},
      {"GET", delay + "timeout=5000&url=" + url + "&url=" + url, none, false},
      {"GET", delay + "timeout=5000&expected=200&url=" + url, none, false},
      {"GET", delay + "timeout=5000", none, false},
      {"GET", delay + "timeout=5000&url=https://example.com/generate_204", none, false},
      {"GET", delay + "timeout=5000&other=1&url=" + url, none, false},
      {"GET", delay + "timeout=5000;x&url=" + url, none, false},
      {"GET", delay + "timeout=5000&url=%zz", none, false},
      {"GET", "/proxies/tarvel-x-exit/delay?timeout=5&url=" + url, none, false},
      {"PUT", "/proxies/tarvel-selected-route", R"({"name":"PASS"})", true},
      {"PUT", "/proxies/tarvel-3-guard", R"({"name":"tarvel-3-c1-exit"})", true},
      {"PUT", "/proxies/tarvel-selected-route", R"({"name":"PASS","x":"y"})", false},
      {"PUT", "/proxies/tarvel-selected-route", R"({"name":1})", false},
      {"PUT", "/proxies/tarvel-selected-route", R"({"name":"DIRECT"})", false},
      {"PUT", "/proxies/tarvel-selected-route", none, false},
      {"PUT", "/proxies/GLOBAL", R"({"name":"PASS"})", false},
      {"POST", "/cache/dns/flush", none, true},
      {"POST", "/cache/dns/flush", std::string(), false},
      {"DELETE", "/connections", none, true},
      {"DELETE", "/connections/123e4567-e89b-12d3-a456-426614174000", none, true},
      {"DELETE", "/connections/abc", none, false},
      {"DELETE", "/connections/" + std::string(65, 'a'), none, false},
      {"PATCH", "/configs", R"({})", false},
      {"GET", "/connections\r\n", none, false},
      {"GET", delay + "timeout=5000&url=" + url + "&expected=" + std::string(512, '2'), none, false},
  };
  for (const Case& c : cases) EXPECT_EQ(permit(c.method, c.path, c.body), c.allowed) << c.method << " " << c.path;
}

TEST(PortOwners, ListenersMustAllBeTheProcesss) {
  auto mine = tarvel::sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(mine);
  auto free = tarvel::sys::free_loopback_port();
  ASSERT_TRUE(free);
  const std::uint32_t self = tarvel::sys::current_process_id();
  EXPECT_TRUE(checkPortOwners({mine->port()}, 0, self));
  auto other = checkPortOwners({mine->port()}, 0, self + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kOwnershipError);
  auto waiting = checkPortOwners({mine->port(), *free}, 0, self);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message, kNotReadyError);
  EXPECT_FALSE(verifyPorts(nullptr, {mine->port()}));
}

TEST(PortOwners, AConnectionNotYetAcceptedIsTheListenersOwn) {
  auto mine = tarvel::sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(mine);
  const std::uint32_t self = tarvel::sys::current_process_id();
  // Never accepted: a busy core takes its time.
  auto waiting = tarvel::sys::tcp_connect("127.0.0.1", static_cast<std::uint16_t>(mine->port()),
                                          tarvel::sys::deadline_in(std::chrono::seconds(10)));
  ASSERT_TRUE(waiting);
  auto owned = checkPortOwners({mine->port()}, waiting->local_port(), self);
  EXPECT_TRUE(owned) << owned.error().message;
  auto other = checkPortOwners({mine->port()}, waiting->local_port(), self + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kOwnershipError);
}

// Enough picks that ports given out again, or named ports, would show up almost surely.
TEST(PortPicker, NoPortTwiceAndNoNamedPort) {
  constexpr int kPicks = 500;
  portSet first;
  {
    portPicker picker;
    for (int i = 0; i < kPicks; ++i) {
      auto e = picker.next();
      ASSERT_TRUE(e);
      EXPECT_TRUE(first.insert(e->port).second) << "port " << e->port << " given out twice";
      EXPECT_EQ(e->secret.size(), 43u);
    }
  }
  // The first picker let its ports go; a picker that names them does not hand them out.
  portPicker picker({first.begin(), first.end()});
  for (int i = 0; i < kPicks; ++i) {
    auto e = picker.next();
    ASSERT_TRUE(e);
    EXPECT_FALSE(first.contains(e->port)) << "named port " << e->port << " given out";
  }
}

TEST(Secrets, FortyThreeUrlSafeCharacters) {
  std::string a = newSecret();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(a, newSecret());
}

}  // namespace
}  // namespace service
