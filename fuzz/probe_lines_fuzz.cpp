// The probe's command reader: bytes as standard input, split into lines and decoded. Every
// line must come back as a command or as an error event that is itself valid JSON.
#include <cstdint>
#include <sstream>
#include <string>

#include "common/json/reader.h"
#include "probe/reader.h"

namespace {

void checkEvent(const probe::event& e) {
  std::string line = probe::encodeEvent(e);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) __builtin_trap();
  auto v = tarvel::json::parse_json_text(std::string_view(line).substr(0, line.size() - 1));
  if (!v || !v->is_object()) __builtin_trap();
  const tarvel::json::Value* id = v->get("id");
  if (id == nullptr || !(*id == tarvel::json::Value(e.id))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  probe::streamInput in(text);
  // A small limit, so that the too-long line is reached too.
  probe::lineReader lines(in, 4096);
  std::string_view line;
  while (lines.next(line) == probe::lineReader::status::line) {
    if (line.find('\n') != std::string_view::npos) __builtin_trap();
    probe::scanned s = probe::scanLine(line);
    if (s.cmd) {
      probe::event e;
      e.kind = "config";
      e.id = s.cmd->id;
      e.name = s.cmd->op;
      e.config = s.cmd->config;
      checkEvent(e);
    } else {
      if (s.failure.kind != "error" || s.failure.detail != probe::textMalformed) __builtin_trap();
      checkEvent(s.failure);
    }
  }
  return 0;
}
