// tarvel-settings: test access to the settings model from other languages.
//   roundtrip    a settings JSON text on stdin, read into the typed record and written
//                back as settings.json text
//   parse-port   one JSON value per line; prints the port or "error: <message>"
//   combos       one {"settings": ..., "route": ...} per line; prints the route's
//                candidate chains as a JSON line (null when no position is pooled)
//   load         prints the document loaded from settings.json in the data folder
//                (TARVEL_HOME), or the error text on stderr with exit status 1
//   save         saves the settings document on stdin to the data folder, with a backup
//   builtin-nodes  a settings document on stdin, repaired; prints
//                {"changed": ..., "document": ...} as one line
//   startup [--answers yes,no,...] [--app-dir DIR]
//                the start-up load against the data folder; prints each message box as
//                {"box": "question"|"warning", "text": ..., "answer": ...} and then
//                {"document": ...} (null when the start gets none). Questions take the
//                answers in order, No once they are used up; --app-dir stands for the
//                executable's folder, where the legacy data folder is looked for
//   seal         a payload text on stdin; prints the transfer file text sealed with the
//                passphrase in TARVEL_TRANSFER_PASSPHRASE
//   open         a transfer file on stdin; prints its payload text, or the error text on
//                stderr with exit status 1. Both print their text exactly, no line feed after
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <iostream>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/catalog_rules_migration.h"
#include "desktop/settings/builtin_nodes.h"
#include "desktop/settings/message_box.h"
#include "desktop/settings/parse_port.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/settings_document.h"
#include "desktop/settings/settings_store.h"
#include "desktop/settings/startup_load.h"
#include "desktop/settings/transfer_file.h"

namespace {

int usage() {
  std::fputs("usage: tarvel-settings roundtrip|parse-port|combos|load|save|builtin-nodes|seal|open < input\n"
             "       tarvel-settings startup [--answers yes,no,...] [--app-dir DIR]\n", stderr);
  return 2;
}

void put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

int fail(const std::string& message) {
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

// Standard input whole; a read error ends the run with its text.
std::string read_stdin() {
  auto input = tarvel::sys::read_standard_input();
  if (!input) std::exit(fail("tarvel-settings: standard input: " + input.error().text()));
  return std::move(*input);
}

tarvel::json::PyJsonOptions file_options() {
  tarvel::json::PyJsonOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  return options;
}

int load() {
  auto doc = tarvel::settings::load_settings_file();
  if (!doc) return fail(doc.error().text());
  put(tarvel::json::py_json_dumps(*doc, file_options()));
  return 0;
}

int save() {
  auto doc = tarvel::json::parse_json_text(read_stdin());
  if (!doc) return fail(doc.error().message());
  auto saved = tarvel::settings::save_settings(*doc, true);
  if (!saved) return fail(saved.error().text());
  return 0;
}

int builtin_nodes() {
  auto doc = tarvel::json::parse_json_text(read_stdin());
  if (!doc) return fail(doc.error().message());
  bool changed = tarvel::settings::update_builtin_nodes(*doc);
  tarvel::json::Object out{{"changed", tarvel::json::Value(changed)}, {"document", std::move(*doc)}};
  put(tarvel::json::py_json_dumps(tarvel::json::Value(std::move(out)), {}) + "\n");
  return 0;
}

// The passphrase as its bytes; an unset variable is a usage fault, an empty one a passphrase.
std::optional<std::string> transfer_passphrase() {
  const char* value = std::getenv("TARVEL_TRANSFER_PASSPHRASE");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

template <class F>
int transfer(F f) {
  auto passphrase = transfer_passphrase();
  if (!passphrase) {
    std::fputs("tarvel-settings: TARVEL_TRANSFER_PASSPHRASE is not set\n", stderr);
    return 2;
  }
  auto text = f(read_stdin(), *passphrase);
  if (!text) {
    std::fwrite(text.error().message.data(), 1, text.error().message.size(), stderr);
    return 1;
  }
  put(*text);
  return 0;
}

int roundtrip() {
  std::string input = read_stdin();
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
  return port ? std::to_string(*port) : "error: " + port.error().message;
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

class ScriptedBoxes final : public tarvel::settings::MessageBoxes {
 public:
  explicit ScriptedBoxes(std::deque<bool> answers) : answers_(std::move(answers)) {}
  bool show_message_box(std::string_view text, bool question) override {
    bool answer = false;
    if (question && !answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    tarvel::json::Object line{{"box", tarvel::json::Value(question ? "question" : "warning")},
                              {"text", tarvel::json::Value(text)},
                              {"answer", tarvel::json::Value(answer)}};
    put(tarvel::json::py_json_dumps(tarvel::json::Value(std::move(line)), {}) + "\n");
    return answer;
  }

 private:
  std::deque<bool> answers_;
};

int startup(int argc, char** argv) {
  std::deque<bool> answers;
  std::optional<tarvel::settings::ScopedAppDirOverride> app_dir;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--answers") {
      while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view word = value.substr(0, comma);
        if (word != "yes" && word != "no") return usage();
        answers.push_back(word == "yes");
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      }
    } else if (arg == "--app-dir") {
      app_dir.emplace(std::string(value));
    } else {
      return usage();
    }
  }
  ScriptedBoxes boxes(std::move(answers));
  auto doc = tarvel::settings::load_settings_at_startup(boxes);
  tarvel::json::Object line{{"document", doc ? std::move(*doc) : tarvel::json::Value()}};
  put(tarvel::json::py_json_dumps(tarvel::json::Value(std::move(line)), {}) + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::settings::catalog::install_smart_routing_rules_migration();
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  if (command == "startup") {
    int rc = startup(argc, argv);
    return std::fflush(stdout) == 0 ? rc : 1;
  }
  if (argc != 2) return usage();
  int rc = 0;
  if (command == "roundtrip") {
    rc = roundtrip();
  } else if (command == "parse-port") {
    rc = per_line(port_line);
  } else if (command == "combos") {
    rc = per_line(combos_line);
  } else if (command == "load") {
    rc = load();
  } else if (command == "save") {
    rc = save();
  } else if (command == "builtin-nodes") {
    rc = builtin_nodes();
  } else if (command == "seal") {
    rc = transfer([](const std::string& in, const std::string& pw) { return tarvel::settings::seal_transfer_file(in, pw); });
  } else if (command == "open") {
    rc = transfer([](const std::string& in, const std::string& pw) { return tarvel::settings::open_transfer_file(in, pw); });
  } else {
    return usage();
  }
  return std::fflush(stdout) == 0 ? rc : 1;
}
