// A check transport for unit tests: answers scripted per host and path, in order (the last
// one repeats), every request and pause written down.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks::testing {

using Answer = std::expected<ProbeResponse, ProbeError>;

// Builds an answer that arrived, whatever its status: a 502 made here is still a response, not a
// ProbeError.
inline Answer reply(std::uint16_t status, std::string body, std::int64_t elapsed_ms = 7) {
  return ProbeResponse{std::move(body), status, elapsed_ms};
}

class ScriptedTransport final : public CheckTransport {
 public:
  // host + path -> the answers in order.
  void script(const std::string& host, const std::string& path, std::vector<Answer> answers) {
    // Replaces the list for this key but leaves cursor_ alone, so a key already asked goes on from
    // its old position.
    scripts_[host + path] = std::move(answers);
  }
  void script_variations(std::vector<std::expected<VariationsAnswer, ProbeError>> answers) {
    variations_ = std::move(answers);
  }

  // The proxy is neither matched nor recorded, so one script serves direct and proxied requests
  // alike.
  std::expected<ProbeResponse, ProbeError> request(const std::optional<ProxyEndpoint>&, const std::string& host,
                                                   const std::string& path, const ProbeRequest& request) override {
    std::string key = host + path;
    requests.push_back(key);
    made.push_back(request);
    events.push_back("request " + key);
    // A key without a script gets an empty list here and is then refused; it is logged all the
    // same.
    auto& list = scripts_[key];
    std::size_t& next = cursor_[key];
    if (list.empty()) return std::unexpected(ProbeError{ProbeError::Kind::ConnectionRefused, "refused"});
    // With two answers, the first three requests read index 0, 1 and 1.
    const Answer& answer = list[std::min(next, list.size() - 1)];
    ++next;
    return answer;
  }

  std::expected<VariationsAnswer, ProbeError> chrome_variations_country(const std::optional<ProxyEndpoint>&) override {
    ++variations_asked;
    // Without a script this times out, whereas request refuses. These calls are counted but not
    // added to events.
    if (variations_.empty()) return std::unexpected(ProbeError::timeout());
    auto answer = variations_[std::min(variations_next_, variations_.size() - 1)];
    ++variations_next_;
    return answer;
  }

  void sleep(double seconds) override {
    // Returns at once, so a test checks the pauses without waiting for them.
    sleeps.push_back(seconds);
    events.push_back("sleep");
  }

  std::vector<std::string> requests;
  std::vector<ProbeRequest> made;
  // Requests and pauses in one sequence, so a test can check their order against each other.
  std::vector<std::string> events;
  std::vector<double> sleeps;
  int variations_asked = 0;

 private:
  std::map<std::string, std::vector<Answer>> scripts_;
  std::map<std::string, std::size_t> cursor_;
  std::vector<std::expected<VariationsAnswer, ProbeError>> variations_;
  std::size_t variations_next_ = 0;
};

}  // namespace tarvel::checks::testing
