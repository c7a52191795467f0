#include "desktop/api/rule_digest.h"

#include "common/crypto/digest.h"
#include "common/json/py_text.h"

namespace tarvel::api {

std::string builtin_ref(const json::Value& rule) {
  json::PyJsonOptions compact;
  compact.separators = std::pair<std::string, std::string>{",", ":"};
  std::string text = json::py_json_dumps(rule, compact);
  return crypto::hex_lower(crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace tarvel::api
