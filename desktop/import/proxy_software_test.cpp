#include "desktop/import/proxy_software.h"

#include <gtest/gtest.h>

#include "tests/helpers/scripted_http_server.h"

namespace tarvel::imports {
namespace {

// The other program's controller gets the bearer header even when no secret is set: the
// word, a space and nothing after it.
TEST(ProxySoftwareController, SendsTheBearerHeaderWithOrWithoutASecret) {
  const struct {
    std::string secret;
    std::string header;
  } cases[] = {{"", "\r\nAuthorization: Bearer \r\n"}, {"k 1", "\r\nAuthorization: Bearer k 1\r\n"}};
  for (const auto& c : cases) {
    testing::ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
    ProxySoftware software;
    software.address.tcp = "127.0.0.1:" + std::to_string(server.port());
    software.secret = c.secret;
    auto got = controller_get(software, "/version");
    ASSERT_TRUE(got) << got.error().message;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find(c.header), std::string::npos) << requests[0];
    EXPECT_EQ(requests[0].find("Authorization"), requests[0].rfind("Authorization")) << "one header";
  }
}

}  // namespace
}  // namespace tarvel::imports
