// Percent-encoding of one URL component, byte for byte as Python's urllib.parse.quote
// and quote_plus write it with safe="".
#pragma once

#include <string>
#include <string_view>

namespace tarvel::text {

// Letters, digits and "-", ".", "_", "~" stay; every other byte of the UTF-8 text becomes
// "%" and two upper-case hexadecimal digits; a space becomes "+" when `space_as_plus`.
std::string url_quote(std::string_view text, bool space_as_plus);

}  // namespace tarvel::text
