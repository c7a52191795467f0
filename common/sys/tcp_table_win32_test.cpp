/*
 * Opens real loopback sockets and looks for them in the system's listener tables: a listener must
 * appear with its address, port and pid, and a connected client's port must not appear.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "common/sys/socket.h"
#include "common/sys/tcp_table.h"

namespace tarvel::sys {
namespace {

// Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the function
// tells them apart.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Addresses are compared as text, so the caller must pass the form the table reader produces, such
// as "::1".
std::optional<TcpListener> row_of(const std::vector<TcpListener>& rows, std::string_view address, std::uint16_t port) {
  for (const TcpListener& row : rows) {
    if (row.local_address == address && row.local_port == port) return row;
  }
  return std::nullopt;
}

// Wine lists the sockets but does not say which process owns them (pid 0).
void expect_own(const TcpListener& row) {
  const auto pid = static_cast<std::uint32_t>(GetCurrentProcessId());
  // Only pid 0 is excused; any other pid is still compared under Wine.
  if (under_wine() && row.owner_pid == 0) return;
  EXPECT_EQ(row.owner_pid, pid);
}

TEST(TcpListeners, OwnListenersWithTheirAddressPortAndPid) {
  auto v4 = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(v4);
  auto rows = read_tcp_listeners(false);
  ASSERT_TRUE(rows) << rows.error().text();
  auto row = row_of(*rows, "127.0.0.1", v4->port());
  ASSERT_TRUE(row);
  expect_own(*row);

  auto v6 = Listener::bind("::1", 0);
  // The IPv4 checks have already run by now, so a machine without IPv6 skips just the rest.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().text;
  auto rows6 = read_tcp_listeners(true);
  ASSERT_TRUE(rows6) << rows6.error().text();
  auto row6 = row_of(*rows6, "::1", v6->port());
  ASSERT_TRUE(row6);
  expect_own(*row6);
  // A listener is in its own family's table only.
  EXPECT_FALSE(row_of(*rows6, "127.0.0.1", v4->port()));
}

TEST(TcpListeners, AConnectedSocketIsNotAListener) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto c = tcp_connect("127.0.0.1", l->port(), deadline_in(std::chrono::seconds(2)));
  ASSERT_TRUE(c);
  auto rows = read_tcp_listeners(false);
  ASSERT_TRUE(rows);
  // The listener stays open here, so the table has a row for it while the client's own port must
  // be in none.
  for (const TcpListener& row : *rows) EXPECT_NE(row.local_port, c->local_port());
}

}  // namespace
}  // namespace tarvel::sys
