// The desktop's reader of the probe's output: bytes split into lines and kept as JSON
// values. Fed whole or in pieces cut where the first byte says, it must keep the same
// values, each one that its own line parses to.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/py_text.h"
#include "desktop/checks/latency_worker.h"

namespace {

std::vector<std::string> kept(std::string_view data, std::size_t piece) {
  std::vector<std::string> out;
  // A small limit, so that the too-long line is reached too.
  tarvel::checks::ProbeEventLines lines(256);
  auto keep = [&](tarvel::json::Value value) { out.push_back(tarvel::json::py_json_dumps(value, {})); };
  while (!data.empty()) {
    std::size_t n = std::min(piece, data.size());
    lines.feed(data.substr(0, n), keep);
    data.remove_prefix(n);
  }
  lines.finish(keep);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 17 + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (kept(text, text.size() + 1) != kept(text, piece)) __builtin_trap();
  return 0;
}
