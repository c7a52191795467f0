#include "service/client.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ConsoleSeat, ActiveSessionAndUser) {
  auto id = parseSeat("# header\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2 4\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->session, "c2");
  EXPECT_EQ(id->user, "1000");
  EXPECT_FALSE(parseSeat("IS_SEAT0=1\nCAN_GRAPHICAL=1\n"));
}

TEST(ProcessSession, FromTheSessionScope) {
  EXPECT_EQ(sessionFromCgroup("0::/user.slice/user-1000.slice/session-4.scope\n"), "4");
  EXPECT_EQ(sessionFromCgroup("1:name=systemd:/user.slice/user-1000.slice/session-c2.scope/x\n"), "c2");
  EXPECT_EQ(sessionFromCgroup("0::/system.slice/ssh.service\n"), "");
  EXPECT_EQ(sessionFromCgroup("0::/session-.scope\n"), "");
}

}  // namespace
}  // namespace service
