#include "desktop/api/free_nodes.h"

#include <string>

#include "common/text/normalize.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::api {

namespace {

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

bool is_free_node(std::string_view name) {
  std::string label = settings::full_lowercase(text::nfkc(name));
  if (label.find("免费") != std::string::npos || label.find("免費") != std::string::npos) return true;
  for (std::size_t at = label.find("free"); at != std::string::npos; at = label.find("free", at + 1)) {
    bool open_before = at == 0 || !is_lower_letter(label[at - 1]);
    bool open_after = at + 4 >= label.size() || !is_lower_letter(label[at + 4]);
    if (open_before && open_after) return true;
  }
  return false;
}

}  // namespace tarvel::api
