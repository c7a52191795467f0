#include "desktop/browser/desktop_entry.h"

#include <gtest/gtest.h>

namespace tarvel::browser {
namespace {

using Args = std::vector<std::string>;

TEST(DesktopEntry, ExecSplitsByQuotingRulesAndDropsFieldCodes) {
  struct Case {
    const char* exec;
    Args want;
  } cases[] = {
      {"", {}},
      {"/usr/bin/chromium %U", {"/usr/bin/chromium"}},
      {"chromium --flag  %F\t--x", {"chromium", "--flag", "--x"}},
      {R"(a "two words" "q\"uote" "back\\\\slash" "\$HOME")", {"a", "two words", "q\"uote", "back\\slash", "$HOME"}},
      {R"(a --percent=100%% --url=%u)", {"a", "--percent=100%", "--url="}},
      {R"(a \s spaced)", {"a", "spaced"}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(a pre"mid dle"post)", {"a", "premid dlepost"}},
  };
  for (const Case& c : cases) {
    auto got = parse_shortcut_arguments(c.exec);
    ASSERT_TRUE(got) << c.exec;
    EXPECT_EQ(*got, c.want) << c.exec;
  }
  auto open = parse_shortcut_arguments(R"(a "never closed)");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "无法读取 Chrome 图标的启动参数。");
}

TEST(DesktopEntry, ExecValueRoundTripsEveryArgument) {
  const Args cases[] = {
      {"/opt/Tarvel/Tarvel", "--chrome-icon", "--home", "/home/u/.local/share/Tarvel"},
      {"/home/a b/Tarvel", "--home", "/tmp/x\"y$z`w\\v"},
      {"/p", "100%", "%u", "", "tab\there", "line\nbreak", "专线"},
  };
  for (const Args& args : cases) {
    std::string value = desktop_exec_value(args);
    EXPECT_EQ(value.find('\n'), std::string::npos) << value;
    auto back = parse_shortcut_arguments(value);
    ASSERT_TRUE(back) << value;
    EXPECT_EQ(*back, args) << value;
  }
}

TEST(DesktopEntry, StartReadsMainGroupResolvesWrappersAndRefusesElevation) {
  auto start = read_desktop_entry_start(
      "[Desktop Entry]\nName=Chromium\nExec=/usr/bin/chromium --incognito %U\nPath=/home/u/work\n"
      "[Desktop Action new-window]\nExec=/usr/bin/other\nIcon=x\n");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->program, "/usr/lib/chromium/chromium");
  EXPECT_EQ(start->args, Args{"--incognito"});
  EXPECT_EQ(start->working_dir, "/home/u/work");
  EXPECT_FALSE(start->has_icon);

  auto chrome = read_desktop_entry_start("[Desktop Entry]\nExec=/usr/bin/google-chrome-stable\nIcon=google-chrome\n");
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->program, "/opt/google/chrome/chrome");
  EXPECT_TRUE(chrome->has_icon);

  for (const char* text : {"[Desktop Entry]\nExec=pkexec /usr/bin/chromium\n", "[Desktop Entry]\nExec=/usr/bin/sudo chromium\n",
                           "[Desktop Entry]\nExec=gksu chromium\n", "[Desktop Entry]\nName=none\n",
                           "[Other]\nExec=/usr/bin/chromium\n"}) {
    auto refused = read_desktop_entry_start(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message, "请选择普通用户使用的 Chrome 浏览器图标。") << text;
  }
}

TEST(DesktopEntry, RebindKeepsEveryOtherLineByteForByte) {
  const std::string original =
      "# mine\n[Desktop Entry]\nName=My Chrome\nExec=/usr/bin/chromium %U\nPath=/old\nIcon=chromium\r\n"
      "Keywords=web;\n\n[Desktop Action x]\nExec=/usr/bin/chromium --x\nPath=/keep";
  std::string bound = rebind_desktop_entry(original, "/opt/T/Tarvel --chrome-icon", "/opt/T", std::nullopt);
  EXPECT_EQ(bound,
            "# mine\n[Desktop Entry]\nName=My Chrome\nExec=/opt/T/Tarvel --chrome-icon\nPath=/opt/T\nIcon=chromium\r\n"
            "Keywords=web;\n\n[Desktop Action x]\nExec=/usr/bin/chromium --x\nPath=/keep");

  // Missing keys are added at the end of the main group, the icon only when asked for.
  EXPECT_EQ(rebind_desktop_entry("[Desktop Entry]\nName=C\nExec=c", "L", "/d", std::string("/c/chrome")),
            "[Desktop Entry]\nName=C\nExec=L\nPath=/d\nIcon=/c/chrome\n");
  EXPECT_EQ(new_chrome_desktop_entry("L", "/d", "/c/chrome"),
            "[Desktop Entry]\nType=Application\nName=Chrome（专线）\nExec=L\nPath=/d\nIcon=/c/chrome\n");
}

}  // namespace
}  // namespace tarvel::browser
