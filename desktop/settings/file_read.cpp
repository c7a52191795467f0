#include "desktop/settings/file_read.h"

#include "common/text/unicode.h"

namespace tarvel::settings {

std::string sys_path(const std::filesystem::path& path) {
  const std::u8string bytes = path.u8string();
  return std::string(bytes.begin(), bytes.end());
}

std::string path_text(const std::filesystem::path& path) {
  // The name's bytes as they are on Linux; converted from UTF-16 on Windows.
  const std::u8string bytes = path.u8string();
  const std::string raw(bytes.begin(), bytes.end());
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    text::CodePoint cp = text::decode_utf8(raw, i);
    text::append_utf8(out, cp.value);
    i += cp.length;
  }
  return out;
}

}  // namespace tarvel::settings
