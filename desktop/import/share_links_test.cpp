#include "desktop/import/share_links.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/text/base64.h"

namespace tarvel::imports {
namespace {

std::string vmess(std::string_view json_text) { return "vmess://" + text::base64_encode(json_text); }

// "name | options as JSON text (member order shows)", or the failure message.
std::string outcome(std::string_view line) {
  auto node = parse_share_link(line);
  if (!node) return node.error();
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  return node->first + " | " + json::py_json_dumps(json::Value(node->second), options);
}

TEST(ParseShareLink, EachSchemeWithItsMemberOrder) {
  struct Case {
    std::string line;
    std::string outcome;
  };
  const Case cases[] = {
      {"ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#HK",
       R"(HK | {"type": "ss", "server": "1.2.3.4", "port": 8388, "cipher": "aes-128-gcm", "password": "pass"})"},
      // Old form, all base64, with trailing slashes; name falls back to the host.
      {"SS://" + text::base64_encode("chacha20:p:w@Host.Example:1") + "//",
       R"(host.example | {"type": "ss", "server": "host.example", "port": 1, "cipher": "chacha20", "password": "p:w"})"},
      // Percent-encoded user info is used without base64; a lone "?" is dropped.
      {"ss://aes%3Ap%40ss@h:2?#%E4%B8%AD",
       R"(中 | {"type": "ss", "server": "h", "port": 2, "cipher": "aes", "password": "p@ss"})"},
      {"ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388?plugin=x#HK", "Shadowsocks plugins require YAML"},
      {"ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4#HK", "invalid proxy endpoint"},
      {"ss://" + text::base64_encode("aes:pw"), "not enough values to unpack"},
      {"ss://" + text::base64_encode(":pw") + "@h:1", "incomplete Shadowsocks link"},
      {"ss://a:b@[::1:1", "Invalid IPv6 URL"},
      {vmess(R"({"add": "v.example", "port": "443", "id": "u", "ps": "V", "scy": "aes-128-gcm", "tls": "tls",
                 "sni": "s", "fp": "chrome", "aid": "2", "net": "grpc", "path": "svc", "host": "ignored", "type": "gun"})"),
       R"(V | {"type": "vmess", "server": "v.example", "port": 443, "uuid": "u", "alterId": 2, "cipher": "aes-128-gcm", "tls": true, "servername": "s", "client-fingerprint": "chrome", "network": "grpc", "grpc-opts": {"grpc-service-name": "svc"}})"},
      {vmess(R"({"add": "v.example", "port": 80, "id": "u", "net": "ws", "tls": true})"),
       R"(v.example | {"type": "vmess", "server": "v.example", "port": 80, "uuid": "u", "alterId": 0, "cipher": "auto", "tls": false, "network": "ws", "ws-opts": {"path": "/"}})"},
      {vmess(R"({"add": "v", "port": 80, "id": "u", "type": "http"})"), "unsupported VMess header"},
      {vmess(R"({"add": "v", "port": 80, "id": "u", "net": "h2"})"), "unsupported transport"},
      {vmess(R"({"add": "v", "port": 80, "id": ""})"), "invalid VMess link"},
      {vmess(R"([1])"), "invalid VMess link"},
      {vmess(R"({"add": "v", "id": "u"})"), "int() argument must be a string or a number"},
      {vmess(R"({"add": "v", "port": "8_0x", "id": "u"})"), "invalid literal for int() with base 10: \"8_0x\""},
      {vmess(R"({"add": 5, "port": 80, "id": "u"})"), "invalid proxy endpoint"},
      {vmess(R"({"add": "v", "port": 80, "id": "u"})") + "#name", "Invalid base64-encoded string"},
      {vmess("{\"add\": 1,}"), "trailing comma at line 1 column 11"},
      {"vless://uid@[2001:db8::1]:8443?security=reality&pbk=K&sid=S&flow=xtls-rprx-vision&sni=s&fp=f&alpn=h2,&"
       "allowInsecure=1&type=ws&path=%2Fp&host=H",
       R"(2001:db8::1 | {"type": "vless", "server": "2001:db8::1", "port": 8443, "uuid": "uid", "tls": true, "flow": "xtls-rprx-vision", "reality-opts": {"public-key": "K", "short-id": "S"}, "servername": "s", "client-fingerprint": "f", "alpn": ["h2", ""], "skip-cert-verify": true, "network": "ws", "ws-opts": {"path": "/p", "headers": {"Host": "H"}}})"},
      {"vless://u@h:0?security=none#N",
       R"(N | {"type": "vless", "server": "h", "port": 443, "uuid": "u", "tls": false})"},
      {"vless://u@h:1?security=xtls", "unsupported security"},
      {"vless://u@h:1?security=TLS", "unsupported security"},
      {"vless://u@h:1?encryption=aes", "unsupported encryption"},
      {"vless://u@h:1?security=reality", "missing Reality public key"},
      {"TROJAN://us%65r:se:cret@H.example?sni=s&fp=f&insecure=1&allowInsecure=true&type=grpc&serviceName=g&path=p#T",
       R"(T | {"type": "trojan", "server": "h.example", "port": 443, "password": "user:se:cret", "sni": "s", "client-fingerprint": "f", "skip-cert-verify": true, "network": "grpc", "grpc-opts": {"grpc-service-name": "g"}})"},
      {"trojan://p@h:+80#T", "Port could not be cast to integer value as '+80'"},
      {"trojan://p@h:1a#T", "Port could not be cast to integer value as '1a'"},
      {"trojan://p@h:100000#T", "Port out of range 0-65535"},
      {"trojan://@h:1#T", "missing proxy credentials"},
      {"trojan://h:1#T", "missing proxy credentials"},
      {"trojan://:x@h:1#T", "missing proxy credentials"},
      {"trojan://p:@h:1?allowInsecure=true", R"(h | {"type": "trojan", "server": "h", "port": 1, "password": "p"})"},
      {"hy2://pw@h.example?sni=s&obfs=salamander#N",
       R"(N | {"type": "hysteria2", "server": "h.example", "port": 443, "password": "pw", "sni": "s", "obfs": "salamander"})"},
      {"hysteria2://pw@h:5?down=9&up=8&obfs-password=o&fp=ignored&type=nonsense&alpn=h3",
       R"(h | {"type": "hysteria2", "server": "h", "port": 5, "password": "pw", "alpn": ["h3"], "obfs-password": "o", "up": "8", "down": "9"})"},
      {"tuic://u@h:1", "unsupported scheme"},
      {"no scheme here", "unsupported scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.outcome) << c.line;
}

TEST(ShareQuery, SplitOnlyAtAmpersandsLastValueFirstPlace) {
  json::Object q = share_query("a=1&b=&flag&a=%2B+x&c;d=2&=e&x=%zz");
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  EXPECT_EQ(json::py_json_dumps(json::Value(q), options), R"({"a": "+ x", "c;d": "2", "": "e", "x": "%zz"})");
  EXPECT_TRUE(share_query("").empty());
}

TEST(ShareLinkPort, TextsAndRanges) {
  struct Case {
    const char* netloc;
    std::expected<std::optional<std::uint32_t>, std::string> port;
  };
  const Case cases[] = {
      {"h", std::nullopt},
      {"h:", std::nullopt},
      {"u:p@h:0", 0U},
      {"[::1]:00065535", 65535U},
      {"[::1]", std::nullopt},
      {"h:65536", std::unexpected(std::string("Port out of range 0-65535"))},
      {"h:99999999999999999999999", std::unexpected(std::string("Port out of range 0-65535"))},
      {"h:-1", std::unexpected(std::string("Port could not be cast to integer value as '-1'"))},
      {"h:1:2", std::unexpected(std::string("Port could not be cast to integer value as '1:2'"))},
      {"h: 1", std::unexpected(std::string("Port could not be cast to integer value as ' 1'"))},
  };
  for (const auto& c : cases) EXPECT_EQ(share_link_port(c.netloc), c.port) << c.netloc;
}

TEST(ApplyTransportOptions, NetworksAndTheirDefaults) {
  json::Object proxy;
  EXPECT_TRUE(apply_transport_options(proxy, json::Value("tcp"), nullptr, nullptr).has_value());
  EXPECT_TRUE(apply_transport_options(proxy, json::Value("none"), nullptr, nullptr).has_value());
  EXPECT_TRUE(proxy.empty());
  for (const json::Value& bad : {json::Value("WS"), json::Value("quic"), json::Value("grpcs"), json::Value(1)}) {
    EXPECT_EQ(apply_transport_options(proxy, bad, nullptr, nullptr), std::unexpected(std::string("unsupported transport")));
  }
  json::Value empty("");
  json::Value host("h");
  ASSERT_TRUE(apply_transport_options(proxy, json::Value("grpc"), &empty, &host).has_value());
  EXPECT_EQ(json::py_json_dumps(json::Value(proxy), {}), R"({"network": "grpc", "grpc-opts": {"grpc-service-name": ""}})");
}

}  // namespace
}  // namespace tarvel::imports
