// The page's own start-up moments (its performance marks and navigation timing), read from
// the page when it reports that it mounted, and logged for the shell bench.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::shell {

// The body of an async page function whose value is an object of mark name to milliseconds
// since 1970; it waits for the page's load to end, so that moment is among them.
extern const std::string_view kPageMarksScript;

// The log line for the script's value (JSON text): "Desktop UI marks: " and the accepted marks
// as compact JSON, in the page's order. Names are 1 to 32 of a-z, 0-9 and "-", values whole
// milliseconds; anything else is left out, and a value with nothing left gives none.
std::optional<std::string> page_marks_line(std::string_view reply);

}  // namespace tarvel::shell
