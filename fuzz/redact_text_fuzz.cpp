#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/diagnostics/redaction.h"

namespace {

// No fuzzed byte is a "~", so these can reach the result only from the planted URL.
constexpr std::string_view kUser = "~user~";
constexpr std::string_view kPassword = "~pass~";
constexpr std::string_view kSchemes[] = {"http", "https", "socks5", "socks5h", "HTTP", "Https", "SOCKS5", "Socks5H"};

std::string without_marks(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (c == '~') c = '-';
  }
  return out;
}

}  // namespace

// Whatever surrounds a URL (prose, punctuation, a host text that names nothing, bytes that
// are no UTF-8), its user and password never come out of the redaction.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  if (size < 2) return 0;
  std::string_view scheme = kSchemes[data[0] % std::size(kSchemes)];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::size_t split = rest.size() * data[1] / 256;
  // The text before the URL ends where a word may begin, and the fuzzed bytes follow its "@".
  std::string text = without_marks(rest.substr(0, split));
  text += ' ';
  text += scheme;
  text += "://";
  text += kUser;
  text += ':';
  text += kPassword;
  text += '@';
  text += without_marks(rest.substr(split));

  std::string redacted = diagnostics::redact_text(text, {}, {});
  if (redacted.find(kUser) != std::string::npos || redacted.find(kPassword) != std::string::npos) __builtin_trap();
  return 0;
}
