#include "desktop/api/import/clash_conversions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::parse;

TEST(UsageMemberTexts, ValuesAsPythonsStrWithListsAndObjectsAsJsonDumps) {
  struct Case {
    const char* members;
    std::vector<std::string> texts;
  } cases[] = {
      {R"({"upload": 1, "total": 2.5, "note": null, "ok": true})", {"upload=1", "total=2.5", "note=None", "ok=True"}},
      {R"({"l": [1, "é"], "m": {"k": [2, {}], "a": null}})", {R"(l=[1, "\u00e9"])", R"(m={"k": [2, {}], "a": null})"}},
      {R"({"t": "x y", "e": 1e16, "f": 2.0, "n": -3, "no": false})", {"t=x y", "e=1e+16", "f=2.0", "n=-3", "no=False"}},
      {"{}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(usage_member_texts(parse(c.members).as_object()), c.texts) << c.members;
  EXPECT_EQ(userinfo_text_from_extra(parse(R"({"upload": 1, "m": {"a": 1, "b": 2}})").as_object()),
            R"(upload=1;m={"a": 1, "b": 2})");
}

// On Linux a backslash is a character of a name, so a Windows path stays one name under the
// current folder; POSIX paths lose their "." and ".." as the Windows ones would.
TEST(AbsoluteNormalizedPath, DotsAndParentsAreResolved) {
  const std::filesystem::path here = std::filesystem::current_path();
  struct Case {
    std::filesystem::path path;
    std::filesystem::path normalized;
  } cases[] = {
      {"/data/clash/../profiles/./a.yaml", "/data/profiles/a.yaml"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"rel/./../b", here / "b"},
      {"C:\\..\\x", here / "C:\\..\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(absolute_normalized_path(c.path), c.normalized) << c.path;
}

}  // namespace
}  // namespace tarvel::api
