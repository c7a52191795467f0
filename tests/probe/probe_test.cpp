// The staged probe with exact lines piped into it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "coreconfig/settings.h"
#include "tests/helpers/child_process.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the staged probe once per input, with the whole input given up front, and compares exit
// code and output. The first test pins the answers byte for byte, the second the limit on line
// length, the third a built config, held against the output of a separate dump tool. Refusals show
// up as `error` lines in the output; the exit code stays 0, even after a fatal one.
const std::string kProbe = std::string(TARVEL_STAGE_DIR) + "/bin/tarvel-probe-linux-amd64";
const std::string kDump = std::string(TARVEL_TOOLS_DIR) + "/coreconfig-dump";

RunResult probe(const std::string& input) { return run_command({kProbe}, input, 60s); }

// Some inputs fix more than their label says. `OP` is read as `op` but `INIT` is unknown, so
// member names ignore case and command names do not. The escaped id has no newline after it, so a
// last line without one is still answered. The `test cores` case sends the same `test` before and
// after a failed `init`, and both get the not-ready answer.
TEST(ProbeProgram, AnswersEveryLineExactly) {
  struct Case {
    const char* what;
    std::string input;
    std::string output;
  } cases[] = {
      {"empty line", "\n", "{\"kind\":\"error\",\"id\":\"\",\"detail\":\"请求格式错误\"}\n"},
      {"names not a list", "{\"op\":\"test\",\"id\":\"a1\",\"names\":\"x\"}\n",
       "{\"kind\":\"error\",\"id\":\"a1\",\"detail\":\"请求格式错误\"}\n"},
      {"id not a string", "{\"id\":7}\n", "{\"kind\":\"error\",\"id\":\"\",\"detail\":\"请求格式错误\"}\n"},
      {"member names in capitals, CR LF", "{\"OP\":\"INIT\",\"ID\":\"z\"}\r\n",
       "{\"kind\":\"error\",\"id\":\"z\",\"detail\":\"未知测速命令\"}\n"},
      {"escaped id", "{\"op\":\"what\",\"id\":\"<&>\"}",
       "{\"kind\":\"error\",\"id\":\"\\u003c\\u0026\\u003e\",\"detail\":\"未知测速命令\"}\n"},
      {"rule to a route",
       "{\"op\":\"check_rules\",\"id\":\"c\",\"settings\":{\"rules\":[{\"kind\":\"DOMAIN\",\"value\":\"a.com\",\"target\":\"R1\"}]}}\n",
       "{\"kind\":\"error\",\"id\":\"c\",\"detail\":\"分流规则引用的链路不存在：R1\"}\n"},
      {"direct and reject only",
       "{\"op\":\"check_rules\",\"id\":\"c\",\"settings\":{\"default\":\"\",\"rules\":[{\"kind\":\"DOMAIN\",\"value\":\"a.com\","
       "\"target\":\"DIRECT\"},{\"kind\":\"DOMAIN-SUFFIX\",\"value\":\"b.com\",\"target\":\"REJECT\"}]}}\n",
       "{\"kind\":\"ok\",\"id\":\"c\"}\n"},
      {"settings not an object", "{\"op\":\"build\",\"id\":\"b\",\"settings\":[1]}\n",
       "{\"kind\":\"error\",\"id\":\"b\",\"detail\":\"链路设置格式无效。\"}\n"},
      {"node without resolvers", "{\"op\":\"node_dns\",\"id\":\"n\",\"settings\":{\"server\":\"a.com\",\"port\":1}}\n",
       "{\"kind\":\"config\",\"id\":\"n\",\"config\":{}}\n"},
      {"test cores", "{\"op\":\"test\",\"id\":\"t\"}\n{\"op\":\"init\",\"id\":\"i\"}\n{\"op\":\"test\",\"id\":\"t\"}\n",
       "{\"kind\":\"error\",\"id\":\"t\",\"detail\":\"测速内核尚未就绪\"}\n"
       "{\"kind\":\"error\",\"id\":\"i\",\"detail\":\"测速内核启动失败，请检查节点配置与内核文件\"}\n"
       "{\"kind\":\"error\",\"id\":\"t\",\"detail\":\"测速内核尚未就绪\"}\n"},
      {"quit ends the reading", "{\"op\":\"quit\"}\n{\"op\":\"what\",\"id\":\"late\"}\n", ""},
      {"no input", "", ""},
  };
  for (const Case& c : cases) {
    RunResult r = probe(c.input);
    // EXPECT lets the table run on past a failing case, and the label tells which one it was.
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.output, c.output) << c.what;
  }
}

// Builds a request of exactly `size` bytes, newline not counted. For id `big` the head is 31 bytes
// and the tail 2, so 31 MiB takes 32505823 letters of padding. `size` must be at least the head
// plus 2, or the unsigned subtraction wraps round.
std::string longLine(const std::string& id, std::size_t size) {
  std::string head = "{\"op\":\"what\",\"id\":\"" + id + "\",\"pad\":\"";
  std::string line = head + std::string(size - head.size() - 2, 'x') + "\"}";
  return line;
}

TEST(ProbeProgram, ReadsLinesUpTo32MiB) {
  constexpr std::size_t MiB = 1 << 20;
  // One MiB under the limit: the long line is answered, and so is the short one after it.
  RunResult read = probe(longLine("big", 31 * MiB) + "\n{\"op\":\"what\",\"id\":\"next\"}\n");
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.output,
            "{\"kind\":\"error\",\"id\":\"big\",\"detail\":\"未知测速命令\"}\n"
            "{\"kind\":\"error\",\"id\":\"next\",\"detail\":\"未知测速命令\"}\n");

  // One MiB over: the error has an empty id and the `fatal` mark, and `never` gets no answer
  // because reading stops there. The line before it is answered as usual.
  RunResult fatal = probe("{\"op\":\"what\",\"id\":\"first\"}\n" + longLine("huge", 33 * MiB) +
                          "\n{\"op\":\"what\",\"id\":\"never\"}\n");
  EXPECT_EQ(fatal.exit_code, 0);
  EXPECT_EQ(fatal.output,
            "{\"kind\":\"error\",\"id\":\"first\",\"detail\":\"未知测速命令\"}\n"
            "{\"kind\":\"error\",\"id\":\"\",\"detail\":\"读取请求失败，请检查输入长度和连接\",\"fatal\":true}\n");
}

// A file that cannot be opened gives an empty string, not an error.
std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProbeProgram, BuildsWhatTheDumpToolShows) {
  std::string settings = fileText(TARVEL_PROBE_SETTINGS);
  auto parsed = json::parse_json_text(settings);
  ASSERT_TRUE(parsed);
  // A request ends at its newline, so the settings are written again in compact form to fit on one
  // line, however the file lays them out.
  std::string line = "{\"op\":\"build\",\"id\":\"b\",\"device\":\"TarvelTun\",\"settings\":" +
                     json::compact_json(*parsed, {}) + "}\n";
  RunResult r = probe(line);
  ASSERT_EQ(r.exit_code, 0);
  auto answer = json::parse_json_text(r.output);
  ASSERT_TRUE(answer) << r.output;
  ASSERT_EQ(*answer->get("kind"), json::Value("config")) << r.output;
  // The first newline is also the last byte, so the probe gave one line and nothing after it.
  ASSERT_EQ(r.output.find('\n'), r.output.size() - 1);

  // The tool gets the settings text as the file has it, and the same device name as the request,
  // so that both build from equal input.
  RunResult dump = run_command({kDump, "--device", "TarvelTun"}, settings, 60s);
  ASSERT_EQ(dump.exit_code, 0) << dump.output;
  auto expected = json::parse_json_text(dump.output);
  ASSERT_TRUE(expected) << dump.output;
  // The probe writes numbers shortest and sorts keys; compare values, with every number a double.
  EXPECT_EQ(coreconfig::untyped(*answer->get("config")), coreconfig::untyped(*expected));
}

}  // namespace
}  // namespace tarvel::testing
