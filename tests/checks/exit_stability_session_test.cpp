// Exit sampling through tarvel-checks session for real: the staged probe and stand-in core,
// microsocks nodes whose outgoing connections leave from their own 127.0.0.N, and two
// loopback HTTPS IP-echo services that answer each node with the address its source maps to.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_https_echo.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so pass only text known to be valid JSON; the
// callers in this file pass literals.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }
std::string line(const json::Object& command) { return json::compact_json(json::Value(command), {}); }
std::string dump(const json::Value& value) { return json::compact_json(value, {}); }

// The public address the echo services give the node leaving from 127.0.0.N.
std::string exit_of(int n) { return fmt::format("8.8.{}.{}", n, n); }

class ExitStabilitySession : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so the tests may rely on both
  // services being up and on the endpoint file being in place.
  void SetUp() override {
    ASSERT_TRUE(first_.ok());
    ASSERT_TRUE(second_.ok());
    // PEM certificates may simply follow one another in a file. The two services' certificates are
    // joined because the endpoint file names a single tls_ca_file, and with only one of them the
    // other service could not be verified.
    std::ifstream a(first_.certificate_file()), b(second_.certificate_file());
    std::string roots((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    roots.append((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before any session can read it. The endpoint file below is written the same way.
    std::ofstream(dir_.path() + "/roots.pem") << roots;
    // Callers the table does not know get a private address, which no check believes.
    first_.set_answer(200, "10.0.0.1");
    second_.set_answer(200, "10.0.0.2");
    std::ofstream(endpoints_) << json::compact_json(
        json::Object{{"ip_echo_hosts", json::Array{first_.host(), second_.host()}},
                     // The desktop's own lookups dial one HTTPS port; both names reach the first service.
                     {"check_hosts", json::Object{{"echo_v4_a", "127.0.0.1"}, {"echo_v4_b", "localhost"}}},
                     {"https_port", first_.port()},
                     {"tls_ca_file", dir_.path() + "/roots.pem"}},
        {});
  }

  // `count` microsocks nodes leaving from 127.0.0.2, .3, ...; the echo services know them all.
  json::Object socks_nodes(int count) {
    json::Object nodes;
    std::map<std::string, std::string> answers;
    for (int i = 0; i < count; ++i) {
      int n = i + 2;
      auto server = start_microsocks_bound(fmt::format("127.0.0.{}", n));
      EXPECT_TRUE(server) << server.error();
      // A fatal ASSERT cannot be used in a function that returns a value. A node that fails to
      // start is reported and then left out of both the nodes and the answer table, so the result
      // can hold fewer than `count` entries.
      if (!server) continue;
      nodes.set(fmt::format("节点{}", n), json::Object{{"type", "socks5"}, {"server", "127.0.0.1"}, {"port", server->port}});
      answers.emplace(fmt::format("127.0.0.{}", n), exit_of(n));
      // The fixture keeps the server objects until the test ends. The port must be read before
      // this move.
      servers_.push_back(std::move(*server));
    }
    // Both services get the same table, so a node is told the same exit whichever of them is
    // asked.
    first_.set_answers_by_source(answers);
    second_.set_answers_by_source(answers);
    return nodes;
  }

  struct Session {
    std::vector<json::Value> answers;
    std::string output;
  };

  // Runs one tool process for the whole batch: the commands go in on its standard input, one per
  // line, and the answers are matched to them by position. `extra` is appended after the "session"
  // argument.
  Session session(const std::vector<std::string>& commands, const std::vector<std::string>& extra = {}) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    // `env` sets the two variables for the child only; the environment of the test process stays
    // as it was.
    std::vector<std::string> argv{"env", "TARVEL_TEST_ENDPOINTS=" + endpoints_, "TARVEL_HOME=" + home_.path(),
                                  std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks", "session"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult run = run_command(argv, input, std::chrono::seconds(150));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    Session out{{}, run.output};
    std::istringstream lines(run.output);
    for (std::string text; std::getline(lines, text);) {
      // The output also carries event lines such as "exception check.stability exit_changed". Only
      // lines beginning with the "ok" member count as answers; the rest stay in `output`, where
      // the tests search for them.
      if (!text.starts_with("{\"ok\"")) continue;
      if (auto value = json::parse_json_text(text)) out.answers.push_back(*value);
    }
    EXPECT_EQ(out.answers.size(), commands.size()) << run.output;
    // A wrong number of answers has already been reported above. Padding with default values keeps
    // an index like answers[0] within bounds, so the test fails instead of crashing.
    out.answers.resize(commands.size());
    return out;
  }

  // A tree whose probe runs the given script in front of the staged probe, and whose core is
  // the stand-in.
  std::string tree_with_probe(const std::string& script) {
    // REAL is set ahead of the script, so the script can start the staged probe as "$REAL".
    // copy_file throws when its target exists, so this may be called once per test.
    fs::create_directories(fs::path(tree_.path()) / "bin");
    fs::create_directories(fs::path(tree_.path()) / "core");
    fs::path probe = fs::path(tree_.path()) / "bin" / "tarvel-probe-linux-amd64";
    std::ofstream(probe) << "#!/bin/sh\nREAL='" << (fs::path(TARVEL_STAGE_DIR) / "bin" / "tarvel-probe-linux-amd64").string()
                         << "'\n" << script << "\n";
    // A file created through a stream has no execute permission, and the probe has to be started
    // as a program.
    fs::permissions(probe, fs::perms::owner_all);
    fs::copy_file(core_program(), fs::path(tree_.path()) / "core" / "mihomo");
    fs::permissions(fs::path(tree_.path()) / "core" / "mihomo", fs::perms::owner_all);
    return tree_.path();
  }

  LoopbackHttpsEcho first_;
  LoopbackHttpsEcho second_;
  std::vector<ProxyServer> servers_;
  TempDir home_;
  TempDir dir_;
  TempDir tree_;
  // Built from dir_, so dir_ must stay declared above it: members are initialised in order of
  // declaration.
  std::string endpoints_ = dir_.path() + "/endpoints.json";
};

// Returns a reference into `answer`, or to a shared null when there is no value, so the answer
// must outlive the result. A missing "ok" is reported as a failed comparison, not dereferenced.
const json::Value& value_of(const json::Value& answer) {
  static const json::Value null;
  EXPECT_EQ(answer.get("ok") == nullptr ? json::Value() : *answer.get("ok"), json::Value(true)) << dump(answer);
  const json::Value* value = answer.get("value");
  return value == nullptr ? null : *value;
}

// DIRECT comes first with a null exit, since no public address belongs to it. For the others the
// number is cut from the name by bytes: "节点3" without its prefix is "3", which gives 8.8.3.3.
json::Value expected_samples(const json::Object& nodes) {
  json::Array samples{json::Array{"直连", nullptr}};
  for (const json::Member& node : nodes) {
    if (node.key == "直连") continue;
    samples.emplace_back(json::Array{node.key, exit_of(std::stoi(node.key.substr(std::string("节点").size())))});
  }
  return samples;
}

// The samples in the order the round reported them, DIRECT first, then by name.
json::Value sorted_after_first(json::Value samples) {
  json::Array& list = samples.as_array();
  if (list.size() > 1) {
    std::sort(list.begin() + 1, list.end(),
              [](const json::Value& a, const json::Value& b) { return a.as_array()[0].as_string() < b.as_array()[0].as_string(); });
  }
  return samples;
}

TEST_F(ExitStabilitySession, OneExitsCommandGivesEveryNodeItsExit) {
  json::Object nodes = socks_nodes(5);
  nodes.set("直连", json::Object{{"type", "DIRECT"}});
  auto s = session({line(json::Object{{"op", "run_exit_stability_round"}, {"nodes", nodes}})});
  const json::Value& v = value_of(s.answers[0]);
  EXPECT_EQ(*v.get("result"), json::Value(true)) << s.output;
  // One exits command covers the whole round of five nodes and DIRECT; a command per node would
  // show up here as further entries.
  EXPECT_EQ(*v.get("sent"), parsed(R"(["exits"])"));
  EXPECT_TRUE(v.get("probe_pid")->is_u64());
  EXPECT_EQ(sorted_after_first(*v.get("samples")), expected_samples(nodes)) << s.output;
}

// The script's loop has already consumed the first line of a listen session, so it prints that
// line again ahead of `cat`; otherwise the staged probe would miss its first command. The pattern
// for the refused command depends on the space after the colon.
TEST_F(ExitStabilitySession, AProbeThatFailsItsExitsLeavesEachNodeToItsOwnListenerCore) {
  // Refuses the exits command; a listen session is handed to the staged probe.
  std::string tree = tree_with_probe(R"(while read -r l; do
  case "$l" in
    *'"op": "exits"'*) echo '{"kind":"error","detail":"探针不支持出口检测"}' ;;
    *) { printf '%s\n' "$l"; cat; } | "$REAL"; exit ;;
  esac
done)");
  json::Object nodes = socks_nodes(5);
  nodes.set("直连", json::Object{{"type", "DIRECT"}});
  auto s = session({line(json::Object{{"op", "run_exit_stability_round"}, {"nodes", nodes}})}, {"--app-dir", tree});
  const json::Value& v = value_of(s.answers[0]);
  EXPECT_EQ(*v.get("result"), json::Value(true)) << s.output;
  // The refused command is the only one listed; the listener sessions that then produce the
  // samples do not appear in `sent`. The null process id below sets this round apart from the one
  // where the probe answered.
  EXPECT_EQ(*v.get("sent"), parsed(R"(["exits"])"));
  EXPECT_TRUE(v.get("probe_pid")->is_null());
  EXPECT_EQ(sorted_after_first(*v.get("samples")), expected_samples(nodes)) << s.output;
  EXPECT_NE(s.output.find("探针不支持出口检测"), std::string::npos) << s.output;
}

TEST_F(ExitStabilitySession, AJobOfThreeRoundsFindsStableAndChangedExits) {
  json::Object nodes = socks_nodes(3);
  ASSERT_EQ(nodes.size(), 3u);
  auto s = session({line(json::Object{{"op", "run_exit_stability"}, {"nodes", nodes}, {"source", ""}, {"pause_seconds", 1}})});
  const json::Value& first = value_of(s.answers[0]);
  const json::Value& document = *first.get("document");
  EXPECT_EQ(*document.get("round"), json::Value(3)) << s.output;
  // Counts samples, not nodes: 3 nodes in 3 rounds make 9.
  EXPECT_EQ(*document.get("done"), json::Value(9));
  EXPECT_EQ(*document.get("cancelled"), json::Value(false));
  EXPECT_EQ(*document.get("active"), json::Value(false));
  for (const json::Member& node : nodes) {
    const json::Value& record = *document.get("results")->get(node.key);
    EXPECT_EQ(*record.get("status"), json::Value("stable")) << node.key << " " << s.output;
    EXPECT_EQ(*record.get("successes"), json::Value(3)) << node.key;
    // Three successes but one address: equal samples are kept once.
    EXPECT_EQ(record.get("ips")->as_array().size(), 1u) << node.key;
  }
  // The stored pair is the command's source, empty here, followed by the same results the document
  // shows.
  EXPECT_EQ(*first.get("stored"), json::Value(json::Array{"", *document.get("results")}));
  EXPECT_EQ(s.output.find("exception check.stability exit_changed"), std::string::npos);

  // The same nodes, one of which stored another exit at its last check.
  json::Object remembered = nodes;
  remembered[0].value.as_object().set("_tarvel", json::Object{{"sampled_exit_ip", "9.9.9.9"}});
  auto again = session(
      {line(json::Object{{"op", "run_exit_stability"}, {"nodes", remembered}, {"source", "s1"}, {"pause_seconds", 1}})});
  const json::Value& results = *value_of(again.answers[0]).get("document")->get("results");
  EXPECT_EQ(*results.get(remembered[0].key)->get("status"), json::Value("changed"));
  EXPECT_EQ(*results.get(remembered[1].key)->get("status"), json::Value("stable"));
  // The line feed in the search text makes sure the event line ends there. The negative check
  // above omits it, so a longer line with the same beginning would fail that check too.
  EXPECT_NE(again.output.find("exception check.stability exit_changed\n"), std::string::npos) << again.output;
}

}  // namespace
}  // namespace tarvel::testing
