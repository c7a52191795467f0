// tarvel-json: one JSON text on stdin, written back with py_json_dumps (or py_str).
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/text/py_str.h"

namespace {

int usage() {
  std::fputs(
      "usage: tarvel-json [--indent N] [--separators ITEM KEY] [--ensure-ascii] [--sort-keys] [--py-str]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::json::PyJsonOptions options;
  bool py_str = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--indent" && i + 1 < argc) {
      std::size_t n = 0;
      const char* s = argv[++i];
      auto r = std::from_chars(s, s + std::strlen(s), n);
      if (r.ec != std::errc() || *r.ptr != '\0') return usage();
      options.indent = n;
    } else if (arg == "--separators" && i + 2 < argc) {
      options.separators = std::make_pair(std::string(argv[i + 1]), std::string(argv[i + 2]));
      i += 2;
    } else if (arg == "--ensure-ascii") {
      options.ensure_ascii = true;
    } else if (arg == "--sort-keys") {
      options.sort_keys = true;
    } else if (arg == "--py-str") {
      py_str = true;
    } else {
      return usage();
    }
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto value = tarvel::json::parse_json_text(input);
  if (!value) {
    std::string msg = value.error().message() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 1;
  }
  std::string out = py_str ? tarvel::text::py_str(*value) : tarvel::json::py_json_dumps(*value, options);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
