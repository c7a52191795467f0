#pragma once

#include <span>
#include <string_view>

namespace tarvel::tools {

// tarvel-api view [FILE]: the page's view of FILE's document, or of the stored settings.
int view_main(std::span<const std::string_view> args);
// tarvel-api annotate [--route NAME]: a JSON array of rules on standard input, annotated.
int annotate_main(std::span<const std::string_view> args);

}  // namespace tarvel::tools
