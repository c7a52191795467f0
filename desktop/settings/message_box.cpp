/*
 * Builds each box as one text whose prefix marks a question, writes and flushes it to standard
 * error, and returns false without reading input.
 */
#include "desktop/settings/message_box.h"

#include <cstdio>
#include <string>

namespace tarvel::settings {

bool StderrMessageBoxes::show_message_box(std::string_view text, bool question) {
  std::string out = question ? "Tarvel (是/否，回答：否): " : "Tarvel: ";
  out.append(text);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  return false;
}

}  // namespace tarvel::settings
