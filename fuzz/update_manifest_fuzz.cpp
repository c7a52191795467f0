// An update manifest as the feed may send it: the envelope is refused unless signed, and a
// file list is either refused or holds only safe, distinct names under Tarvel/ with the
// program among them.
#include <cstdint>
#include <set>
#include <string>

#include "common/json/reader.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/signed_payload.h"

namespace {

// A fixed valid key (the first test key of RFC 8032).
constexpr std::string_view kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = tarvel::json::parse_json_text(bytes);
  if (!parsed) return 0;
  auto verified = tarvel::updater::verify_signed_payload(*parsed, kKey);
  if (verified && !verified->is_object()) __builtin_trap();
  const tarvel::json::Value* payload = parsed->get("payload");
  auto files = tarvel::updater::release_files_of(payload != nullptr ? *payload : *parsed);
  if (files && *files) {
    std::set<std::string> keys;
    bool program = false;
    for (const auto& file : **files) {
      if (!file.name.starts_with("Tarvel/") || !tarvel::updater::safe_relative_path(file.name)) __builtin_trap();
      if (!keys.insert(tarvel::updater::duplicate_key(file.name)).second) __builtin_trap();
      program = program || tarvel::updater::duplicate_key(file.name) == "tarvel/tarvel";
    }
    if (!program) __builtin_trap();
  }
  return 0;
}
