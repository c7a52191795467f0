// The settings view and the rule annotation, each over one document, printed as one line.
#include "tools/tarvel-api/view.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/snapshot/rule_annotation.h"
#include "desktop/api/snapshot/settings_view.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/settings_store.h"

namespace tarvel::tools {

namespace {

// The newline joins the text before the write, so one fwrite carries the whole line, with the
// length taken from the string and not from a terminator.
void print_json(const json::Value& value) {
  std::string text = json::py_json_dumps(value, {});
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Complaints go to stderr, so stdout carries JSON and nothing else. An empty result means the
// message is already out, and the caller just returns 1.
std::optional<json::Value> parse_or_report(const std::string& text, std::string_view what) {
  auto parsed = json::parse_json_text(text);
  if (!parsed) {
    std::cerr << "tarvel-api: " << what << " is not JSON\n";
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

int view_main(std::span<const std::string_view> args) {
  // A leading dash is refused, so a mistyped option ends in the usage text and exit code 2 instead
  // of being opened as a file. A file really named "-x" has to be given as "./-x".
  if (args.size() > 1 || (!args.empty() && args.front().starts_with("-"))) {
    std::cerr << "usage: tarvel-api view [FILE]\n";
    return 2;
  }
  json::Value document;
  if (args.empty()) {
    auto loaded = settings::load_settings_file();
    if (!loaded) {
      std::cerr << "tarvel-api: " << loaded.error().text() << "\n";
      return 1;
    }
    document = std::move(*loaded);
  } else {
    auto text = sys::read_whole_file(std::string(args.front()));
    if (!text) {
      std::cerr << "tarvel-api: cannot read " << args.front() << ": " << text.error().text() << "\n";
      return 1;
    }
    auto parsed = parse_or_report(*text, args.front());
    if (!parsed) return 1;
    document = std::move(*parsed);
  }
  auto stand_ins = std::make_shared<api::StandIns>(std::nullopt, std::nullopt);
  auto api = api::desktop_api_on_stand_ins(document, stand_ins);
  // The document is used a second time here, next to the api made from it, so the call before it
  // must not move it away.
  print_json(api::build_settings_view(*api, document));
  return 0;
}

int annotate_main(std::span<const std::string_view> args) {
  std::optional<std::string> route;
  // Without arguments the route stays empty, which is not the same as --route "" with its present
  // but empty name. A lone --route falls through to the usage text.
  if (args.size() == 2 && args[0] == "--route") {
    route = std::string(args[1]);
  } else if (!args.empty()) {
    std::cerr << "usage: tarvel-api annotate [--route NAME]\n";
    return 2;
  }
  auto text = sys::read_standard_input();
  if (!text) {
    std::cerr << "tarvel-api: cannot read standard input: " << text.error().text() << "\n";
    return 1;
  }
  auto rules = parse_or_report(*text, "standard input");
  if (!rules) return 1;
  if (!rules->is_array()) {
    std::cerr << "tarvel-api: standard input is not a JSON array\n";
    return 1;
  }
  // The annotation changes the array in place, which is why the same document is printed
  // afterwards.
  api::annotate_smart_routing_rules(rules->as_array(), route);
  print_json(*rules);
  return 0;
}

}  // namespace tarvel::tools
