#include <cstdint>
#include <string_view>

#include "common/text/unicode.h"
#include "desktop/import/content_disposition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view header(reinterpret_cast<const char*>(data), size);
  if (!text::is_valid_utf8(header)) return 0;
  // Whatever the header, the name is text; nothing here fails.
  if (!text::is_valid_utf8(imports::content_disposition_file_name(header))) __builtin_trap();
  (void)imports::email_unquote(header);
  return 0;
}
