// The file name a provider gives in its "content-disposition" header, read with the
// parameter rules of Python's email package (RFC 2231 continuations and charsets).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::imports {

// The `filename` parameter (plain first, else its RFC 2231 pieces), stripped; empty when
// there is none. The disposition type in front is never taken for a parameter.
std::string content_disposition_file_name(std::optional<std::string_view> header);
// Python's email.utils.unquote: one pair of double quotes (with \\ and \" inside
// collapsed) or of angle brackets removed.
std::string email_unquote(std::string_view text);

}  // namespace tarvel::imports
