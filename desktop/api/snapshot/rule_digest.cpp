#include "desktop/api/snapshot/rule_digest.h"

#include "common/crypto/digest.h"
#include "common/json/py_text.h"
#include "desktop/settings/transfer_payload.h"

namespace tarvel::api {

std::string builtin_ref_text(const json::Value& rule) {
  std::string out;
  // The settings writer's minimal escaping, with Python's text for floats.
  settings::append_minimal_json(out, rule, json::append_py_float_text);
  return out;
}

std::string builtin_ref(const json::Value& rule) {
  std::string text = builtin_ref_text(rule);
  return crypto::hex_lower(crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace tarvel::api
