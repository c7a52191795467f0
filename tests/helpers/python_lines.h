// Where Python defines the expected text, a test asks the build's Python on generated cases:
// each case goes to a script as one line of hexadecimal bytes (so any byte string arrives
// unchanged), and the script prints one answer line per case.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::testing {

inline std::string hex_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Runs `script` with `lines` on its standard input, one a line as given, and answers what it
// printed, a line each; none when Python could not run it.
inline std::optional<std::vector<std::string>> python_lines(std::string_view script,
                                                            const std::vector<std::string>& lines) {
  // A folder of this run's own: a second run beside it must not share it.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-python-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  const std::filesystem::path dir = pattern;
  {
    std::ofstream in(dir / "in", std::ios::binary);
    for (const auto& line : lines) in << line << "\n";
    std::ofstream(dir / "script.py", std::ios::binary) << script;
  }
  std::string command = std::string(TARVEL_PYTHON) + " '" + (dir / "script.py").string() + "' < '" +
                        (dir / "in").string() + "' > '" + (dir / "out").string() + "'";
  std::optional<std::vector<std::string>> answers;
  if (std::system(command.c_str()) == 0) {
    std::ifstream out(dir / "out", std::ios::binary);
    answers.emplace();
    for (std::string line; std::getline(out, line);) answers->push_back(line);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return answers;
}

// The same, with each case written as hexadecimal bytes.
inline std::optional<std::vector<std::string>> python_lines_of_hex(std::string_view script,
                                                                   const std::vector<std::string>& cases) {
  std::vector<std::string> lines;
  lines.reserve(cases.size());
  for (const auto& c : cases) lines.push_back(hex_bytes(c));
  return python_lines(script, lines);
}

}  // namespace tarvel::testing
