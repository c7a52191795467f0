// Parse and indented write of a generated settings-like document (~5 MB), beside CPython's
// json.loads / json.dumps(indent=2, ensure_ascii=False) on the same bytes in the same run;
// then the whole tarvel-json process on a ~3 MB document beside its in-process parse and dump.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/process.h"

using namespace tarvel::json;

namespace {

// The fixed seed gives the same random sequence on each run, so the document's size hardly matters
// to comparisons between runs; the callers choose it through the node count. Nested objects,
// arrays, booleans, fractions and multi-byte text keep the parser and the writer off a single fast
// path.
Value make_document(std::size_t nodes) {
  std::mt19937_64 rng(7);
  Object node_map;
  Array routes;
  const char* types[] = {"ss", "vmess", "trojan", "vless", "hysteria2", "socks5"};
  for (std::size_t i = 0; i < nodes; ++i) {
    // The index makes each name unique, which matters because the name is also the node's key in
    // the map.
    std::string name = fmt::format("香港 HK-{:04} 专线 {}", i, rng() % 1000);
    Object n;
    n.push_back("name", Value(name));
    n.push_back("type", Value(types[rng() % 6]));
    n.push_back("server", Value(fmt::format("node{}.example-provider.net", rng() % 100000)));
    n.push_back("port", Value(static_cast<unsigned>(1000 + rng() % 60000)));
    n.push_back("password", Value(fmt::format("{:016x}{:016x}", rng(), rng())));
    n.push_back("cipher", Value("aes-256-gcm"));
    n.push_back("udp", Value(true));
    n.push_back("skip-cert-verify", Value(false));
    n.push_back("ws-opts", Value(Object{{"path", Value("/ws?ed=2048")},
                                        {"headers", Value(Object{{"Host", Value("cdn.example.com")}})}}));
    // Dividing by 100 gives latencies such as 123.45, so reading and writing of fractions is part
    // of both timings.
    n.push_back("_tarvel", Value(Object{{"roles", Value(Array{Value("entry"), Value("exit")})},
                                        {"measured_latency", Value(static_cast<double>(rng() % 100000) / 100.0)},
                                        {"group_id", Value(fmt::format("g{}", rng() % 20))},
                                        {"stable_ip", Value(rng() % 2 == 0)}}));
    // The name is moved only here, after its copy has gone into the node.
    node_map.push_back(std::move(name), Value(std::move(n)));
    // One route for every ten nodes: 9,000 nodes give 900 routes.
    if (i % 10 == 0) {
      routes.push_back(Value(Object{{"name", Value(fmt::format("route-{}", i))},
                                    {"mode", Value("chain")},
                                    {"port", Value(static_cast<unsigned>(20000 + i))},
                                    {"entry", Value("a")},
                                    {"exit", Value("b")},
                                    {"chain", Value(Array{Value("x"), Value("y"), Value("z")})}}));
    }
  }
  Object doc;
  doc.push_back("version", Value(3));
  doc.push_back("nodes", Value(std::move(node_map)));
  doc.push_back("routes", Value(std::move(routes)));
  doc.push_back("ui_preferences", Value(Object{{"theme", Value("dark")}, {"sidebar_width", Value(240)}}));
  return Value(std::move(doc));
}

template <typename F>
double best_seconds(int rounds, F&& f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

// One run of `tarvel-json --indent 2 < path`, from the start of the process to its end. The
// file is opened onto this process's standard input for the child to inherit.
double tool_seconds(const std::string& path) {
  // The original standard input is saved here and put back after the child ends, before the exit
  // code is checked.
  int saved_stdin = ::dup(STDIN_FILENO);
  // The file is opened anew for each run, so the tool reads from its beginning. O_CLOEXEC applies
  // to this descriptor only: the copy dup2 makes on standard input does not carry the flag, so the
  // child still inherits it.
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_stdin < 0 || file < 0 || ::dup2(file, STDIN_FILENO) < 0) std::abort();
  ::close(file);
  tarvel::sys::SpawnOptions options;
  options.stdout_mode = tarvel::sys::Stdio::Null;
  // The span covers process start, reading, parsing, writing and exit. The output is discarded, so
  // no terminal or disk slows it.
  auto t0 = std::chrono::steady_clock::now();
  auto tool = tarvel::sys::spawn({TARVEL_TOOLS_DIR "/tarvel-json", {"--indent", "2"}, false, {}, {}}, options);
  // A failed spawn is carried on as an error in code, so both kinds of failure meet in the one
  // check below.
  auto code = tool ? tool->wait() : std::unexpected(tool.error());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  if (!code || *code != 0) std::abort();
  return seconds;
}

// Measures the same work twice on the same text, first as calls in this process and then as a
// whole process. The difference is what starting the tool and moving the data through it cost.
void tool_beside_in_process() {
  PyJsonOptions indent2;
  indent2.indent = 2;
  std::string text = py_json_dumps(make_document(4700), indent2);
  std::size_t sink = 0;
  double in_process = best_seconds(15, [&] {
    auto v = parse_json_text(text);
    if (!v) std::abort();
    sink += py_json_dumps(*v, indent2).size();
  });
  std::string path = fmt::format("/tmp/tarvel-bench-json-tool-{}.json", std::random_device{}());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first run opens it.
  std::ofstream(path, std::ios::binary) << text;
  double process = 1e30;
  for (int i = 0; i < 15; ++i) process = std::min(process, tool_seconds(path));
  std::remove(path.c_str());
  std::printf("\ndocument: %.2f MB (%zu)\n", static_cast<double>(text.size()) / 1e6, sink % 10);
  std::printf("%-34s %7.1f ms\n", "in-process parse + dumps indent 2", in_process * 1e3);
  // Process time over in-process time: 90 ms beside 60 ms prints as 1.50x.
  std::printf("%-34s %7.1f ms   %.2fx the in-process time (goal: under 2x)\n", "tarvel-json --indent 2 process",
              process * 1e3, process / in_process);
}

}  // namespace

int main() {
  PyJsonOptions indent2;
  indent2.indent = 2;
  std::string text = py_json_dumps(make_document(9000), indent2);
  double mb = static_cast<double>(text.size()) / 1e6;
  // The random number keeps two benches running at once from sharing a file.
  std::string path = fmt::format("/tmp/tarvel-bench-json-{}.json", std::random_device{}());
  std::ofstream(path, std::ios::binary) << text;

  std::size_t sink = 0;
  // The sizes added to sink are printed later, so the parsed result is used and the work cannot be
  // dropped as dead code.
  double parse_s = best_seconds(15, [&] {
    auto v = parse_json_text(text);
    if (!v) std::abort();
    sink += v->as_object().size();
  });
  // Parsed once more outside the clock to give the writer its input. The same text has already
  // parsed in each round above, so the value is used without a check.
  auto value = parse_json_text(text);
  double dump_s = best_seconds(15, [&] { sink += py_json_dumps(*value, indent2).size(); });

  // The script sits inside double quotes for the shell, so it uses only single quotes itself; a
  // double quote, dollar sign or backquote added to it would be interpreted by the shell. The file
  // is read and decoded before Python's clock starts, so only loads and dumps are timed.
  std::string cmd = fmt::format(
      "{} -c \"import json,time,sys\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "def best(f):\n"
      "  b=1e30\n"
      "  for _ in range(9):\n"
      "    s=time.perf_counter(); f(); b=min(b,time.perf_counter()-s)\n"
      "  return b\n"
      "v=json.loads(t)\n"
      "print(best(lambda: json.loads(t)), best(lambda: json.dumps(v, indent=2, ensure_ascii=False)))\" {}",
      TARVEL_PYTHON, path);
  double py_parse = 0, py_dump = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    // If Python does not print two numbers, both times are set to 0, and the table then shows an
    // infinite speed and a ratio of 0.00x for CPython.
    if (std::fscanf(p, "%lf %lf", &py_parse, &py_dump) != 2) py_parse = py_dump = 0;
    pclose(p);
  }
  // Removed only after pclose, because the Python process reads the document from this path.
  std::remove(path.c_str());

  std::printf("document: %.2f MB (%zu)\n", mb, sink % 10);
  std::printf("%-34s %10s %10s %8s\n", "", "tarvel", "CPython", "ratio");
  // The ratio is CPython's time over Tarvel's, so above 1 means Tarvel is faster. For 5 MB, 0.02 s
  // beside 0.05 s prints 250 MB/s, 100 MB/s and 2.50x.
  std::printf("%-34s %7.1f MB/s %7.1f MB/s %7.2fx\n", "parse (json.loads)", mb / parse_s, mb / py_parse,
              py_parse / parse_s);
  std::printf("%-34s %7.1f MB/s %7.1f MB/s %7.2fx\n", "dumps indent 2, ensure_ascii off", mb / dump_s,
              mb / py_dump, py_dump / dump_s);
  tool_beside_in_process();
  return 0;
}
