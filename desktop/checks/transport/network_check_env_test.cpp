#include "desktop/checks/transport/network_check_env.h"

#include <gtest/gtest.h>

#include <deque>

namespace tarvel::checks {
namespace {

// The echo services fail in the order given.
class FailingEcho : public NetworkCheckEnv {
 public:
  std::deque<ProbeError> failures;
  std::expected<std::string, ProbeError> echo_public_ip(const std::string&, const std::optional<ProxyEndpoint>&) override {
    ProbeError next = failures.front();
    failures.pop_front();
    return std::unexpected(next);
  }
};

// The report names the last failure: a time-out, the failure's own text, or a plain failure
// for one that carries none.
TEST(DirectPublicIp, TheLastFailureGivesItsOwnText) {
  const struct {
    ProbeError last;
    std::string error;
  } cases[] = {
      {ProbeError::message("公网 IP 服务返回 HTTP 502"), "公网 IP 服务返回 HTTP 502"},
      {ProbeError::timeout(), "连接超时"},
      {ProbeError{ProbeError::Kind::ConnectionRefused, "Connection refused (os error 111)"},
       "Connection refused (os error 111)"},
      {ProbeError::reset("Connection reset by peer (os error 104)"), "Connection reset by peer (os error 104)"},
      {ProbeError{ProbeError::Kind::TlsEof, ""}, "连接失败"},
  };
  for (const auto& c : cases) {
    FailingEcho env;
    env.failures = {ProbeError::timeout(), c.last};
    json::Value report = env.direct_public_ip(std::nullopt);
    EXPECT_EQ(report, json::Value(json::Object{{"ok", false}, {"error", c.error}})) << c.error;
  }
}

}  // namespace
}  // namespace tarvel::checks
