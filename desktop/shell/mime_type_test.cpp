/*
 * Checks the path-to-type mapping row by row, including upper case and the default.
 */
#include "desktop/shell/mime_type.h"

#include <gtest/gtest.h>

namespace tarvel::shell {
namespace {

TEST(MimeType, ByExtensionOfTheFileName) {
  // The last four rows reach the default in different ways: no dot, only a leading dot, a dot in
  // the folder alone, and a final extension, "gz", that has no type.
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"assets/index-4f2a.js", "text/javascript"},
      {"assets/INDEX.JS", "text/javascript"},
      {"assets/style.css", "text/css"},
      {"build.json", "application/json"},
      {"assets/icon.svg", "image/svg+xml"},
      {"assets/logo.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"assets/font.woff2", "font/woff2"},
      {"README", "application/octet-stream"},
      {".js", "application/octet-stream"},
      {"assets.js/data", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tarvel::shell
