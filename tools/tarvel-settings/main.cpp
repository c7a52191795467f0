// tarvel-settings roundtrip: a settings JSON text on stdin, read into the typed record
// and written back as settings.json text.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "desktop/settings/settings_document.h"

namespace {

int usage() {
  std::fputs("usage: tarvel-settings roundtrip < settings.json\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "roundtrip") return usage();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto settings = tarvel::settings::settings_from_json(input);
  if (!settings) {
    std::string msg = settings.error().message + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 1;
  }
  tarvel::json::PyJsonOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  std::string out = tarvel::json::py_json_dumps(tarvel::settings::settings_to_value(*settings), options);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
