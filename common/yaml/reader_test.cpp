/*
 * Tests yaml_load through its result alone: accepted texts are compared as JSON text, rejected
 * ones by error code and message. The tables cover scalar kinds, labels, merge keys, collection
 * tags and error layout. Separate tests probe both sides of the nesting, label depth and budget
 * limits, and one runs calls on several threads. Python with PyYAML supplies the expected
 * lower-casing of rejected scalars.
 */
#include "common/yaml/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/json/py_text.h"
#include "tests/helpers/python_lines.h"

namespace tarvel::yaml {
namespace {

// JSON text shows kinds (1 against 1.0) and member order, which Value equality ignores.
std::string json_text(const json::Value& v) {
  json::PyJsonOptions o;
  // Leaves characters such as "é" as they are, so the expected texts can be written plainly.
  o.ensure_ascii = false;
  return json::py_json_dumps(v, o);
}

// A failed load becomes a text starting with "error: ", which matches no expected JSON and shows
// the message in the test output.
std::string loaded(const std::string& text) {
  auto v = yaml_load(text);
  if (!v) return "error: " + v.error().message;
  return json_text(*v);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string yaml;
  std::string json;
};

// The texts reach null by two routes. Those with only comments, blank lines or a byte order mark
// hold no document at all, while "---" starts one whose content is an empty scalar that resolves
// to null.
TEST(YamlLoad, EmptyDocumentsAreNull) {
  for (const char* text : {"", "# only a comment\n", "---", "--- \n...\n", "\xEF\xBB\xBF", "\n\n  # x\n"}) {
    EXPECT_EQ(loaded(text), "null") << text;
  }
}

// Each row loads one text and compares the JSON written from it. Infinities and NaN are expected
// as null because that is how the JSON text shows them, so those rows do not tell the three values
// apart.
TEST(YamlLoad, Values) {
  // Colons make base-60 numbers: 1:30 is 90, and 190:20:30 is 190 * 3600 + 20 * 60 + 30 = 685230.
  // A leading 0 means octal, so 017 is 15, while 09 is no octal number and stays text. A float
  // needs a point and a signed exponent, so 1e5 and 1.0e5 are strings but 1.0e+5 is a number. An
  // integer one above the unsigned 64-bit range becomes a float.
  const Case cases[] = {
      {"a: 1\nb: [x, 'y', \"z\"]\nc: {d: null}\n", R"({"a": 1, "b": ["x", "y", "z"], "c": {"d": null}})"},
      {"\xEF\xBB\xBF" "a: é\n", R"({"a": "é"})"},
      {"- 0x1F\n- 0b101\n- 017\n- -0\n- 1_000\n- 1:30\n- 190:20:30\n- 09\n- 0o17\n",
       R"([31, 5, 15, 0, 1000, 90, 685230, "09", "0o17"])"},
      {"[18446744073709551615, 18446744073709551616, -9223372036854775808]",
       "[18446744073709551615, 1.8446744073709552e+19, -9223372036854775808]"},
      {"[1.5, 1., .5, 1.0e+5, 1_0.5, 1:30.5, 1e5, 1.0e5, .inf, -.INF, .NaN]",
       R"([1.5, 1.0, 0.5, 100000.0, 10.5, 90.5, "1e5", "1.0e5", null, null, null])"},
      {"[yes, No, ON, off, y, n, nULL, ~, null, Null, NULL, ]",
       R"([true, false, true, false, "y", "n", "nULL", null, null, null, null])"},
      {"a:\nb: ''\n", R"({"a": null, "b": ""})"},
      {"- 2001-12-14\n- 2001-12-14 21:59:43.10 -5\n", R"(["2001-12-14", "2001-12-14 21:59:43.10 -5"])"},
      {"[\"123\", 'true', !!str 123, !!float 1, !!int '7', !!null x, !!bool 'on', !!timestamp t]",
       R"(["123", "true", "123", 1.0, 7, null, true, "t"])"},
      {"! 12\n", "12"},
      {"!!binary aGVsbG8=", R"("aGVsbG8=")"},
      {"- |\n  line 1\n  line 2\n- >-\n  folded\n  text\n- \"a\\tb\\u00e9\"\n",
       R"(["line 1\nline 2\n", "folded text", "a\tbé"])"},
      // member names of non-string keys, and a repeated key keeping its first place
      {"{1: a, true: b, ~: c, 1.50: d, 1.0e+16: e, -5: f, 0x10: g}",
       R"({"1": "a", "true": "b", "null": "c", "1.5": "d", "1e+16": "e", "-5": "f", "16": "g"})"},
      {"a: 1\nb: 2\na: 3\n", R"({"a": 3, "b": 2})"},
      {"=: 1\n!!value v: 2\n", R"({"=": 1, "v": 2})"},
      // labels and aliases
      {"a: &x [1, {b: 2}]\nb: *x\nc: &x 3\nd: *x\n", R"({"a": [1, {"b": 2}], "b": [1, {"b": 2}], "c": 3, "d": 3})"},
      {"&k key: *k\n", R"({"key": "key"})"},
      // merge keys
      {"b: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n  z: 4\n",
       R"({"b": {"x": 1, "y": 2}, "m": {"x": 1, "y": 3, "z": 4}})"},
      {"- &a {x: 1}\n- &b {x: 2, y: 3}\n- <<: [*a, *b]\n", R"([{"x": 1}, {"x": 2, "y": 3}, {"x": 1, "y": 3}])"},
      {"- &a {p: 1}\n- {q: 0, <<: *a, p: 2, <<: {r: 3, q: 9}}\n", R"([{"p": 1}, {"p": 2, "r": 3, "q": 0}])"},
      {"- {<<: {}, a: 1}\n- {<<: [], a: 1}\n- {!!merge m: {a: 2}}\n- {'<<': 1}\n",
       R"([{"a": 1}, {"a": 1}, {"a": 2}, {"<<": 1}])"},
      // collection tags
      {"!!omap [{a: 1}, {b: 2, c: 3}, 4]", R"([["a", 1], ["b", 2], ["c", 3], 4])"},
      {"!!pairs [{a: 1}, {a: 2}]", R"([["a", 1], ["a", 2]])"},
      {"!!set {a, b}", R"({"a": null, "b": null})"},
      {"!!set {a: 1}", R"({"a": null})"},
      {"- !!seq [1]\n- !!map {a: 1}\n- ! [2]\n- ! {b: 3}\n- !<seq> [4]\n", R"([[1], {"a": 1}, [2], {"b": 3}, [4]])"},
      {"%TAG !e! tag:yaml.org,2002:\n---\n!e!int '5'\n", "5"},
  };
  // In the row with two merge keys the merged members are p 1, r 3, q 9. The own pairs q 0 and p 2
  // then replace values in place, which gives the order p, r, q.
  for (const Case& c : cases) EXPECT_EQ(loaded(c.yaml), c.json) << c.yaml;
}

struct ErrorCase {
  std::string yaml;
  std::string message;
};

TEST(YamlLoad, ARejectedScalarsTextIsLowerCasedAsPythonDoes) {
  // The texts use letters whose lower case is not a simple offset: "İ" becomes two code points, a
  // capital sigma at the end of a word differs from one inside it, and "ǅ" is a title-case letter.
  // The document starting with "v:" puts the scalar inside a mapping, which the script unwraps.
  const std::vector<std::string> documents = {"!!int ÀBC", "!!bool İSTANBUL", "!!float ΟΔΟΣ", "!!int ẞ1", "v: !!int ǅx",
                                              "!!bool ΣΑΣ Σ", "!!int ＡＢＣ"};
  // PyYAML reads the scalar; the problem is lower-cased by str.lower().
  auto answers = tarvel::testing::python_lines_of_hex(R"(import sys, yaml
for line in sys.stdin:
    node = yaml.compose(bytes.fromhex(line.strip()).decode())
    if isinstance(node, yaml.MappingNode):
        node = node.value[0][1]
    kind = node.tag.rsplit(":", 1)[1]
    print(("invalid value for %s: '%s'" % (kind, node.value)).lower().encode().hex())
)", documents);
  // Without an answer from Python the test fails here instead of passing unchecked.
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    auto v = yaml_load(documents[i]);
    ASSERT_FALSE(v.has_value()) << documents[i];
    const std::string& message = v.error().message;
    // Only the first line is compared, because the position and the snippet follow it and the
    // script prints just the problem. Both sides are in hexadecimal, so a mismatch shows the exact
    // bytes.
    EXPECT_EQ(tarvel::testing::hex_bytes(message.substr(0, message.find('\n'))), (*answers)[i]) << documents[i];
  }
}

// Compares complete messages, so spacing, line breaks and caret position are all fixed by these
// rows. A change to fail or append_mark shows up here.
TEST(YamlLoad, ErrorTexts) {
  // In the row with "ü: [x, *no]" the alias is the eighth character but the ninth byte, which
  // proves that columns count characters. The row "[1, 2]: x" has its context and problem at the
  // same place, so the position appears once; in the row with "? {b: 2}" they differ and both are
  // printed.
  const ErrorCase cases[] = {
      {"a\n---\nb",
       "expected a single document in the stream\n"
       "  in \"<unicode string>\", line 1, column 1:\n    a\n    ^\n"
       "but found another document\n"
       "  in \"<unicode string>\", line 2, column 1:\n    ---\n    ^"},
      {"a\n---\n",
       "expected a single document in the stream\n"
       "  in \"<unicode string>\", line 1, column 1:\n    a\n    ^\n"
       "but found another document\n"
       "  in \"<unicode string>\", line 2, column 1:\n    ---\n    ^"},
      {"*a", "found undefined alias 'a'\n  in \"<unicode string>\", line 1, column 1:\n    *a\n    ^"},
      {"&a [*a]", "found undefined alias 'a'\n  in \"<unicode string>\", line 1, column 5:\n    &a [*a]\n        ^"},
      // columns count characters, and lines lose their carriage returns
      {"é: 1\r\nü: [x, *no]\r\n",
       "found undefined alias 'no'\n  in \"<unicode string>\", line 2, column 8:\n    ü: [x, *no]\n           ^"},
      {"\xEF\xBB\xBF*a", "found undefined alias 'a'\n  in \"<unicode string>\", line 1, column 1:\n    *a\n    ^"},
      {"a: <<",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:merge'\n"
       "  in \"<unicode string>\", line 1, column 4:\n    a: <<\n       ^"},
      {"- =",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:value'\n"
       "  in \"<unicode string>\", line 1, column 3:\n    - =\n      ^"},
      {"<<", "could not determine a constructor for the tag 'tag:yaml.org,2002:merge'\n"
             "  in \"<unicode string>\", line 1, column 1:\n    <<\n    ^"},
      {"<<: 1",
       "while constructing a mapping\n  in \"<unicode string>\", line 1, column 1:\n    <<: 1\n    ^\n"
       "expected a mapping or list of mappings for merging, but found scalar\n"
       "  in \"<unicode string>\", line 1, column 5:\n    <<: 1\n        ^"},
      {"<<: [1]",
       "while constructing a mapping\n  in \"<unicode string>\", line 1, column 1:\n    <<: [1]\n    ^\n"
       "expected a mapping for merging, but found scalar\n"
       "  in \"<unicode string>\", line 1, column 5:\n    <<: [1]\n        ^"},
      {"x:\n  a: 1\n  <<: [{}, [b]]\n",
       "while constructing a mapping\n  in \"<unicode string>\", line 2, column 3:\n      a: 1\n      ^\n"
       "expected a mapping for merging, but found sequence\n"
       "  in \"<unicode string>\", line 3, column 7:\n      <<: [{}, [b]]\n          ^"},
      {"[1, 2]: x",
       "while constructing a mapping\nfound unhashable key\n"
       "  in \"<unicode string>\", line 1, column 1:\n    [1, 2]: x\n    ^"},
      {"a: 1\n? {b: 2}\n: x\n",
       "while constructing a mapping\n  in \"<unicode string>\", line 1, column 1:\n    a: 1\n    ^\n"
       "found unhashable key\n  in \"<unicode string>\", line 2, column 3:\n    ? {b: 2}\n      ^"},
      {"!!int 1.5", "invalid value for int: '1.5'\n  in \"<unicode string>\", line 1, column 1:\n    !!int 1.5\n    ^"},
      {"!!bool Maybe",
       "invalid value for bool: 'maybe'\n  in \"<unicode string>\", line 1, column 1:\n    !!bool Maybe\n    ^"},
      {"!!int ABC", "invalid value for int: 'abc'\n  in \"<unicode string>\", line 1, column 1:\n    !!int ABC\n    ^"},
      {"v: !!float x1",
       "invalid value for float: 'x1'\n  in \"<unicode string>\", line 1, column 4:\n    v: !!float x1\n       ^"},
      {"1234567890123456789012345678901234567890",
       "invalid value for int: '1234567890123456789012345678901234567890'\n"
       "  in \"<unicode string>\", line 1, column 1:\n    1234567890123456789012345678901234567890\n    ^"},
      {"!foo x",
       "could not determine a constructor for the tag '!foo'\n  in \"<unicode string>\", line 1, column 1:\n"
       "    !foo x\n    ^"},
      {"- !!str [1]",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:str'\n"
       "  in \"<unicode string>\", line 1, column 3:\n    - !!str [1]\n      ^"},
      {"!!set [a]",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:set'\n"
       "  in \"<unicode string>\", line 1, column 1:\n    !!set [a]\n    ^"},
      {"!!omap {a: 1}",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:omap'\n"
       "  in \"<unicode string>\", line 1, column 1:\n    !!omap {a: 1}\n    ^"},
      {"!<str> x",
       "could not determine a constructor for the tag 'str'\n"
       "  in \"<unicode string>\", line 1, column 1:\n    !<str> x\n    ^"},
      // the parser's own texts, laid out the same way
      {"a: b: c",
       "mapping values are not allowed in this context\n"
       "  in \"<unicode string>\", line 1, column 5:\n    a: b: c\n        ^"},
      {"a: [1, 2\nb: 3\n",
       "while parsing a flow sequence\n  in \"<unicode string>\", line 1, column 4:\n    a: [1, 2\n       ^\n"
       "did not find expected ',' or ']'\n  in \"<unicode string>\", line 2, column 2:\n    b: 3\n     ^"},
      // a mark past the last line has no snippet but keeps its colon
      {"a: [", "while parsing a flow node\ndid not find expected node content\n"
               "  in \"<unicode string>\", line 2, column 1:"},
      {"x: \"\x01\"", "control characters are not allowed\n  in \"<unicode string>\", line 1, column 5:\n"
                      "    x: \"\x01\"\n        ^"},
      {"ab\xFF", "invalid leading UTF-8 octet\n  in \"<unicode string>\", line 1, column 3:\n    ab\xFF\n      ^"},
      {"!x!y z",
       "while parsing a node\nfound undefined tag handle\n  in \"<unicode string>\", line 1, column 1:\n    !x!y z\n    ^"},
  };
  for (const ErrorCase& c : cases) {
    auto v = yaml_load(c.yaml);
    ASSERT_FALSE(v.has_value()) << c.yaml;
    // Syntax errors from the parser and construction errors from the loader share this code; the
    // expansion limits have the other one.
    EXPECT_EQ(v.error().code, YamlErrorCode::internal_error) << c.yaml;
    EXPECT_EQ(v.error().message, c.message) << c.yaml;
  }
}

// Covers both sides of the limit of 1,000 open collections. No anchors are used, so the lower
// limit for labelled values plays no part.
TEST(YamlLoad, NestingLimit) {
  // The innermost sequence is empty and nothing is separated by commas, so the JSON is exactly
  // 1,000 opening and 1,000 closing brackets.
  EXPECT_EQ(loaded(repeat("[", 1000) + repeat("]", 1000)).size(), 2000u);
  // 999 mappings and the inner sequence make 1,000 open collections, so the two kinds share one
  // count.
  EXPECT_EQ(loaded(repeat("{a: ", 999) + "[]" + repeat("}", 999)).substr(0, 6), "{\"a\": ");
  // The 1,001st bracket is the first one refused, so the error is at column 1001 and the caret
  // follows 1,000 spaces.
  std::string deep = repeat("[", 1001) + repeat("]", 1001);
  auto v = yaml_load(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, YamlErrorCode::internal_error);
  EXPECT_EQ(v.error().message, "maximum recursion depth exceeded\n  in \"<unicode string>\", line 1, column 1001:\n    " +
                                   deep + "\n    " + std::string(1000, ' ') + "^");
  // Block nesting counts the same way.
  std::string block;
  // Each line is indented one space more than the line before, so its dash opens a sequence inside
  // the previous item.
  for (int i = 0; i < 1001; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
  EXPECT_NE(loaded(block).find("error: maximum recursion depth exceeded"), std::string::npos);
}

// Three kinds of excess are refused: aliases that multiply, aliases of a long text, and anchored
// values that nest too deep. The last two checks accept the deepest values still allowed.
TEST(YamlLoad, ExpansionLimits) {
  struct Refusal {
    std::string yaml;
    std::string message;
  };
  std::string laughs = "a0: &a0 [lol]\n";
  // A level counts 1 + 10 times the level below: a0 is 2, a1 is 21, a2 is 211, up to 211,111 for
  // a5. Building and storing a0 to a5 takes about 469,000 units, so the eighth alias inside a6 no
  // longer fits and the remaining levels are never reached.
  for (int i = 1; i < 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  // Wide strings: each alias of a long text pays for its length.
  std::string wide = "- &s " + std::string(64 * 1024, 'x') + "\n" + repeat("- *s\n", 2000);
  // The long text counts 65,536 / 64 + 1 = 1,025 units, so 2,000 aliases would need 2,050,000. In
  // the depth rows the scalar inside 128 collections is at level 129, one over the limit; with
  // empty sequences it takes 129 brackets to get there.
  const Refusal refused[] = {
      {laughs, "YAML 展开后的内容过大。"},
      {wide, "YAML 展开后的内容过大。"},
      {"&a " + repeat("[", 128) + "x" + repeat("]", 128), "YAML 锚点展开后的嵌套过深。"},
      {"&a " + repeat("{k: ", 128) + "x" + repeat("}", 128), "YAML 锚点展开后的嵌套过深。"},
      {"- &a " + repeat("[", 129) + repeat("]", 129), "YAML 锚点展开后的嵌套过深。"},
  };
  for (const Refusal& r : refused) {
    auto v = yaml_load(r.yaml);
    ASSERT_FALSE(v.has_value()) << r.yaml.substr(0, 80);
    // The code differs from the one for plain nesting in NestingLimit, although both concern
    // depth.
    EXPECT_EQ(v.error().code, YamlErrorCode::action_refused);
    EXPECT_EQ(v.error().message, r.message);
  }
  // The scalar inside 127 sequences is at level 128, the last one allowed.
  EXPECT_EQ(loaded("&a " + repeat("[", 127) + "x" + repeat("]", 127)).substr(0, 130),
            repeat("[", 127) + "\"x\"");
  // An empty innermost sequence holds nothing at a deeper level, so 128 brackets still pass.
  EXPECT_EQ(loaded("&a " + repeat("[", 128) + repeat("]", 128)).substr(0, 4), "[[[[");
}

// Pins the cost of each kind of node to the exact unit, so a change to how take, label, alias or
// yaml_node_count charge shows up as a row that flips.
TEST(YamlLoad, BudgetAccounting) {
  // A labelled text of 64 * 99,999 bytes costs 100,000 units to build, 100,000 to store and
  // 100,000 for each alias. With the outer sequence and 17 aliases, 99,999 of the 2,000,000
  // units are left for the last item.
  const std::string prefix = "- &a " + std::string(64 * 99'999, 'a') + "\n" + repeat("- *a\n", 17);
  // Costs n + 1 units, one for the sequence and one for each scalar. `n` must be at least 1, since
  // n - 1 is unsigned.
  auto ones = [](std::size_t n) { return "- [" + repeat("1, ", n - 1) + "1]\n"; };
  struct Tail {
    std::string yaml;
    bool fits;
  };
  // Most rows come in pairs that need 99,999 and 100,000 units, the last amount that fits and the
  // first that does not. One more alias needs 100,000 and is refused. In the omap rows a mapping
  // takes 7 units, so 1 + 14,285 * 7 + 3 = 99,999, and a fourth scalar goes over.
  const Tail tails[] = {
      {"", true},
      {"- *a\n", false},
      {"- " + std::string(64 * 99'998, 'b') + "\n", true},       // 1 + 99,998
      {"- " + std::string(64 * 99'998 + 63, 'b') + "\n", true},  // rounded down
      {"- " + std::string(64 * 99'999, 'b') + "\n", false},
      {ones(99'998), true},  // the sequence and its scalars, one unit each
      {ones(99'999), false},
      // The sequence, 14,285 mappings of 5 nodes plus 2 for their members, and 3 scalars.
      {"- !!omap [" + repeat("{a: 1, b: 2}, ", 14'285) + "1, 1, 1]\n", true},
      {"- !!omap [" + repeat("{a: 1, b: 2}, ", 14'285) + "1, 1, 1, 1]\n", false},
  };
  for (const Tail& t : tails) {
    // The prefix is loaded again for each row, so each starts with a full budget.
    auto v = yaml_load(prefix + t.yaml);
    EXPECT_EQ(v.has_value(), t.fits) << t.yaml.substr(0, 40) << " " << t.yaml.size();
    if (!v) {
      EXPECT_EQ(v.error().code, YamlErrorCode::action_refused);
      EXPECT_EQ(v.error().message, "YAML 展开后的内容过大。");
    }
  }
}

// The threads use the same anchor name with different numbers, so labels shared between calls
// could put another thread's number into "b".
TEST(YamlLoad, ConcurrentCallsKeepTheirOwnLabels) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements never move while the threads write, and each
  // thread writes only its own one.
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      std::string text = "a: &x " + std::to_string(i) + "\nb: *x\n";
      // The repetition makes overlapping calls likely. Only the last result is kept for checking.
      for (int k = 0; k < 200; ++k) results[i] = loaded(text);
    });
  }
  // The results are read only after the joins, when no thread can still be writing them.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], "{\"a\": " + std::to_string(i) + ", \"b\": " + std::to_string(i) + "}");
  }
}

}  // namespace
}  // namespace tarvel::yaml
