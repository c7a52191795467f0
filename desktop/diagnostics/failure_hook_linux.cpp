#include <execinfo.h>

#include <cstdlib>
#include <string_view>

#include "desktop/diagnostics/failure_hook.h"

namespace tarvel::diagnostics {

StackTrace current_stack_trace() {
  StackTrace trace{{}, "?"};
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  if (symbols == nullptr) return trace;
  bool after_throw = false;
  for (int i = 0; i < count; ++i) {
    std::string_view symbol = symbols[i];
    if (after_throw) {
      trace.thrower = std::string(symbol);
      after_throw = false;
    }
    if (symbol.find("__cxa_throw") != std::string_view::npos) after_throw = true;
    trace.text += symbol;
    if (i + 1 < count) trace.text += "\n";
  }
  std::free(symbols);
  return trace;
}

void install_platform_failure_hook() {}

}  // namespace tarvel::diagnostics
