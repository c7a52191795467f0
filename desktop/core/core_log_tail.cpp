#include "desktop/core/core_log_tail.h"

#include <array>

#include "common/text/unicode.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::core {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool tagged(std::string_view message, std::string_view tag) {
  return message.size() >= 5 && message.starts_with(tag);
}

}  // namespace

const text::Regex& core_line_pattern() {
  static const text::Regex pattern = text::Regex::must(
      R"re(^time="(?P<time>\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d)[^"]*"\s+level=(?P<level>\w+)\s+msg="(?P<text>(?:[^"\\]|\\.)*)")re");
  return pattern;
}

std::optional<std::string_view> connection_category(std::string_view m) {
  if (tagged(m, "[tcp]") || contains(m, "dial tcp ") || contains(m, "read tcp ")) return "connection.tcp";
  if (tagged(m, "[udp]") || contains(m, "dial udp ") || contains(m, "read udp ")) return "connection.udp";
  if (tagged(m, "[dns]")) return "connection.dns";
  if (tagged(m, "[tls]")) return "connection.tls";
  return std::nullopt;
}

std::string_view core_error_kind(std::string_view d, std::string_view category) {
  if (contains(d, "timeout") || contains(d, "timed out") || contains(d, "deadline exceeded")) return "timeout";
  if (contains(d, "refused")) return "connection_refused";
  if (contains(d, "reset by peer") || contains(d, "forcibly closed") || d.ends_with("eof") || contains(d, "broken pipe")) {
    return "connection_reset";
  }
  if (contains(d, "unreachable") || contains(d, "no route to host")) return "unreachable";
  if (contains(d, "no such host") || contains(d, "dns") || category == "connection.dns") return "dns_failed";
  if (contains(d, "tls") || contains(d, "certificate") || category == "connection.tls") return "tls_failed";
  if (contains(d, "authentication") || contains(d, "proxyconnect tcp: 407")) return "proxy_auth";
  return "connection_failed";
}

bool read_core_log_tail(CoreLogTail& tail) {
  std::array<char, 8192> buffer;
  for (int i = 0; i < 64; ++i) {
    auto got = tail.file_.read(buffer.data(), buffer.size());
    if (!got || *got == 0) return false;
    std::string_view bytes(buffer.data(), *got);
    while (!bytes.empty()) {
      std::size_t lf = bytes.find('\n');
      std::size_t piece = lf == std::string_view::npos ? bytes.size() : lf + 1;
      std::size_t room = CoreLogTail::kMaxLine - std::min(CoreLogTail::kMaxLine, tail.line_.size());
      tail.line_.append(bytes.substr(0, std::min(piece, room)));
      bytes.remove_prefix(piece);
      if (lf != std::string_view::npos) classify_core_error(tail);
    }
  }
  return true;
}

void classify_core_error(CoreLogTail& tail) {
  std::string line = text::utf8_lossy(tail.line_);
  tail.line_.clear();
  auto match = core_line_pattern().search(line);
  if (!match) return;
  std::string_view level = *match->group(*core_line_pattern().group_number("level"));
  static constexpr std::string_view kLevels[] = {"warn", "warning", "error", "fatal", "panic", "critical"};
  if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) return;
  std::string lowered = text::ascii_lower(*match->group(*core_line_pattern().group_number("text")));
  auto category = connection_category(lowered);
  if (!category) return;
  std::string_view detail = lowered;
  if (std::size_t at = detail.find(" error: "); at != std::string_view::npos) detail = detail.substr(at + 8);
  settings::record_exception(*category, core_error_kind(detail, *category));
}

void CoreLogTail::drain() {
  while (read_core_log_tail(*this)) {
  }
  if (!line_.empty()) classify_core_error(*this);
  file_.close();
}

}  // namespace tarvel::core
