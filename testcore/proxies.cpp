#include <chrono>
#include <optional>

#include "common/json/reader.h"
#include "testcore/controller.h"
#include "testcore/delay.h"

namespace tarvel::testcore {
namespace {

HttpResponse select_member(Outbounds& outbounds, const std::string& group, const HttpRequest& request) {
  json::ReadOptions options;
  options.max_depth = 16;
  auto body = json::parse_json_text(request.body, options);
  const json::Value* name = body ? body->get("name") : nullptr;
  if (name == nullptr || !name->is_string()) return message_response(400, "Body invalid");
  switch (outbounds.select(group, name->as_string())) {
    case Outbounds::Select::Ok: return HttpResponse{204, {}};
    case Outbounds::Select::UnknownGroup: return message_response(404, "Resource not found");
    case Outbounds::Select::NotSelectable: return message_response(400, "Must be a Selector");
    case Outbounds::Select::NotMember: return message_response(400, "Selector update error: proxy not exist");
  }
  return message_response(500, "internal error");
}

HttpResponse delay(const Outbounds& outbounds, const std::string& name, const HttpRequest& request) {
  const std::string* url = request.param("url");
  const std::string* timeout = request.param("timeout");
  std::optional<long> ms;
  if (timeout != nullptr && !timeout->empty() && timeout->size() <= 9 &&
      timeout->find_first_not_of("0123456789") == std::string::npos) {
    ms = std::stol(*timeout);
  }
  if (url == nullptr || url->empty() || !ms || *ms <= 0) return message_response(400, "Body invalid");
  auto expected = parse_expected_statuses(request.param("expected") ? *request.param("expected") : std::string());
  if (!expected) return message_response(400, "Body invalid");
  DelayResult r = measure_delay(outbounds, name, *url, std::chrono::milliseconds(*ms), *expected);
  switch (r.outcome) {
    case DelayResult::Outcome::Ok: return json_response(200, json::Object{{"delay", json::Value::u64(r.delay_ms)}});
    case DelayResult::Outcome::Timeout: return message_response(504, "Timeout");
    case DelayResult::Outcome::BadUrl: return message_response(400, "Body invalid");
    case DelayResult::Outcome::Failed: break;
  }
  return message_response(503, "An error occurred in the delay test");
}

}  // namespace

HttpResponse handle_proxies(Core& core, const HttpRequest& request) {
  const auto& seg = request.segments;
  auto rt = core.runtime();
  Outbounds& outbounds = rt->outbounds;
  if (seg.size() == 1) {
    if (request.method != "GET") return message_response(405, "Method Not Allowed");
    return json_response(200, outbounds.all_info());
  }
  const std::string& name = seg[1];
  if (!outbounds.exists(name)) return message_response(404, "Resource not found");
  if (seg.size() == 2) {
    if (request.method == "GET") return json_response(200, outbounds.info(name));
    if (request.method == "PUT") return select_member(outbounds, name, request);
    return message_response(405, "Method Not Allowed");
  }
  if (seg.size() == 3 && seg[2] == "delay") {
    if (request.method != "GET") return message_response(405, "Method Not Allowed");
    return delay(outbounds, name, request);
  }
  return message_response(404, "Resource not found");
}

}  // namespace tarvel::testcore
