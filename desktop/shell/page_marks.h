// The page's own start-up moments (its performance marks and navigation timing), read from
// the page when it reports that it mounted, and logged for the shell bench.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::shell {

// The body of an async page function whose value is an object of mark name to milliseconds
// since 1970; it waits for the page's load to end, so that moment is among them.
inline constexpr std::string_view kPageMarksScript = R"js(
const p = window.performance;
if (!p || typeof p.getEntriesByType !== "function") return null;
if (document.readyState !== "complete") {
  await new Promise((done) => window.addEventListener("load", done, { once: true }));
}
// The load event's end is set once its handlers have run.
await new Promise((done) => setTimeout(done, 0));
const at = (ms) => Math.round(p.timeOrigin + ms);
const out = {};
for (const m of p.getEntriesByType("mark")) {
  if (m.name.startsWith("tarvel-") && !(m.name.slice(7) in out)) out[m.name.slice(7)] = at(m.startTime);
}
const nav = p.getEntriesByType("navigation")[0];
if (nav) {
  if (nav.responseEnd > 0) out["html-end"] = at(nav.responseEnd);
  if (nav.domContentLoadedEventEnd > 0) out["dom-ready"] = at(nav.domContentLoadedEventEnd);
  if (nav.loadEventEnd > 0) out["load-end"] = at(nav.loadEventEnd);
}
return out;
)js";

// The log line for the script's value (JSON text): "Desktop UI marks: " and the accepted marks
// as compact JSON, in the page's order. Names are 1 to 32 of a-z, 0-9 and "-", values whole
// milliseconds; anything else is left out, and a value with nothing left gives none.
std::optional<std::string> page_marks_line(std::string_view reply);

}  // namespace tarvel::shell
