#include "testcore/controller.h"

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/sync/named_thread.h"
#include "testcore/log.h"

namespace tarvel::testcore {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleTime = 60s;     // between requests on a kept-alive connection
constexpr auto kRequestTime = 30s;  // from the first byte of a request to its end
constexpr auto kWriteTime = 30s;

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is compared whatever the first difference, so timing says nothing of the secret.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void serve_client(Core& core, sys::Socket client) {
  std::string buf;
  RequestLimits limits;
  while (true) {
    auto deadline = sys::deadline_in(buf.empty() ? kIdleTime : kRequestTime);
    RequestParse parsed = parse_http_request(buf, limits);
    char tmp[16 * 1024];
    bool started = !buf.empty();
    while (parsed.state == RequestParse::State::NeedMore) {
      auto n = client.read_some(tmp, sizeof tmp, deadline);
      if (!n || *n == 0) return;
      if (!started) {
        started = true;
        deadline = sys::deadline_in(kRequestTime);
      }
      buf.append(tmp, *n);
      // Once the head is read, wait for the whole body before parsing again.
      if (parsed.wanted != 0 && buf.size() < parsed.wanted) continue;
      parsed = parse_http_request(buf, limits);
    }
    if (parsed.state == RequestParse::State::Error) {
      HttpResponse bad = message_response(parsed.status, parsed.error);
      if (client.write_all(render_response(bad, true), sys::deadline_in(kWriteTime))) client.linger_close();
      return;
    }
    buf.erase(0, parsed.consumed);
    const HttpRequest& req = parsed.request;
    HttpResponse response = authorized(core, req) ? route_request(core, req) : message_response(401, "Unauthorized");
    bool close = !req.keep_alive;
    if (!client.write_all(render_response(response, close), sys::deadline_in(kWriteTime)) || close) return;
  }
}

}  // namespace

bool authorized(const Core& core, const HttpRequest& request) {
  const std::string& secret = core.secret;
  if (secret.empty()) return true;
  const std::string* header = request.header("authorization");
  constexpr std::string_view bearer = "Bearer ";
  if (header == nullptr || header->size() < bearer.size() || header->compare(0, bearer.size(), bearer) != 0) {
    return false;
  }
  return same_secret(std::string_view(*header).substr(bearer.size()), secret);
}

HttpResponse route_request(Core& core, const HttpRequest& request) {
  if (core.knobs.enabled()) {
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    core.knobs.count(request.method, path);
    if (int delay = core.knobs.controller_delay_ms(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (auto forced = core.knobs.forced(request.method, path)) return *forced;
  }
  if (request.segments.empty() || request.segments.front().empty()) {
    if (request.method == "GET") return json_response(200, json::Object{{"hello", "mihomo"}});
    return message_response(405, "Method Not Allowed");
  }
  const std::string& resource = request.segments.front();
  if (resource == "version") return handle_version(core, request);
  if (resource == "proxies") return handle_proxies(core, request);
  if (resource == "connections") return handle_connections(core, request);
  if (resource == "configs") return handle_configs(core, request);
  if (resource == "providers") return handle_providers(core, request);
  if (resource == "cache") return handle_cache(core, request);
  if (resource == "rules") return handle_rules(core, request);
  return message_response(404, "Resource not found");
}

std::expected<void, std::string> start_controller(Core& core) {
  auto listener = sys::Listener::bind(core.controller_host, core.controller_port);
  if (!listener) return std::unexpected(listener.error().text);
  log_message(LogLevel::Info, fmt::format("RESTful API listening at: {}",
                                          sys::join_host_port(core.controller_host, listener->port())));
  auto shared = std::make_shared<sys::Listener>(std::move(*listener));
  bool accepting = sync::spawn_detached_named("controller", [&core, shared] {
    while (true) {
      auto client = shared->accept(sys::no_deadline());
      if (!client) {
        if (client.error().kind == sys::NetError::Kind::Closed) return;
        continue;
      }
      if (!core.controller_slots.try_take()) {
        HttpResponse busy = message_response(503, "too many controller connections");
        (void)client->write_all(render_response(busy, true), sys::deadline_in(100ms));
        continue;
      }
      // The slot goes back however the request ends; without a thread the client is closed.
      bool started = sync::spawn_detached_named("controller-conn", [&core, c = std::move(*client)]() mutable {
        (void)sync::run_guarded("controller-conn", [&] { serve_client(core, std::move(c)); });
        core.controller_slots.give_back();
      });
      if (!started) core.controller_slots.give_back();
    }
  });
  if (!accepting) return std::unexpected(std::string("cannot start a thread"));
  return {};
}

}  // namespace tarvel::testcore
