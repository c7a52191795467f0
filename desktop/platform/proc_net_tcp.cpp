#include "desktop/platform/proc_net_tcp.h"

#include "common/sys/tcp_table.h"

namespace tarvel::platform {

std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view text) {
  std::vector<ListeningSocket> sockets;
  for (sys::TcpSocket& s : sys::parse_proc_net_tcp(text)) {
    if (s.state == sys::kTcpListen) sockets.push_back({std::move(s.local_address), s.local_port, s.inode});
  }
  return sockets;
}

}  // namespace tarvel::platform
