// The MIME type a page file is served with, by its extension.
#pragma once

#include <string_view>

namespace tarvel::shell {

// Case-insensitive on the extension; "application/octet-stream" for anything unknown.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace tarvel::shell
