// Server side of the inbound handshakes, as pure functions over the bytes received so far,
// so the listeners and the fuzz target share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::testcore {

enum class Parsed { NeedMore, Done, Error };

template <typename T>
struct ParseResult {
  Parsed state = Parsed::NeedMore;
  T value{};
  std::size_t consumed = 0;  // bytes the message took, when Done
  std::string error;         // when Error
};

struct Socks5Greeting {
  bool offers_no_auth = false;
  bool offers_password = false;
};
ParseResult<Socks5Greeting> parse_socks5_greeting(std::string_view data);

// The username/password sub-negotiation of RFC 1929.
struct Socks5Credentials {
  std::string username;
  std::string password;
};
ParseResult<Socks5Credentials> parse_socks5_credentials(std::string_view data);

struct Socks5Request {
  std::uint8_t command = 0;  // 1 CONNECT, 2 BIND, 3 UDP ASSOCIATE
  std::string host;          // dotted IPv4, IPv6 text or a name
  std::uint16_t port = 0;
};
ParseResult<Socks5Request> parse_socks5_request(std::string_view data);
// The reply to a request: the code and the unspecified bound address 0.0.0.0:0.
std::string socks5_reply(std::uint8_t code);

struct HttpProxyRequest {
  bool connect = false;
  std::string method;
  std::string host;
  std::uint16_t port = 0;
  // For plain proxying: the head to send to the origin, in origin form, without the
  // proxy's own headers and with "Connection: close".
  std::string forward_head;
  std::string proxy_authorization;  // the header's value, empty when absent
};
constexpr std::size_t kMaxProxyHead = 64 * 1024;
ParseResult<HttpProxyRequest> parse_http_proxy_head(std::string_view data);

}  // namespace tarvel::testcore
