// Unicode normalisation of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::text {

// The text in normalisation form NFKC; a byte that is not UTF-8 reads as U+FFFD.
std::string nfkc(std::string_view text);

}  // namespace tarvel::text
