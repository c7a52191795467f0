#include "testcore/http_request.h"

#include <cctype>

#include <fmt/format.h>

#include "common/json/compact.h"

namespace tarvel::testcore {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

RequestParse error(int status, std::string text) {
  RequestParse r;
  r.state = RequestParse::State::Error;
  r.status = status;
  r.error = std::move(text);
  return r;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return &v;
  }
  return nullptr;
}

const std::string* HttpRequest::param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int a = hex(text[i + 1]), b = hex(text[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

RequestParse parse_http_request(std::string_view data, const RequestLimits& limits) {
  RequestParse r;
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (data.size() > limits.max_head) return error(431, "request head too large");
    if (!data.empty() && !token_char(static_cast<unsigned char>(data[0]))) return error(400, "malformed request line");
    return r;
  }
  if (end + 4 > limits.max_head) return error(431, "request head too large");
  std::string_view head = data.substr(0, end);
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return error(400, "malformed request line");
  }
  HttpRequest& req = r.request;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (req.method.empty()) return error(400, "malformed request line");
  for (unsigned char c : req.method) {
    if (!token_char(c)) return error(400, "malformed method");
  }
  if (version == "HTTP/1.0") {
    req.keep_alive = false;
  } else if (version != "HTTP/1.1") {
    return error(505, "HTTP version not supported");
  }
  if (req.target.empty() || req.target.front() != '/') return error(400, "malformed request target");
  for (unsigned char c : req.target) {
    if (c <= 0x20 || c == 0x7f) return error(400, "malformed request target");
  }

  std::size_t content_length = 0;
  bool have_length = false;
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (eol != std::string_view::npos && pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view h = head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos) return error(400, "malformed header");
    std::string name(h.substr(0, colon));
    for (char& c : name) {
      if (!token_char(static_cast<unsigned char>(c))) return error(400, "malformed header");
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string value(trim(h.substr(colon + 1)));
    if (name == "content-length") {
      if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) {
        return error(400, "invalid Content-Length");
      }
      std::size_t n = std::stoull(value);
      if (have_length && n != content_length) return error(400, "conflicting Content-Length");
      content_length = n;
      have_length = true;
    } else if (name == "transfer-encoding") {
      return error(501, "Transfer-Encoding not supported");
    } else if (name == "connection") {
      // A comma list: "close" ends the connection, "keep-alive" keeps an HTTP/1.0 one.
      std::string_view rest = value;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view token = trim(rest.substr(0, comma));
        if (iequals(token, "close")) req.keep_alive = false;
        if (iequals(token, "keep-alive") && version == "HTTP/1.0") req.keep_alive = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  if (content_length > limits.max_body) return error(413, "request body too large");
  std::size_t total = end + 4 + content_length;
  if (data.size() < total) {
    r.wanted = total;
    return r;
  }
  req.body = std::string(data.substr(end + 4, content_length));

  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto decoded = percent_decode(rest.substr(0, slash), false);
    if (!decoded) return error(400, "malformed path");
    req.segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) req.segments.emplace_back();
  }
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto key = percent_decode(pair.substr(0, eq), true);
      auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!key || !value) return error(400, "malformed query");
      req.query.emplace_back(std::move(*key), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  r.state = RequestParse::State::Done;
  r.consumed = total;
  return r;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string render_response(const HttpResponse& response, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  if (response.status != 204) {
    out += "Content-Type: application/json; charset=utf-8\r\n";
    out += fmt::format("Content-Length: {}\r\n", response.body.size());
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (response.status != 204) out += response.body;
  return out;
}

HttpResponse json_response(int status, const json::Value& body) {
  return HttpResponse{status, json::compact_json(body, {})};
}

HttpResponse message_response(int status, std::string_view text) {
  return json_response(status, json::Object{{"message", std::string(text)}});
}

}  // namespace tarvel::testcore
