/*
 * Checks escape_profile_path in two ways: against a table of written-out cases, and against a
 * large generated set whose right answers come from Python's own re.sub. The function reads its
 * folder from the environment on each call, so both tests steer it by setting variables. The table
 * test saves USERPROFILE and HOME, changes them for each case and puts them back at its end. The
 * generated test builds its cases first, sends them to Python as one batch, then compares the
 * results byte for byte.
 */
#include "desktop/settings/profile_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/text/unicode.h"
#include "tests/helpers/python_lines.h"
#include "tests/helpers/scoped_env.h"

namespace tarvel::settings {
namespace {

TEST(ProfilePath, TheProfileFolderInAnyCaseBecomesThePlaceholder) {
  // Copies the value, since a later setenv or unsetenv may invalidate the pointer from getenv. An
  // unset variable gives nullopt, which keeps it apart from an empty one when put restores it.
  auto saved = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  std::optional<std::string> home = saved("HOME"), profile = saved("USERPROFILE");
  struct Case {
    const char* profile;  // null: unset
    // Must not be null, as it goes to setenv unchecked; an empty string plays the part of no home
    // folder.
    const char* home;
    const char* text;
    const char* escaped;
  };
  // A profile of "C:\Users\Al" also matches inside "Alice" and leaves "ice\x" behind, while a HOME
  // of "/home/al" followed by "." or "2" is no match. A HOME ending in "/" is replaced together
  // with its slash, so "/home/al/x" becomes "%USERPROFILE%x".
  const Case cases[] = {
      {"C:\\Users\\Ann", "/home/x", "open C:\\USERS\\ann\\AppData failed; c:\\users\\ANN", "open %USERPROFILE%\\AppData failed; %USERPROFILE%"},
      {nullptr, "/home/ann", "/home/ann/.local/share/Tarvel/run: No such file", "%USERPROFILE%/.local/share/Tarvel/run: No such file"},
      {"", "/home/ann", "/HOME/ANN", "%USERPROFILE%"},
      {nullptr, "", "/home/ann", "/home/ann"},
      // The home folder only as a whole path prefix; the profile folder wherever it stands.
      {nullptr, "/home/al", "/home/alice/x and /home/al/x, /home/al", "/home/alice/x and %USERPROFILE%/x, %USERPROFILE%"},
      {nullptr, "/home/al", "/home/al.bak /home/al2/x", "/home/al.bak /home/al2/x"},
      {nullptr, "/home/al/", "/home/al/x /home/alice", "%USERPROFILE%x /home/alice"},
      {"C:\\Users\\Al", "/home/al", "C:\\Users\\Alice\\x", "%USERPROFILE%ice\\x"},
      {"C:\\Users\\Ann", "/home/ann", "nothing here", "nothing here"},
  };
  for (const Case& c : cases) {
    if (c.profile) {
      ::setenv("USERPROFILE", c.profile, 1);
    } else {
      ::unsetenv("USERPROFILE");
    }
    ::setenv("HOME", c.home, 1);
    // EXPECT rather than ASSERT lets the loop go on, so a failed case does not skip the restoring
    // below.
    EXPECT_EQ(escape_profile_path(c.text), c.escaped) << c.text;
  }
  auto put = [](const char* n, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(n, v->c_str(), 1);
    } else {
      ::unsetenv(n);
    }
  };
  put("HOME", home);
  put("USERPROFILE", profile);
}

// The profile pattern is "(?i)" and the escaped folder: every letter folds as Python's
// re.IGNORECASE folds it, beyond ASCII (accented Latin, Greek with its final sigma, Cyrillic,
// the sharp s, the dotted and dotless i, the Kelvin sign...). Python answers generated cases:
// each character of the folder's last part replaced by each character of a set of scripts.
TEST(ProfilePath, EveryLetterFoldsAsPythonsIgnoreCaseDoes) {
  const std::vector<std::string> profiles = {
      "C:\\Users\\Élise", "C:\\Users\\Σίσυφος", "C:\\Users\\Дмитрий", "C:\\Users\\Straße",
      "C:\\Users\\İlkay", "C:\\Users\\ǅemal",  "C:\\Users\\Kſµθ",     "C:\\Users\\ﬅɐ"};
  std::vector<char32_t> alphabet;
  for (char32_t c = 'A'; c <= 'z'; ++c) alphabet.push_back(c);
  for (auto [first, last] : {std::pair<char32_t, char32_t>{0xC0, 0x24F}, {0x345, 0x345}, {0x370, 0x4FF},
                             {0x1E00, 0x1FFF}, {0x2126, 0x212B}, {0xFB00, 0xFB06}}) {
    for (char32_t c = first; c <= last; ++c) alphabet.push_back(c);
  }
  std::vector<std::pair<std::string, std::string>> cases;
  for (const std::string& profile : profiles) {
    const std::size_t name_at = profile.rfind('\\') + 1;
    std::vector<std::string> name;  // the last part's characters
    for (std::size_t i = name_at; i < profile.size();) {
      std::size_t length = text::decode_utf8(profile, i).length;
      // Cut by decoded length so that whole characters are swapped later, not bytes: "Élise" is 6
      // bytes but 5 characters.
      name.push_back(profile.substr(i, length));
      i += length;
    }
    auto text_with = [&](const std::string& folder) { return "open " + folder + "\\AppData\\x failed; " + folder; };
    cases.emplace_back(profile, text_with(text::to_lower(profile)));
    cases.emplace_back(profile, text_with(text::py_upper(profile)));
    cases.emplace_back(profile, text_with(text::to_upper(profile)));
    for (std::size_t k = 0; k < name.size(); ++k) {
      for (char32_t c : alphabet) {
        std::string folder = profile.substr(0, name_at);
        for (std::size_t j = 0; j < name.size(); ++j) {
          if (j == k) {
            text::append_utf8(folder, c);
          } else {
            folder += name[j];
          }
        }
        cases.emplace_back(profile, text_with(folder));
      }
    }
  }
  cases.emplace_back("C:\\Users\\Élise", "c:\\users\\élise\\y");
  std::vector<std::string> lines;
  // The texts hold spaces, at which the script's line.split() would cut them; in hex each line has
  // exactly two parts.
  for (const auto& [profile, text] : cases) lines.push_back(testing::hex_bytes(profile) + " " + testing::hex_bytes(text));
  auto answers = testing::python_lines(R"py(import re, sys, unicodedata
for line in sys.stdin:
    profile, text = (bytes.fromhex(part).decode() for part in line.split())
    if any(unicodedata.category(c) == "Cn" for c in profile + text):
        print("skip")
    else:
        print(re.sub("(?i)" + re.escape(profile), lambda m: "%USERPROFILE%", text).encode().hex())
)py", lines);
  ASSERT_TRUE(answers);
  // Answers pair with cases by index, so the script prints a line even for a case it skips.
  ASSERT_EQ(answers->size(), cases.size());
  std::size_t compared = 0, replaced = 0, differ = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if ((*answers)[i] == "skip") continue;
    // With USERPROFILE set, HOME and its whole-prefix rule play no part, which leaves the plain
    // pattern that Python runs.
    testing::ScopedEnv profile("USERPROFILE", cases[i].first);
    const std::string got = escape_profile_path(cases[i].second);
    ++compared;
    if (got.find("%USERPROFILE%\\AppData") != std::string::npos) ++replaced;
    // Every mismatch is counted for the check below, but only the first 20 are printed.
    if (testing::hex_bytes(got) != (*answers)[i] && ++differ <= 20) {
      ADD_FAILURE() << cases[i].first << " in " << cases[i].second << ": " << got;
    }
  }
  EXPECT_EQ(differ, 0u);
  // Without this bound the test could pass with nearly all cases skipped.
  EXPECT_GT(compared, cases.size() * 9 / 10);
  // The cases hold both kinds: the folder in other letters, and other folders.
  EXPECT_GT(replaced, profiles.size() * 10);
  EXPECT_LT(replaced, compared / 2);
}

}  // namespace
}  // namespace tarvel::settings
