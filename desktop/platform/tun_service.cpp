#include "desktop/platform/tun_service.h"

#include <fmt/format.h>

#include "common/json/py_text.h"

namespace tarvel::platform {

std::optional<std::string> format_step_timings(const json::Value& steps) {
  const json::Array* list = steps.if_array();
  if (list == nullptr) return std::nullopt;
  std::string out;
  bool any = false;
  for (const json::Value& pair : *list) {
    const json::Array* p = pair.if_array();
    if (p == nullptr || p->size() != 2 || !(*p)[0].is_string() || !(*p)[1].is_integer()) continue;
    if (any) out += " · ";
    std::string ms;
    json::append_integer_text(ms, (*p)[1]);
    out += fmt::format("{} {} ms", (*p)[0].as_string(), ms);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace tarvel::platform
