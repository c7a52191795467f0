#include <windows.h>

#include <gtest/gtest.h>

#include "common/sys/socket.h"
#include "desktop/platform/port_owners.h"

namespace tarvel::platform {
namespace {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(PortOwnersWin32, OwnListenersOnBothAnyAddressesInOrder) {
  auto v4 = sys::Listener::bind("0.0.0.0", 0);
  ASSERT_TRUE(v4);
  auto v6 = sys::Listener::bind("::", v4->port());
  auto owners = tcp_port_owners({v4->port()});
  ASSERT_TRUE(owners) << owners.error().message;
  ASSERT_EQ(owners->size(), v6 ? 2u : 1u);
  EXPECT_EQ((*owners)[0].address, "0.0.0.0");
  if (v6) {
    EXPECT_EQ((*owners)[1].address, "::");
  }
  for (const PortOwner& owner : *owners) {
    EXPECT_EQ(owner.port, v4->port());
    // Wine lists the sockets without their owner: pid 0, whose path cannot be read.
    if (under_wine() && owner.pid == 0) {
      EXPECT_EQ(owner.process, kUnreadableProcess);
    } else {
      EXPECT_EQ(owner.pid, GetCurrentProcessId());
      EXPECT_EQ(owner.process, "tarvel_platform_test.exe");
    }
  }
  if (!v6) GTEST_SKIP() << "no IPv6 here: " << v6.error().text;
}

TEST(PortOwnersWin32, NoPortsOrNoListenerIsEmpty) {
  auto none = tcp_port_owners({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto port = sys::free_loopback_port();
  ASSERT_TRUE(port);
  auto free = tcp_port_owners({*port});
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->empty());
}

TEST(PortOwnersWin32, ImagePathOfAProcess) {
  auto self = process_image_path(GetCurrentProcessId());
  ASSERT_TRUE(self);
  EXPECT_EQ(process_name_of(self), "tarvel_platform_test.exe") << *self;
  EXPECT_EQ(process_image_path(0x7FFFFFF0), std::nullopt);
  EXPECT_EQ(process_name_of("C:\\Program Files\\Tarvel\\程序.exe"), "程序.exe");
  EXPECT_EQ(process_name_of("C:\\Tarvel\\"), kUnreadableProcess);
}

}  // namespace
}  // namespace tarvel::platform
