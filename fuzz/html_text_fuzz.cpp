/*
 * Runs the fuzzed bytes as a page through the unescaper, the line extractor and the cell
 * extractor, independently of one another, and traps when a result breaks its shape. The UTF-8
 * checks on results apply only if the page itself was valid.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/lines.h"
#include "common/text/unicode.h"
#include "desktop/checks/pages/html_text.h"

namespace {

// An empty text counts as having no space, which lets an empty cell pass below.
bool has_space_at_an_end(std::string_view text) {
  if (text.empty()) return false;
  if (tarvel::text::is_space(tarvel::text::decode_utf8(text, 0).value)) return true;
  return tarvel::text::trim_space(text).size() != text.size();
}

}  // namespace

// Outside pages reach these helpers unchecked: whatever the bytes, the results keep their
// shape, and valid UTF-8 stays valid.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view page(reinterpret_cast<const char*>(data), size);
  bool valid = text::is_valid_utf8(page);

  std::string decoded = checks::html_unescape(page);
  if (page.find('&') == std::string_view::npos && decoded != page) __builtin_trap();
  // Bounds growth: a 10-byte page may decode to at most 44 bytes.
  if (decoded.size() > page.size() * 4 + 4) __builtin_trap();
  if (valid && !text::is_valid_utf8(decoded)) __builtin_trap();

  for (const std::string& line : checks::html_text_lines(page)) {
    if (line.empty() || has_space_at_an_end(line)) __builtin_trap();
    // A break that split_lines recognizes inside the line would give two or more pieces.
    if (text::split_lines(line).size() != 1) __builtin_trap();
    if (valid && !text::is_valid_utf8(line)) __builtin_trap();
  }

  std::string cell = checks::html_cell_text(page);
  if (has_space_at_an_end(cell) || cell.find("  ") != std::string::npos) __builtin_trap();
  if (valid && !text::is_valid_utf8(cell)) __builtin_trap();
  return 0;
}
