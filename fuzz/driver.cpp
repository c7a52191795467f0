// Stand-in for libFuzzer's main: replays a corpus folder, then feeds mutations of it and
// random bytes to the target for a bounded time, so every build exercises each parser.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  static const char* tokens[] = {"{", "}", "[", "]", "\"", ":", ",", "\\", "\\u", "\n", "-", "0", "1e9",
                                 "\xC3", "\xF0\x9F", "&", "*", "!", "#", " ", "\t", "\r\n", "null", "%"};
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int r = 0; r < rounds; ++r) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 1: s.insert(pos, tokens[rng() % std::size(tokens)]); break;
      case 2:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 3:
        if (!corpus.empty()) {
          const std::string& other = corpus[rng() % corpus.size()];
          if (!other.empty()) {
            std::size_t a = rng() % other.size();
            s.insert(pos, other.substr(a, 1 + rng() % 64));
          }
        }
        break;
      case 4:
        if (!s.empty() && pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 32));
        break;
      default: s.insert(pos, 1, static_cast<char>(rng())); break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
      continue;
    }
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) files.push_back(e.path());
    } else if (std::filesystem::exists(p)) {
      files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const std::string& c : corpus) run(c);
  std::mt19937_64 rng(0x7a72u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string base = corpus.empty() ? std::string() : corpus[rng() % corpus.size()];
    if (rng() % 16 == 0) {
      base.clear();
      std::size_t n = rng() % 256;
      for (std::size_t i = 0; i < n; ++i) base.push_back(static_cast<char>(rng()));
    }
    run(mutate(std::move(base), rng, corpus));
    ++runs;
  }
  std::printf("%zu corpus inputs, %zu generated inputs\n", corpus.size(), runs);
  return 0;
}
