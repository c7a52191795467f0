// yaml_load on a generated 5 MB Clash-style subscription, beside PyYAML's CSafeLoader on the
// same text in the same run. Best of several rounds for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/yaml/reader.h"

namespace {

// 5,242,880 bytes. This steers the generator only; the speeds printed at the end use the text's
// real length.
constexpr std::size_t kTargetBytes = 5 * 1024 * 1024;
// Also handed to the Python script, so both loaders get the same number of rounds.
constexpr int kRounds = 5;

// Takes one draw from rng per digit, so changing a length here or in a caller shifts every random
// value after it.
std::string hex(std::mt19937_64& rng, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

std::string subscription() {
  // The fixed seed makes each run of one build load the same text, which keeps its figures
  // comparable between runs.
  std::mt19937_64 rng(42);
  static const char* regions[] = {"🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡", "🇹🇼 台湾", "🇬🇧 英国"};
  // Collected apart from the proxies because both groups below list every name, and they come
  // after the whole proxies section.
  std::string names;
  std::string out = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n";
  int i = 0;
  // Measures only what is in out; the lines gathered in names are not counted yet.
  while (out.size() < kTargetBytes * 9 / 10) {
    ++i;
    std::string name = std::string(regions[rng() % 6]) + " " + std::to_string(i) + " | IPLC x" +
                       std::to_string(1 + rng() % 3);
    names += "      - \"" + name + "\"\n";
    std::string host = "node" + std::to_string(i) + ".example-" + hex(rng, 6) + ".com";
    // Rotates four entry shapes so the reader meets different syntax: i = 1 gives a one-line flow
    // mapping, 2 a block mapping with a nested list, 3 single quotes and an empty scalar, 4 nested
    // block mappings.
    switch (i % 4) {
      case 0:
        out += "  - name: \"" + name + "\"\n    type: vmess\n    server: " + host + "\n    port: " +
               std::to_string(10000 + rng() % 50000) + "\n    uuid: " + hex(rng, 8) + "-" + hex(rng, 4) + "-" +
               hex(rng, 4) + "-" + hex(rng, 4) + "-" + hex(rng, 12) +
               "\n    alterId: 0\n    cipher: auto\n    udp: true\n    tls: true\n    skip-cert-verify: false\n"
               "    servername: " + host + "\n    network: ws\n    ws-opts:\n      path: /" + hex(rng, 10) +
               "\n      headers:\n        Host: " + host + "\n";
        break;
      case 1:
        out += "  - {name: \"" + name + "\", type: ss, server: " + host + ", port: " +
               std::to_string(10000 + rng() % 50000) + ", cipher: aes-256-gcm, password: \"" + hex(rng, 24) +
               "\", udp: true, plugin: obfs, plugin-opts: {mode: tls, host: " + host + "}}\n";
        break;
      case 2:
        out += "  - name: \"" + name + "\"\n    type: trojan\n    server: " + host + "\n    port: 443\n"
               "    password: " + hex(rng, 16) + "\n    sni: " + host +
               "\n    alpn:\n      - h2\n      - http/1.1\n    skip-cert-verify: true\n    udp: true\n";
        break;
      default:
        out += "  - name: '" + name + "'\n    type: vless\n    server: " + host + "\n    port: 443\n    uuid: " +
               hex(rng, 32) + "\n    network: grpc\n    tls: true\n    flow: ''\n    grpc-opts:\n"
               "      grpc-service-name: " + hex(rng, 8) + "\n    reality-opts:\n      public-key: " +
               hex(rng, 43) + "\n      short-id: " + hex(rng, 8) + "\n    client-fingerprint: chrome\n";
    }
  }
  out += "proxy-groups:\n  - name: 节点选择\n    type: select\n    proxies:\n" + names;
  out += "  - name: 自动选择\n    type: url-test\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n"
         "    tolerance: 50\n    proxies:\n" + names;
  out += "rules:\n";
  for (int r = 0; out.size() < kTargetBytes; ++r) {
    out += "  - DOMAIN-SUFFIX," + hex(rng, 8) + ".com,节点选择\n";
  }
  out += "  - MATCH,DIRECT\n";
  return out;
}

}  // namespace

int main() {
  std::string text = subscription();
  // Seconds, set far above any real round so that the first one replaces it.
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto value = tarvel::yaml::yaml_load(text);
    // Taken while value is still alive, so freeing the parsed document is not part of the time.
    auto end = std::chrono::steady_clock::now();
    if (!value) {
      std::fprintf(stderr, "yaml_load failed: %s\n", value.error().message.c_str());
      return 1;
    }
    best = std::min(best, std::chrono::duration<double>(end - start).count());
  }

  auto dir = std::filesystem::temp_directory_path();
  // The random number keeps runs going on at the same time from sharing files; the result file has
  // the same stem, ending in .out.
  auto input = dir / ("tarvel-bench-yaml-" + std::to_string(std::random_device{}()) + ".yaml");
  auto output = input;
  output.replace_extension(".out");
  {
    // The inner scope closes the stream, which flushes the text to disk before Python opens it.
    std::ofstream f(input, std::ios::binary);
    f << text;
  }
  std::string command = std::string(TARVEL_PYTHON) + " " + BENCH_PYYAML_SCRIPT + " " + input.string() + " " +
                        std::to_string(kRounds) + " > " + output.string();
  // Blocks until the script ends, so its redirected output is complete when read below.
  int rc = std::system(command.c_str());
  std::ifstream in(output);
  std::string figure((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(input);
  std::filesystem::remove(output);
  double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::printf("document: %.2f MiB Clash-style subscription\n", mb);
  std::printf("tarvel yaml_load:     %8.1f ms  (%.1f MiB/s)\n", best * 1000, mb / best);
  // Comes after this loader's own line, so that figure is still shown when Python cannot run.
  if (rc != 0 || figure.empty()) {
    std::printf("PyYAML CSafeLoader:   unavailable (python exit %d)\n", rc);
    return 1;
  }
  // The script's figure is taken as seconds, like best: 0.5 against 0.05 prints 500.0 ms and a
  // speed-up of 10.00x.
  double py = std::strtod(figure.c_str(), nullptr);
  std::printf("PyYAML CSafeLoader:   %8.1f ms  (%.1f MiB/s)\n", py * 1000, mb / py);
  std::printf("speed-up:             %8.2fx\n", py / best);
  return 0;
}
