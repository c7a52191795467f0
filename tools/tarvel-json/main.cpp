// tarvel-json: one JSON text on stdin, written back with py_json_dumps (or py_str).
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/text/py_str.h"

namespace {

int usage() {
  std::fputs(
      "usage: tarvel-json [--indent N] [--separators ITEM KEY] [--ensure-ascii] [--sort-keys] [--py-str]\n",
      stderr);
  return 2;
}

// A parsed document holds about four times its text in small allocations, and each new
// page of them costs the kernel a fault. Taking the heap in one step, with transparent huge
// pages allowed on it, turns thousands of those faults into a few.
void reserve_heap(std::size_t bytes) {
  constexpr std::size_t kHugePage = 2 << 20;
  // The allocator's threshold for blocks of their own mapping goes up to 32 MiB at most.
  constexpr std::size_t kLargestHeapBlock = (32 << 20) - kHugePage;
  if (bytes < 4 * kHugePage) return;
  bytes = std::min(bytes, kLargestHeapBlock);
  // The block comes from the heap rather than a mapping of its own, and stays there once freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes + kHugePage));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes) * 2);
  auto* block = static_cast<char*>(std::malloc(bytes));
  if (block == nullptr) return;
  // The advised range is reached from the block itself, so the compiler keeps the block.
  std::size_t misalignment = reinterpret_cast<std::uintptr_t>(block) % kHugePage;
  std::size_t skip = misalignment == 0 ? 0 : kHugePage - misalignment;
  if (bytes > skip + kHugePage) ::madvise(block + skip, (bytes - skip) / kHugePage * kHugePage, MADV_HUGEPAGE);
  std::free(block);
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::json::PyJsonOptions options;
  bool py_str = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--indent" && i + 1 < argc) {
      std::size_t n = 0;
      const char* s = argv[++i];
      auto r = std::from_chars(s, s + std::strlen(s), n);
      if (r.ec != std::errc() || *r.ptr != '\0') return usage();
      options.indent = n;
    } else if (arg == "--separators" && i + 2 < argc) {
      options.separators = std::make_pair(std::string(argv[i + 1]), std::string(argv[i + 2]));
      i += 2;
    } else if (arg == "--ensure-ascii") {
      options.ensure_ascii = true;
    } else if (arg == "--sort-keys") {
      options.sort_keys = true;
    } else if (arg == "--py-str") {
      py_str = true;
    } else {
      return usage();
    }
  }
  // Reserved before the read when the size is known, so the text lands in the reserve too.
  auto file_size = tarvel::sys::standard_input_file_size();
  if (file_size) reserve_heap(*file_size * 6);
  auto input = tarvel::sys::read_standard_input();
  if (!input) {
    std::string msg = "cannot read standard input: " + input.error().text() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 1;
  }
  if (!file_size) reserve_heap(input->size() * 5);
  auto value = tarvel::json::parse_json_text(*input);
  if (!value) {
    std::string msg = value.error().message() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 1;
  }
  std::string out = py_str ? tarvel::text::py_str(*value) : tarvel::json::py_json_dumps(*value, options);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The process ends here: freeing a large document node by node would cost about as much
  // as reading it, so the system takes the memory back instead.
  std::_Exit(std::fflush(stdout) == 0 ? 0 : 1);
}
