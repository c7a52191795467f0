/*
 * Random node maps from seeded generators go through the C++ functions and, as JSON lines, through
 * a short Python script, and the two lists of results must agree line by line. Python thus sets
 * the expected key hashes and error texts, so no expected hash is stored here. Both lists grow in
 * the same loop turn, which keeps entry i of one matched to line i of the other.
 */
#include "desktop/checks/latency_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/json/py_text.h"
#include "tests/helpers/python_lines.h"

namespace tarvel::checks {
namespace {

// Node maps with names and values Python escapes and sorts differently from their order here.
json::Object generated_nodes(std::mt19937& random) {
  // The rocket lies outside the 16-bit range, so its ASCII escape is a surrogate pair; the quote
  // and the backslash need escapes of their own.
  static const char* const names[] = {"东京", "b", "a", "C", "Zürich 🚀", "node-1", "\"q\"", "a\\b", "ß"};
  static const char* const keys[] = {"type", "server", "port", "password", "udp", "плагин", "_tarvel", "dialer-proxy"};
  json::Object nodes;
  for (const char* name : names) {
    if (random() % 3 == 0) continue;
    json::Object node;
    for (const char* key : keys) {
      // Draws 4 and 5 set nothing, so about a third of the keys are missing from a node.
      switch (random() % 6) {
        case 0: node.set(key, json::Value::u64(random() % 70000)); break;
        case 1: node.set(key, std::string(names[random() % std::size(names)])); break;
        case 2: node.set(key, random() % 2 == 0); break;
        // The keys stand unsorted one level down, so sorting only the outer object would change
        // the hash.
        case 3: node.set(key, json::Object{{"z", 1.5}, {"a", nullptr}, {"é", json::Array{-3, "x"}}}); break;
        default: break;
      }
    }
    nodes.set(name, std::move(node));
  }
  return nodes;
}

TEST(LaunchedKey, IsTheSha256OfPythonsSortedAsciiText) {
  std::mt19937 random(7);
  const char* const interfaces[] = {"", "eth0", "以太网 2"};
  std::vector<std::string> keys;
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) {
    auto built = build_probe_proxies(generated_nodes(random));
    ASSERT_TRUE(built);
    json::Value config = json::Object{{"proxies", built->first}};
    std::string interface_name = interfaces[i % 3];
    keys.push_back(launched_key_of(config, interface_name));
    // Python parses this line again before hashing, so only its values matter, not its spacing or
    // escapes.
    lines.push_back(json::py_json_dumps(json::Array{config, interface_name}, {}));
  }
  auto expected = tarvel::testing::python_lines(
      "import hashlib, json, sys\n"
      "for line in sys.stdin:\n"
      "    text = json.dumps(json.loads(line), ensure_ascii=True, sort_keys=True)\n"
      "    print(hashlib.sha256(text.encode()).hexdigest())\n",
      lines);
  ASSERT_TRUE(expected);
  EXPECT_EQ(keys, *expected);
}

TEST(ProbeErrorText, ADetailThatIsNoTextIsPythonsAsciiJson) {
  std::mt19937 random(11);
  std::vector<std::string> lines;
  std::vector<std::string> got;
  for (int i = 0; i < 40; ++i) {
    json::Object nodes = generated_nodes(random);
    json::Value detail = i % 2 == 0 ? json::Value(nodes) : json::Value(json::Array{json::Value(nodes), "東京", 3});
    lines.push_back(json::py_json_dumps(detail, {}));
    AppError error = probe_error_text(json::Object{{"kind", "error"}, {"detail", detail}});
    EXPECT_EQ(error.code, settings::ErrorCode::action_refused);
    got.push_back(error.message);
  }
  // Without sort_keys Python keeps the key order it reads, so the detail text must not be sorted,
  // unlike the hashed text.
  auto expected = tarvel::testing::python_lines(
      "import json, sys\n"
      "for line in sys.stdin:\n"
      "    print(json.dumps(json.loads(line)))\n",
      lines);
  ASSERT_TRUE(expected);
  EXPECT_EQ(got, *expected);
  // A text stands as it is; no detail is the probe's own fault.
  EXPECT_EQ(probe_error_text(json::Object{{"detail", "东京 refused"}}).message, "东京 refused");
  // A null detail counts as none.
  EXPECT_EQ(probe_error_text(json::Object{{"detail", nullptr}}).code, settings::ErrorCode::internal_error);
}

}  // namespace
}  // namespace tarvel::checks
