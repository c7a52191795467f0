/*
 * Turns one proxy share link into a node name and a JSON object of proxy settings.
 * parse_share_link picks a parser by scheme: two forms pack their data in base64, the others are
 * ordinary URLs with a query. The parser adds settings in a fixed order and returns the first
 * error as text, so the order of the checks decides which message is seen. The successful paths
 * end in checked_endpoint, which lets the parsers store a null or unchecked server or port and
 * leave the refusal to it. No state is kept between calls.
 */
#include "desktop/import/share_links.h"

#include "common/json/reader.h"
#include "desktop/import/py_text.h"
#include "desktop/import/url_split.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::imports {

namespace {

using Failure = std::unexpected<std::string>;

// Returns the bare error type, which converts to std::expected with whatever value type the
// calling function has.
Failure fail(std::string_view message) { return Failure(std::string(message)); }

// Gives -1 for a character that is no hex digit; url_unquote tests for that before it uses the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number kept in the narrowest kind that holds it; beyond 64 bits only the endpoint
// check still looks at it, which compares it as a float.
json::Value integer_value(__int128 n) {
  // 0 to 2^64 - 1 is stored unsigned and -2^63 to -1 signed; 2^64 already ends up as a double.
  if (n >= 0 && n <= static_cast<__int128>(UINT64_MAX)) return json::Value::u64(static_cast<std::uint64_t>(n));
  if (n < 0 && n >= static_cast<__int128>(INT64_MIN)) return json::Value::i64(static_cast<std::int64_t>(n));
  return json::Value(static_cast<double>(n));
}

// A missing key and a value that is not text look the same to the caller. Comparing the empty
// result with a string gives false, so flags can be tested directly.
std::optional<std::string> query_value(const json::Object& query, std::string_view key) {
  const json::Value* v = query.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A missing host becomes null instead of an error here, so a bad port found later is reported
// first.
json::Value host_name_or_null(std::string_view netloc) {
  auto host = import::url_hostname(netloc);
  return host ? json::Value(*host) : json::Value(nullptr);
}

// Without a fragment the node is named after its server. If that is null, the name is not text and
// checked_endpoint refuses the node.
json::Value name_from(std::string_view fragment, const json::Value& server) {
  if (!fragment.empty()) return json::Value(url_unquote(fragment));
  return server;
}

// Last step of every form: a text name, a server and a port within 1 to 65535.
std::expected<ShareLinkNode, std::string> checked_endpoint(json::Value name, json::Object proxy) {
  // Both pointers lead into proxy, so it must not change until it is moved out at the end.
  const json::Value* server = proxy.find("server");
  const json::Value* port = proxy.find("port");
  double number = 0;
  // A missing or null port counts as numeric but leaves the number at 0, which then fails the
  // range test.
  bool numeric = port == nullptr || port->is_null();
  if (port != nullptr && port->is_number()) {
    numeric = true;
    number = port->is_u64()   ? static_cast<double>(port->as_u64())
             : port->is_i64() ? static_cast<double>(port->as_i64())
                              : port->as_double();
  }
  // The range test is written as a negated "within" so that NaN, for which both comparisons are
  // false, is refused too.
  if (!name.is_string() || !json::truthy(server) || !numeric || !(number >= 1 && number <= 65535)) {
    return fail("invalid proxy endpoint");
  }
  return ShareLinkNode{std::move(name.as_string()), std::move(proxy)};
}

// Accepts two layouts: the whole body in base64, or a readable user@host:port whose user part may
// itself be base64. Both are brought to the same working text before it is taken apart.
std::expected<ShareLinkNode, std::string> parse_ss(std::string_view rest) {
  // The name is cut off first, so that a ? or @ inside it is not mistaken for part of the address.
  std::size_t hash = rest.find('#');
  std::string_view body = rest.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash + 1);
  // A bare ? at the end is tolerated, but a query with content is refused, not silently dropped.
  if (std::size_t q = body.find('?'); q != std::string_view::npos) {
    if (q + 1 < body.size()) return fail("Shadowsocks plugins require YAML");
    body = body.substr(0, q);
  }
  std::string working;
  if (body.find('@') != std::string_view::npos) {
    working = std::string(body);
  } else {
    while (!body.empty() && body.back() == '/') body.remove_suffix(1);
    // Percent escapes go first, so that padding written as %3D reaches the decoder as =.
    auto decoded = b64decode(url_unquote(body));
    if (!decoded) return Failure(decoded.error());
    working = std::move(*decoded);
  }
  // The last @ separates the host, because a password may contain one: "m:p@q@h:80" splits into
  // "m:p@q" and "h:80".
  std::size_t at = working.rfind('@');
  if (at == std::string::npos) return fail("not enough values to unpack");
  std::string userinfo = url_unquote(std::string_view(working).substr(0, at));
  // This is a view into working, which therefore must stay unchanged until the address is built.
  std::string_view host_part = std::string_view(working).substr(at + 1);
  // Without a colon there is no method and password to split yet, so the user part is taken as
  // base64.
  if (userinfo.find(':') == std::string::npos) {
    auto decoded = b64decode(userinfo);
    if (!decoded) return Failure(decoded.error());
    userinfo = std::move(*decoded);
  }
  // The first colon ends the method, so later ones belong to the password: "m:a:b" gives "m" and
  // "a:b".
  std::size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return fail("not enough values to unpack");
  std::string method = userinfo.substr(0, colon);
  std::string password = userinfo.substr(colon + 1);
  // The working text has no scheme, so one is put in front to let url_split find the host and port
  // as in a full URL.
  std::string address = "ss://";
  address.append(host_part);
  auto split = import::url_split(address);
  if (!split) return Failure(split.error());
  if (method.empty() || password.empty()) return fail("incomplete Shadowsocks link");
  json::Object proxy;
  proxy.push_back("type", "ss");
  json::Value server = host_name_or_null(split->netloc);
  proxy.push_back("server", server);
  auto port = share_link_port(split->netloc);
  if (!port) return Failure(port.error());
  // There is no default port in this form; the null makes checked_endpoint refuse the link.
  proxy.push_back("port", *port ? json::Value(**port) : json::Value(nullptr));
  proxy.push_back("cipher", std::move(method));
  proxy.push_back("password", std::move(password));
  return checked_endpoint(name_from(fragment, server), std::move(proxy));
}

// The text after the scheme is base64 of a JSON object, and the node name comes from its "ps"
// member, not from a fragment.
std::expected<ShareLinkNode, std::string> parse_vmess(std::string_view rest) {
  auto decoded = b64decode(rest);
  if (!decoded) return Failure(decoded.error());
  auto parsed = json::parse_json_text(*decoded);
  if (!parsed) return Failure(parsed.error().message());
  const json::Object* link = parsed->if_object();
  // Once this test has passed, "add" and "id" are known to exist, which the unchecked dereferences
  // below rely on.
  if (link == nullptr || !json::truthy(link->find("add")) || !json::truthy(link->find("id"))) {
    return fail("invalid VMess link");
  }
  json::Object proxy;
  proxy.push_back("type", "vmess");
  proxy.push_back("server", *link->find("add"));
  // py_int takes both 443 and "443", and a missing port is an error from it. The range is left to
  // checked_endpoint.
  auto port = py_int(link->find("port"));
  if (!port) return Failure(port.error());
  proxy.push_back("port", integer_value(*port));
  proxy.push_back("uuid", *link->find("id"));
  // Missing, null, zero and empty text skip the conversion, so an empty "aid" means 0 where py_int
  // would fail.
  if (const json::Value* aid = is_truthy(link->find("aid"))) {
    auto alter = py_int(aid);
    if (!alter) return Failure(alter.error());
    proxy.push_back("alterId", integer_value(*alter));
  } else {
    proxy.push_back("alterId", 0);
  }
  const json::Value* cipher = is_truthy(link->find("scy"));
  proxy.push_back("cipher", cipher ? *cipher : json::Value("auto"));
  const json::Value* tls = link->find("tls");
  // Only the exact text "tls" turns this on; other values mean false and are no error.
  proxy.push_back("tls", tls != nullptr && tls->is_string() && tls->as_string() == "tls");
  if (const json::Value* sni = is_truthy(link->find("sni"))) proxy.push_back("servername", *sni);
  if (const json::Value* fp = is_truthy(link->find("fp"))) proxy.push_back("client-fingerprint", *fp);
  // A missing or null header type passes, while one that is not text is refused like an unknown
  // name.
  if (const json::Value* header = link->find("type"); header != nullptr && !header->is_null()) {
    const std::string* kind = header->if_string();
    if (kind == nullptr || !(kind->empty() || *kind == "none" || *kind == "gun")) return fail("unsupported VMess header");
  }
  const json::Value* net = is_truthy(link->find("net"));
  // A false "net" is passed as empty text, which adds no transport. "path" and "host" may be null
  // pointers here.
  if (auto applied = apply_transport_options(proxy, net ? *net : json::Value(""), link->find("path"), link->find("host"));
      !applied) {
    return Failure(applied.error());
  }
  // "ps" is used as it stands, so a true value that is not text, such as a number, fails the final
  // check.
  const json::Value* ps = is_truthy(link->find("ps"));
  return checked_endpoint(ps ? *ps : *link->find("add"), std::move(proxy));
}

std::expected<ShareLinkNode, std::string> parse_url_form(std::string_view line, const std::string& scheme) {
  auto split = import::url_split(line);
  if (!split) return Failure(split.error());
  json::Object query = share_query(split->query);
  bool vless = scheme == "vless";
  bool hysteria = scheme == "hysteria2" || scheme == "hy2";
  json::Object proxy;
  // The short scheme hy2 is stored under the full type name.
  proxy.push_back("type", hysteria ? std::string("hysteria2") : scheme);
  json::Value server = host_name_or_null(split->netloc);
  proxy.push_back("server", server);
  auto port = share_link_port(split->netloc);
  if (!port) return Failure(port.error());
  // A missing port and an explicit 0 both become 443.
  std::uint32_t port_number = port->value_or(0);
  proxy.push_back("port", port_number == 0 ? 443U : port_number);
  std::string_view netloc = split->netloc;
  std::size_t at = netloc.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view{} : netloc.substr(0, at);
  std::size_t colon = userinfo.find(':');
  // The user part is split before it is unescaped, so an escaped colon (%3A) stays within its
  // half.
  std::string user = url_unquote(userinfo.substr(0, colon));
  if (at == std::string_view::npos || user.empty()) return fail("missing proxy credentials");
  if (vless) {
    proxy.push_back("uuid", user);
    std::string security = query_value(query, "security").value_or("");
    if (!(security.empty() || security == "tls" || security == "none" || security == "reality")) {
      return fail("unsupported security");
    }
    // share_query drops empty values, so "encryption=" counts as missing and passes as "none".
    if (query_value(query, "encryption").value_or("none") != "none") return fail("unsupported encryption");
    proxy.push_back("tls", security == "tls" || security == "reality");
    if (auto flow = query_value(query, "flow")) proxy.push_back("flow", *flow);
    // Reality cannot be used without its public key, so that is an error, while the short id is
    // optional.
    if (security == "reality") {
      auto pbk = query_value(query, "pbk");
      if (!pbk) return fail("missing Reality public key");
      json::Object reality;
      reality.push_back("public-key", *pbk);
      if (auto sid = query_value(query, "sid")) reality.push_back("short-id", *sid);
      proxy.push_back("reality-opts", std::move(reality));
    }
  } else {
    std::string password = user;
    // A colon with text after it is part of the password: "a:b" stays "a:b", but "a:" becomes "a".
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      password += ':';
      password += url_unquote(userinfo.substr(colon + 1));
    }
    proxy.push_back("password", std::move(password));
  }
  if (auto sni = query_value(query, "sni")) proxy.push_back(vless ? "servername" : "sni", *sni);
  if (!hysteria) {
    if (auto fp = query_value(query, "fp")) proxy.push_back("client-fingerprint", *fp);
  }
  if (auto alpn = query_value(query, "alpn")) {
    json::Array items;
    // "h2,http/1.1" gives two items. Empty pieces are kept, so a comma at the end adds an empty
    // item.
    for (std::size_t start = 0;;) {
      std::size_t comma = alpn->find(',', start);
      items.emplace_back(alpn->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    proxy.push_back("alpn", std::move(items));
  }
  if (query_value(query, "allowInsecure") == "1" || query_value(query, "insecure") == "1") {
    proxy.push_back("skip-cert-verify", true);
  }
  if (hysteria) {
    for (std::string_view key : {"obfs", "obfs-password", "up", "down"}) {
      if (auto v = query_value(query, key)) proxy.push_back(std::string(key), *v);
    }
  } else {
    json::Value network(query_value(query, "type").value_or(""));
    // One pointer serves both transports: grpc reads it as the service name, ws as the path.
    // "path" is looked up only when "serviceName" is absent.
    const json::Value* path = query.find("serviceName");
    if (path == nullptr) path = query.find("path");
    if (auto applied = apply_transport_options(proxy, network, path, query.find("host")); !applied) {
      return Failure(applied.error());
    }
  }
  return checked_endpoint(name_from(split->fragment, server), std::move(proxy));
}

}  // namespace

// Bytes are gathered first and checked as UTF-8 at the end, because one character can span several
// escapes: %E4%B8%AD is a single one. Text without a % is returned as it is, without that check.
std::string url_unquote(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape that is cut short or has a wrong digit stays as written. The result is not decoded
    // again, so "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  return utf8_replace(bytes);
}

json::Object share_query(std::string_view query) {
  json::Object out;
  // Must run before unescaping, otherwise a plus sign written as %2B would turn into a space too.
  auto plus_to_space = [](std::string_view text) {
    std::string s(text);
    for (char& c : s) {
      if (c == '+') c = ' ';
    }
    return s;
  };
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // The first = ends the key and further ones belong to the value. Pieces without = or with
    // nothing after it are left out.
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos && eq + 1 < piece.size()) {
      out.set(url_unquote(plus_to_space(piece.substr(0, eq))), json::Value(url_unquote(plus_to_space(piece.substr(eq + 1)))));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// No port gives an empty optional, which is not an error; each caller decides what that means. 0
// is accepted here.
std::expected<std::optional<std::uint32_t>, std::string> share_link_port(std::string_view netloc) {
  auto port = import::url_host_and_port(netloc).second;
  if (!port) return std::nullopt;
  for (char c : *port) {
    if (c < '0' || c > '9') return std::unexpected("Port could not be cast to integer value as '" + *port + "'");
  }
  std::string_view digits = *port;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  std::uint32_t value = 0;
  // With leading zeros gone, more than five digits is surely above 65535, and stopping here keeps
  // the sum below from overflowing. "00443" is read as 443.
  if (digits.size() > 5) return fail("Port out of range 0-65535");
  for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  if (value > 65535) return fail("Port out of range 0-65535");
  return value;
}

// Adds the transport settings to proxy and leaves it untouched on error. Null pointers for path
// and host mean that the link gave none.
std::expected<void, std::string> apply_transport_options(json::Object& proxy, const json::Value& network,
                                                         const json::Value* path, const json::Value* host) {
  const std::string* kind = network.if_string();
  // The longest names known here, "none" and "grpc", have four letters.
  if (kind == nullptr || kind->size() > 4) return fail("unsupported transport");
  if (kind->empty() || *kind == "tcp" || *kind == "none") return {};
  if (*kind == "ws") {
    json::Object options;
    options.push_back("path", json::truthy(path) ? *path : json::Value("/"));
    // Without a host the headers entry is left out altogether, not stored empty.
    if (json::truthy(host)) options.push_back("headers", json::Object{{"Host", *host}});
    proxy.push_back("network", "ws");
    proxy.push_back("ws-opts", std::move(options));
    return {};
  }
  if (*kind == "grpc") {
    json::Object options;
    options.push_back("grpc-service-name", json::truthy(path) ? *path : json::Value(""));
    proxy.push_back("network", "grpc");
    proxy.push_back("grpc-opts", std::move(options));
    return {};
  }
  return fail("unsupported transport");
}

std::expected<ShareLinkNode, std::string> parse_share_link(std::string_view line) {
  std::size_t sep = line.find("://");
  // Without "://" the whole line becomes the scheme and the rest is empty, so a line saying just
  // "ss" fails inside parse_ss.
  std::string scheme = settings::full_lowercase(line.substr(0, sep));
  std::string_view rest = sep == std::string_view::npos ? std::string_view{} : line.substr(sep + 3);
  if (scheme == "ss") return parse_ss(rest);
  if (scheme == "vmess") return parse_vmess(rest);
  if (scheme == "vless" || scheme == "trojan" || scheme == "hysteria2" || scheme == "hy2") {
    // Gets the whole line, not the rest, because url_split works on a full URL.
    return parse_url_form(line, scheme);
  }
  return fail("unsupported scheme");
}

}  // namespace tarvel::imports
