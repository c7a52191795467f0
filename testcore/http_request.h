// The controller's HTTP/1.1 request reader and response writer. The reader is a pure
// function over the bytes received so far, bounded in head and body size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"

namespace tarvel::testcore {

struct HttpRequest {
  std::string method;
  std::string target;                 // as sent
  std::vector<std::string> segments;  // path segments, percent-decoded, each valid UTF-8
  std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool keep_alive = true;

  const std::string* header(std::string_view lower_name) const;
  const std::string* param(std::string_view name) const;
};

struct RequestLimits {
  std::size_t max_head = 64 * 1024;
  std::size_t max_body = 32 * 1024 * 1024;
};

struct RequestParse {
  enum class State { NeedMore, Done, Error } state = State::NeedMore;
  HttpRequest request;
  std::size_t consumed = 0;  // when Done: the bytes this request took
  std::size_t wanted = 0;    // when NeedMore and the head is complete: the bytes the whole request needs
  int status = 0;            // when Error: 400, 413, 431, 501 or 505
  std::string error;
};

RequestParse parse_http_request(std::string_view data, const RequestLimits& limits = {});

// "%41b" -> "Ab"; nothing when an escape is broken or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);
bool valid_utf8(std::string_view text);

struct HttpResponse {
  int status = 200;
  std::string body;  // JSON text, or empty
};

std::string render_response(const HttpResponse& response, bool close);
// {"message": text} with the status.
HttpResponse message_response(int status, std::string_view text);
HttpResponse json_response(int status, const json::Value& body);

}  // namespace tarvel::testcore
