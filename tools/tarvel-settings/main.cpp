// tarvel-settings: test access to the settings model from other languages.
//   roundtrip    a settings JSON text on stdin, read into the typed record and written
//                back as settings.json text
//   parse-port   one JSON value per line; prints the port or "error: <message>"
//   combos       one {"settings": ..., "route": ...} per line; prints the route's
//                candidate chains as a JSON line (null when no position is pooled)
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/settings/parse_port.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/settings_document.h"

namespace {

int usage() {
  std::fputs("usage: tarvel-settings roundtrip|parse-port|combos < input\n", stderr);
  return 2;
}

void put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

int roundtrip() {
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
  put(tarvel::json::py_json_dumps(tarvel::settings::settings_to_value(*settings), options));
  return 0;
}

template <class F>
int per_line(F f) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = tarvel::json::parse_json_text(line);
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().message().c_str());
      return 1;
    }
    put(f(*v) + "\n");
  }
  return 0;
}

std::string port_line(const tarvel::json::Value& v) {
  auto port = tarvel::settings::parse_port(v);
  return port ? std::to_string(*port) : "error: " + port.error();
}

std::string combos_line(const tarvel::json::Value& v) {
  static const tarvel::json::Value null;
  const tarvel::json::Value* settings = v.get("settings");
  const tarvel::json::Value* route = v.get("route");
  auto combos = tarvel::settings::route_combos(settings ? *settings : null, route ? *route : null);
  if (!combos) return "null";
  tarvel::json::Array out;
  for (const auto& combo : *combos) {
    tarvel::json::Array names;
    for (const std::string& n : combo) names.push_back(tarvel::json::Value(n));
    out.push_back(tarvel::json::Value(std::move(names)));
  }
  return tarvel::json::py_json_dumps(tarvel::json::Value(std::move(out)), tarvel::json::PyJsonOptions{});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  std::string_view command = argv[1];
  int rc = 0;
  if (command == "roundtrip") {
    rc = roundtrip();
  } else if (command == "parse-port") {
    rc = per_line(port_line);
  } else if (command == "combos") {
    rc = per_line(combos_line);
  } else {
    return usage();
  }
  return std::fflush(stdout) == 0 ? rc : 1;
}
