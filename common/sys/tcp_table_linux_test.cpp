/*
 * Checks the table parser on fixed text, then the live lookups on sockets this process opens
 * itself: their inodes go to the owner and holder lookups, which must answer with this process's
 * pid.
 */
#include "common/sys/tcp_table.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "common/sys/process.h"
#include "common/sys/socket.h"

namespace tarvel::sys {
namespace {

TEST(TcpTable, RowsWithBothEnds) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 21365 1\n"
      "   1: 0100007F:9C40 0100007F:01BB 01 00000000:00000000 02:00000B6D 00000000  1000        0 98765 2\n"
      "   2: garbage\n";
  EXPECT_EQ(parse_proc_net_tcp(tcp), (std::vector<TcpSocket>{{"127.0.0.1", 631, "0.0.0.0", 0, kTcpListen, 21365},
                                                            {"127.0.0.1", 40000, "127.0.0.1", 443, kTcpEstablished, 98765}}));
}

TEST(TcpTable, FindsOurOwnSockets) {
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = tcp_connect("127.0.0.1", listener->port(), deadline_in(std::chrono::seconds(5)));
  ASSERT_TRUE(client);
  auto table = read_tcp_table(false);
  ASSERT_TRUE(table);
  auto listening = std::find_if(table->begin(), table->end(), [&](const TcpSocket& s) {
    return s.state == kTcpListen && s.local_port == listener->port();
  });
  auto connected = std::find_if(table->begin(), table->end(), [&](const TcpSocket& s) {
    // The server's end of this connection has the two ports swapped, so matching both picks the
    // client's row.
    return s.state == kTcpEstablished && s.local_port == client->local_port() && s.remote_port == listener->port();
  });
  ASSERT_NE(listening, table->end());
  ASSERT_NE(connected, table->end());
  auto owners = socket_owners({listening->inode, connected->inode});
  EXPECT_EQ(owners[listening->inode], current_process_id());
  EXPECT_EQ(owners[connected->inode], current_process_id());
}

// A socket open only in a thread's own descriptor table (unshared from the process's) is
// still held by the process.
TEST(SocketHolders, ReadsEveryTasksDescriptors) {
  // The first promise hands over the inode once the sockets exist; the second keeps the thread
  // from closing them until the lookup is done.
  std::promise<std::uint64_t> opened;
  std::promise<void> looked;
  std::jthread holder([&] {
    int ends[2] = {-1, -1};
    struct stat st{};
    // Unsharing comes first: sockets opened before it would be in the process's shared table too,
    // and the test would no longer depend on reading each task.
    if (::unshare(CLONE_FILES) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 || ::fstat(ends[0], &st) != 0) {
      opened.set_value(0);
      return;
    }
    opened.set_value(st.st_ino);
    looked.get_future().wait();
    ::close(ends[0]);
    ::close(ends[1]);
  });
  std::uint64_t inode = opened.get_future().get();
  ASSERT_NE(inode, 0u);
  auto holders = socket_holders({inode});
  // Released before the next assertion, because a failed ASSERT returns at once and the jthread's
  // destructor would then wait forever for a thread that is still blocked.
  looked.set_value();
  ASSERT_TRUE(holders);
  EXPECT_EQ((*holders)[inode], std::vector<std::uint32_t>{current_process_id()});
}

}  // namespace
}  // namespace tarvel::sys
