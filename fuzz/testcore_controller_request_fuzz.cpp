// The stand-in core's controller: the request reader on arbitrary bytes, and every request it
// accepts routed through the resources of a small core.
#include <cstdint>
#include <string_view>

#include "testcore/config.h"
#include "testcore/controller.h"
#include "testcore/core.h"
#include "testcore/http_request.h"

namespace {

tarvel::testcore::Core& fuzz_core() {
  static auto* core = [] {
    auto cfg = tarvel::testcore::parse_config_text(R"({"secret":"s",
      "proxies":[{"name":"p","type":"socks5","server":"127.0.0.1","port":1}],
      "proxy-groups":[{"name":"g","type":"select","proxies":["p","DIRECT","REJECT"]}],
      "rules":["MATCH,g"]})");
    if (!cfg) __builtin_trap();
    return new tarvel::testcore::Core(std::move(*cfg), tarvel::testcore::Knobs{});
  }();
  return *core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::testcore;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RequestLimits limits;
  limits.max_head = 4096;
  limits.max_body = 4096;
  while (!text.empty()) {
    RequestParse r = parse_http_request(text, limits);
    if (r.state != RequestParse::State::Done) {
      if (r.state == RequestParse::State::Error && (r.status < 400 || r.status > 505)) __builtin_trap();
      if (r.state == RequestParse::State::NeedMore && r.wanted != 0 && r.wanted <= text.size()) __builtin_trap();
      break;
    }
    if (r.consumed == 0 || r.consumed > text.size()) __builtin_trap();
    // The same request alone parses to the same result.
    RequestParse again = parse_http_request(text.substr(0, r.consumed), limits);
    if (again.state != RequestParse::State::Done || again.request.segments != r.request.segments) __builtin_trap();
    for (const auto& s : r.request.segments) {
      if (!valid_utf8(s)) __builtin_trap();
    }
    // Delay tests dial out and reloads bind listeners: both reach the network.
    const auto& seg = r.request.segments;
    bool delay = seg.size() >= 3 && seg[2] == "delay";
    bool reload = !seg.empty() && seg[0] == "configs" && r.request.method == "PUT";
    if (!delay && !reload && authorized(fuzz_core(), r.request)) {
      HttpResponse resp = route_request(fuzz_core(), r.request);
      if (resp.status < 200 || resp.status > 599) __builtin_trap();
      (void)render_response(resp, !r.request.keep_alive);
    }
    text.remove_prefix(r.consumed);
  }
  return 0;
}
