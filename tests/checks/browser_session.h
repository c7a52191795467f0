// A tarvel-checks session asked one line at a time, and plain HTTP/1.0 requests to a
// browser check's page server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/sys/process.h"
#include "common/sys/socket.h"

namespace tarvel::testing {

// Runs tarvel-checks as a child process that takes one command line on stdin and gives one answer
// line on stdout, and sends raw HTTP requests to a loopback port. CheckSession::ask writes a line,
// then reads until a newline; bytes past it stay in buffer_ for the next call. PageUrl cuts a page
// address into the port that http_request connects to and the path a caller writes into its
// request text. Failures come back as a null value or as status 0, so callers check for those.
class CheckSession {
 public:
  explicit CheckSession(std::vector<sys::EnvVar> env) {
    sys::Command command;
    command.program = std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks";
    command.args = {"session", "--app-dir", std::string(TARVEL_TOOLS_DIR) + "/.."};
    command.env = std::move(env);
    sys::SpawnOptions options;
    options.stdin_mode = sys::Stdio::Pipe;
    options.stdout_mode = sys::Stdio::Pipe;
    options.kill_on_close = true;
    auto started = sys::spawn(command, options);
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    // EXPECT_TRUE does not end the constructor, so this return keeps a failed result from being
    // dereferenced.
    if (!started) return;
    process_ = std::move(*started);
    in_ = process_.take_stdin();
    out_ = process_.take_stdout();
  }
  ~CheckSession() {
    // Closing stdin comes first: it ends the child's input, and a child still reading commands
    // would otherwise keep wait() from returning.
    in_.close();
    (void)process_.wait();
  }

  // One command, its one answer line parsed; null when the session ended.
  json::Value ask(const std::string& line) {
    if (!in_.write_all(line + "\n")) return json::Value();
    while (true) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        auto parsed = json::parse_json_text(answer);
        EXPECT_TRUE(parsed) << answer;
        return parsed ? *parsed : json::Value();
      }
      char chunk[4096];
      auto got = out_.read(chunk, sizeof chunk);
      // A read error and the end of output are treated alike; an answer without its newline is
      // dropped.
      if (!got || *got == 0) return json::Value();
      buffer_.append(chunk, *got);
    }
  }

 private:
  sys::Process process_;
  sys::PipeEnd in_;
  sys::PipeEnd out_;
  std::string buffer_;
};

// "http://127.0.0.1:PORT/PATH"
struct PageUrl {
  explicit PageUrl(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    if (!url.starts_with(prefix)) return;
    const std::size_t slash = url.find('/', prefix.size());
    port = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
    path = slash == std::string::npos ? "/" : url.substr(slash);
  }
  std::uint16_t port = 0;
  std::string path;
};

struct HttpAnswer {
  int status = 0;
  std::vector<std::string> headers;  // "Name: value", in order
  std::string body;
  std::string raw;
  // The name must match in case; the first match wins, and an absent header gives an empty string.
  std::string header(const std::string& name) const {
    for (const std::string& h : headers) {
      if (h.starts_with(name + ": ")) return h.substr(name.size() + 2);
    }
    return {};
  }
};

// Sends the bytes as they stand and reads the answer to its end.
inline HttpAnswer http_request(std::uint16_t port, const std::string& request) {
  HttpAnswer answer;
  auto socket = sys::tcp_connect("127.0.0.1", port, sys::deadline_in(std::chrono::seconds(5)));
  EXPECT_TRUE(socket) << port;
  if (!socket) return answer;
  const sys::Deadline deadline = sys::deadline_in(std::chrono::seconds(60));
  if (!request.empty()) (void)socket->write_all(request, deadline);
  // Ends the sending side only, so the server sees the request is over while its answer can still
  // be read. An empty request thus arrives as a bare end of input.
  socket->shutdown_write();
  char chunk[4096];
  while (true) {
    auto got = socket->read_some(chunk, sizeof chunk, deadline);
    if (!got || *got == 0) break;
    answer.raw.append(chunk, *got);
  }
  const std::size_t head_end = answer.raw.find("\r\n\r\n");
  // Without a complete head the status stays 0, which tests read as "no answer"; raw keeps
  // whatever arrived.
  if (head_end == std::string::npos) return answer;
  answer.body = answer.raw.substr(head_end + 4);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < head_end) {
    std::size_t end = answer.raw.find("\r\n", at);
    if (end == std::string::npos || end > head_end) end = head_end;
    lines.push_back(answer.raw.substr(at, end - at));
    // The last header ends at head_end itself, so this step goes past it and ends the loop.
    at = end + 2;
  }
  // In "HTTP/1.0 200 OK" the code is the 3 characters from offset 9, hence at least 12.
  if (!lines.empty() && lines[0].size() >= 12) answer.status = std::stoi(lines[0].substr(9, 3));
  answer.headers.assign(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
  return answer;
}

}  // namespace tarvel::testing
