/*
 * Builds the transfer file's dialog request and hyphenates the random UUID text.
 */
#include "desktop/settings/transfer_services.h"

#include "common/crypto/random.h"

namespace tarvel::settings {

FileDialogRequest transfer_import_dialog() {
  FileDialogRequest options;
  options.filters.push_back(FileDialogFilter{"Tarvel 配置", {"json"}, {}});
  return options;
}

std::string random_uuid_v4() {
  std::string simple = crypto::random_uuid_simple();
  // Works from the back, so each position still counts in the text without hyphens.
  for (std::size_t at : {20u, 16u, 12u, 8u}) simple.insert(at, 1, '-');
  return simple;
}

}  // namespace tarvel::settings
