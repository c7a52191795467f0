/*
 * Runs the Linux folder rules against real environment variables. ScopedEnv sets them for one case
 * and restores them when it goes out of scope, so that no case sees the values of the one before.
 * The environment belongs to the whole process, so the cases run one after another, and the one
 * extra thread is joined before the variables change again.
 */
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/settings/data_dir.h"

namespace tarvel::settings {
namespace {

// Sets the variables for one case and puts the old ones back afterwards.
class ScopedEnv {
 public:
  using Vars = std::map<std::string, std::optional<std::string>>;
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      // The text is copied before the variable changes, as setenv and unsetenv may invalidate the
      // pointer from getenv. nullopt records a variable that was not set, so the destructor
      // removes it again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DataDir, EnvironmentTable) {
  std::filesystem::path cwd = std::filesystem::current_path();
  using V = std::optional<std::string>;
  struct Case {
    V tarvel_home, xdg, home;
    std::filesystem::path dir;
  };
  // Normalising "/srv/data/../x/./" removes the dot parts but keeps a trailing separator, hence
  // "/srv/x/". A relative XDG_DATA_HOME gives way to HOME, and with nothing set the home is ".",
  // so the result stays relative.
  const Case cases[] = {
      {"/srv/data", "/x", "/home/a", "/srv/data"},
      {"/srv/data/../x/./", "/x", "/home/a", "/srv/x/"},
      {"rel", std::nullopt, "/home/a", cwd / "rel"},
      {"~/t", std::nullopt, "/home/a", "/home/a/t"},
      {"~", std::nullopt, "/home/a", "/home/a"},
      {"~a", std::nullopt, "/home/a", cwd / "~a"},
      {"~", std::nullopt, "", ""},
      {"", "/xdg", "/home/a", "/xdg/Tarvel"},
      {std::nullopt, "", "/home/a", "/home/a/.local/share/Tarvel"},
      {std::nullopt, "relative/xdg", "/home/a", "/home/a/.local/share/Tarvel"},
      {std::nullopt, std::nullopt, std::nullopt, "./.local/share/Tarvel"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"TARVEL_HOME", c.tarvel_home}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(data_dir(), c.dir) << c.tarvel_home.value_or("<unset>");
    EXPECT_EQ(run_dir(), c.dir / "run");
  }
}

TEST(DataDir, ExpandUser) {
  ScopedEnv env(ScopedEnv::Vars{{"HOME", "/home/a"}});
  EXPECT_EQ(expand_user("~"), "/home/a");
  EXPECT_EQ(expand_user("~/"), "/home/a/");
  EXPECT_EQ(expand_user("~/k/l"), "/home/a/k/l");
  // What follows "~/" here is "/abs", an absolute path, and the path operator / lets it replace
  // the home folder.
  EXPECT_EQ(expand_user("~//abs"), "/abs");
  EXPECT_EQ(expand_user("x/~"), "x/~");
  EXPECT_EQ(expand_user("~b/x"), "~b/x");
  EXPECT_EQ(expand_user(""), "");
}

TEST(DataDir, ThreadOverride) {
  ScopedEnv env(ScopedEnv::Vars{{"TARVEL_HOME", "/from/env"}});
  {
    ScopedDataDirOverride outer("/tmp/outer");
    EXPECT_EQ(data_dir(), "/tmp/outer");
    {
      ScopedDataDirOverride inner("/tmp/inner");
      EXPECT_EQ(data_dir(), "/tmp/inner");
      std::filesystem::path other;
      // The override is thread-local, so a new thread starts without one and falls back to
      // TARVEL_HOME.
      std::thread([&] { other = data_dir(); }).join();
      EXPECT_EQ(other, "/from/env");
    }
    EXPECT_EQ(data_dir(), "/tmp/outer");
  }
  EXPECT_EQ(data_dir(), "/from/env");
}

}  // namespace
}  // namespace tarvel::settings
