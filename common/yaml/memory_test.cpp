// Peak heap use of one yaml_load call, measured by replacing the global allocation functions
// of this test binary.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/yaml/reader.h"

namespace {

// `live` counts the requested bytes not yet freed; `peak` is its highest value since peak_during
// last reset it.
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
// A header of the greatest fundamental alignment holds the block size and keeps the returned
// pointer aligned.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  std::size_t now = live.fetch_add(n) + n;
  std::size_t seen = peak.load();
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a higher
  // peak.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - kHeader;
  live.fetch_sub(*static_cast<std::size_t*>(base));
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size argument is ignored because the header already holds it. The replaced forms must stay
// together, since counted_free expects a header before the pointer.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace tarvel::yaml {
namespace {

// The result is relative to what was live at the start, so the text itself is not counted.
std::size_t peak_during(const std::string& text, YamlError* error) {
  std::size_t before = live.load();
  peak.store(before);
  auto v = yaml_load(text);
  if (!v && error) *error = v.error();
  return peak.load() - before;
}

TEST(YamlLoadMemory, AliasBombsStayWithinTheBudget) {
  // Ten levels of ten aliases each: 10^10 nodes if expanded.
  std::string laughs = "a0: &a0 [lol]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += fmt::format("a{0}: &a{0} [", i);
    for (int k = 0; k < 10; ++k) laughs += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    laughs += "]\n";
  }
  // Aliases of a mapping nested 100 deep.
  std::string deep = "base: &b " + std::string(100, '[') + "{k: v}" + std::string(100, ']') + "\nl1: &l1 [";
  for (int k = 0; k < 100; ++k) deep += (k ? ", *b" : "*b");
  deep += "]\nl2: &l2 [";
  // One *b costs 103 units, so l1 counts 10,301 and l2 1,030,101. Building l2 fits the budget, but
  // storing it as a label does not.
  for (int k = 0; k < 100; ++k) deep += (k ? ", *l1" : "*l1");
  deep += "]\nl3: [";
  for (int k = 0; k < 100; ++k) deep += (k ? ", *l2" : "*l2");
  deep += "]\n";
  for (const std::string& bomb : {laughs, deep}) {
    YamlError error;
    std::size_t used = peak_during(bomb, &error);
    // A default YamlError holds internal_error, so this also fails when the load succeeds.
    EXPECT_EQ(error.code, YamlErrorCode::action_refused);
    EXPECT_EQ(error.message, "YAML 展开后的内容过大。");
    // 2,000,000 units of small values; far below what the expansion would take.
    EXPECT_LT(used, 256u << 20);
  }
}

}  // namespace
}  // namespace tarvel::yaml
