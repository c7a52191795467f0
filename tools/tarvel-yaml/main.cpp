// tarvel-yaml load: YAML on stdin, its value as JSON on stdout.
// tarvel-yaml dump: JSON on stdin, written as YAML on stdout.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/yaml/reader.h"
#include "common/yaml/writer.h"

namespace {

// Status 2 marks a wrong command line, as opposed to 1 for input or output that failed.
int usage() {
  std::fputs("usage: tarvel-yaml load|dump\n", stderr);
  return 2;
}

// Returns the exit status so that main can report and leave in one statement.
int fail(std::string message) {
  message += '\n';
  std::fwrite(message.data(), 1, message.size(), stderr);
  return 1;
}

// The output is buffered, so a failed write may only show at the flush; its result decides the
// exit status.
int put(const std::string& out) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  std::string_view mode = argv[1];
  // Checked before standard input is read, so a mistyped mode fails at once and doesn't wait for
  // input.
  if (mode != "load" && mode != "dump") return usage();
  auto read = tarvel::sys::read_standard_input();
  if (!read) return fail("tarvel-yaml: standard input: " + read.error().text());
  std::string input = std::move(*read);
  if (mode == "load") {
    auto value = tarvel::yaml::yaml_load(input);
    if (!value) return fail(value.error().message);
    tarvel::json::PyJsonOptions options;
    options.ensure_ascii = false;
    return put(tarvel::json::py_json_dumps(*value, options) + "\n");
  }
  auto value = tarvel::json::parse_json_text(input);
  if (!value) return fail(value.error().message());
  return put(tarvel::yaml::yaml_dump(*value));
}
