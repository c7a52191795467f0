// Small builders shared by the stand-in core's integration tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/scoped_env.h"

namespace tarvel::testing {

inline json::Object parse_object(const std::string& text) {
  auto v = json::parse_json_text(text);
  if (!v || !v->is_object()) return {};
  return v->as_object();
}

inline json::Value socks_node(const std::string& name, std::uint16_t port, const std::string& dialer = {}) {
  json::Object o{{"name", name}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}};
  if (!dialer.empty()) o.push_back("dialer-proxy", dialer);
  return o;
}

inline json::Value http_node(const std::string& name, std::uint16_t port, const std::string& user = {},
                             const std::string& password = {}, const std::string& dialer = {}) {
  json::Object o{{"name", name}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", port}};
  if (!user.empty()) {
    o.push_back("username", user);
    o.push_back("password", password);
  }
  if (!dialer.empty()) o.push_back("dialer-proxy", dialer);
  return o;
}

inline json::Value mixed_listener(const std::string& name, std::uint16_t port, const std::string& proxy = {},
                                  const std::string& type = "mixed") {
  json::Object o{{"name", name}, {"type", type}, {"listen", "127.0.0.1"}, {"port", port}, {"udp", false}};
  if (!proxy.empty()) o.push_back("proxy", proxy);
  return o;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// curl through the core; prints the body, fails on HTTP errors.
inline RunResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-sS", "--fail", "--max-time", "10", "--noproxy", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

}  // namespace tarvel::testing
