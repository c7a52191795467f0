#include "desktop/browser/chrome_shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/crypto/digest.h"
#include "desktop/browser/desktop_entry.h"
#include "desktop/browser/shortcut_worker.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"
#include "tests/helpers/child_process.h"
#include "tarvel/test_hooks.h"

namespace tarvel::browser {
namespace {

namespace fs = std::filesystem;

#if TARVEL_TEST_HOOKS
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<missing>");
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string detail_of(const std::expected<json::Value, settings::AppError>& reply) {
  if (!reply) return "error: " + reply.error().message;
  return text_of(*reply, "detail");
}

// A home with an XDG desktop folder, a data folder and one planted chromium.
class IconHome {
 public:
  IconHome() : root_(fs::canonical(dir_.path())), data_(root_ / "data") {
    if (const char* h = std::getenv("HOME")) home_ = h;
    fs::create_directories(data_);
    override_.emplace(data_);
    write(root_ / "config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    fs::create_directories(root_ / "桌面");
    chromium_ = root_ / "lib/chromium/chromium";
    write(chromium_, "#!/bin/sh\n");
    write(root_ / "endpoints.json", "{\"chrome_folders\": [\"" + chromium_.string() + "\"], \"dpkg_info\": \"" +
                                        (root_ / "dpkg").string() + "\"}");
    ::setenv("TARVEL_TEST_ENDPOINTS", (root_ / "endpoints.json").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  ~IconHome() {
    ::unsetenv("TARVEL_TEST_ENDPOINTS");
    ::unsetenv("XDG_CONFIG_HOME");
    if (home_) ::setenv("HOME", home_->c_str(), 1);
  }
  const fs::path& root() const { return root_; }
  fs::path desktop() const { return root_ / "桌面"; }
  const fs::path& chromium() const { return chromium_; }
  fs::path record() const { return data_ / "chrome-shortcut.json"; }

 private:
  testing::TempDir dir_;
  fs::path root_;
  fs::path data_;
  std::optional<settings::ScopedDataDirOverride> override_;
  fs::path chromium_;
  std::optional<std::string> home_;
};

TEST(ChromeShortcut, ProgramCreatesDesktopEntryThatStartsTheLauncherAndUnbindRemovesIt) {
  IconHome home;
  write(home.desktop() / "Chrome（专线）.desktop", "taken");
  auto bound = bind_chrome_shortcut_as_user(home.chromium().string());
  ASSERT_TRUE(bound) << bound.error().message;
  const fs::path created = home.desktop() / "Chrome（专线） (2).desktop";
  EXPECT_EQ(text_of(*bound, "path"), created.string());
  EXPECT_EQ(text_of(*bound, "name"), "Chrome（专线） (2).desktop");
  EXPECT_EQ(bound->get("created")->as_bool(), true);
  EXPECT_EQ(bound->get("enabled")->as_bool(), true);
  EXPECT_EQ(text_of(*bound, "chrome_exe"), home.chromium().string());
  EXPECT_EQ(text_of(*bound, "working_dir"), home.chromium().parent_path().string());
  EXPECT_TRUE(bound->get("chrome_args")->as_array().empty());
  EXPECT_EQ(bound->get("source"), nullptr);
  EXPECT_EQ(bound->get("bound_hash"), nullptr);

  auto start = read_desktop_entry_start(slurp(created));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->program, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(start->args, (std::vector<std::string>{"--chrome-icon", "--home", (home.root() / "data").string()}));
  EXPECT_NE(slurp(created).find("Name=Chrome（专线）\n"), std::string::npos);
  // The browser's own icon from the theme, and a launcher the desktop trusts: executable.
  EXPECT_NE(slurp(created).find("Icon=chromium\n"), std::string::npos);
  EXPECT_EQ(fs::status(created).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(browser_icon_name("/opt/google/chrome/chrome"), "google-chrome");

  // Binding the same program again changes nothing; another source is refused.
  auto again = bind_chrome_shortcut_as_user(home.chromium().string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bound);
  write(home.root() / "apps/other.desktop", "[Desktop Entry]\nExec=" + home.chromium().string() + "\n");
  auto other = bind_chrome_shortcut_as_user((home.root() / "apps/other.desktop").string());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "请先解除已绑定的 Chrome 图标。");

  EXPECT_EQ(detail_of(unbind_chrome_shortcut_as_user()), "已移除 Tarvel 创建的专线图标。");
  EXPECT_FALSE(fs::exists(created));
  EXPECT_FALSE(fs::exists(home.record()));
  EXPECT_EQ(detail_of(unbind_chrome_shortcut_as_user()), "Chrome 图标已解除绑定。");
}

TEST(ChromeShortcut, PersonalEntryIsBoundInPlaceAndRestoredByteForByte) {
  IconHome home;
  const fs::path entry = home.root() / ".local/share/applications/my-chromium.desktop";
  const std::string original = "[Desktop Entry]\nName=Chromium\nExec=\"" + home.chromium().string() +
                               "\" --profile-directory=\"Work 1\" %U\nIcon=chromium\nX-Keep=1\n";
  write(entry, original);
  // The user's own mode is kept through the binding and the restore.
  fs::permissions(entry, fs::perms(0750));
  auto bound = bind_chrome_shortcut_as_user(entry.string());
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(bound->get("created")->as_bool(), false);
  EXPECT_EQ(text_of(*bound, "path"), entry.string());
  EXPECT_EQ(bound->get("chrome_args")->as_array().size(), 1u);
  EXPECT_EQ(bound->get("chrome_args")->as_array()[0].as_string(), "--profile-directory=Work 1");
  const std::string rebound = slurp(entry);
  EXPECT_NE(rebound.find("Name=Chromium\n"), std::string::npos);
  EXPECT_NE(rebound.find("Icon=chromium\nX-Keep=1\n"), std::string::npos);
  EXPECT_NE(rebound.find("--chrome-icon"), std::string::npos);
  EXPECT_EQ(rebound.find("Icon=" + home.chromium().string()), std::string::npos);

  // The record is on one line and names no source outside what was chosen.
  auto record = read_chrome_shortcut_record();
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(text_of(**record, "bound_hash"),
            crypto::hex_lower(crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(rebound.data()), rebound.size()))));
  EXPECT_EQ(slurp(home.record()).find('\n'), std::string::npos);

  EXPECT_EQ(detail_of(unbind_chrome_shortcut_as_user()), "已还原原有 Chrome 图标。");
  EXPECT_EQ(slurp(entry), original);
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_FALSE(fs::exists(home.record()));
  for (const auto& item : fs::directory_iterator(entry.parent_path())) {
    EXPECT_EQ(item.path().filename().string().rfind(".tarvel-", 0), std::string::npos) << item.path();
  }
}

TEST(ChromeShortcut, AShortcutCopyThatCannotBeCreatedGivesTheSystemsError) {
  IconHome home;
  // A folder whose entry's path still fits the system's limit while the prepared copy's
  // longer name beside it does not.
  fs::path folder = home.root() / "apps";
  while (folder.string().size() < 4075) {
    folder /= std::string(std::min<std::size_t>(4080 - folder.string().size() - 1, 200), 'f');
  }
  const fs::path entry = folder / "a.desktop";
  ASSERT_LT(entry.string().size(), 4096u);
  ASSERT_GE((folder / ".tarvel-XXXXXX.desktop").string().size(), 4096u);
  const std::string original = "[Desktop Entry]\nName=Chromium\nExec=" + home.chromium().string() + "\n";
  write(entry, original);
  auto bound = bind_chrome_shortcut_as_user(entry.string());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "File name too long (os error 36)");
  EXPECT_EQ(slurp(entry), original);
  EXPECT_FALSE(fs::exists(home.record()));
}

TEST(ChromeShortcut, EditedBindingReadsDisabledAndUnbindKeepsTheFile) {
  IconHome home;
  auto bound = bind_chrome_shortcut_as_user(home.chromium().string());
  ASSERT_TRUE(bound) << bound.error().message;
  const fs::path created = text_of(*bound, "path");
  std::string bytes = slurp(created);
  bytes.back() = ' ';
  write(created, bytes);
  auto binding = read_chrome_shortcut_binding();
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->get("enabled")->as_bool(), false);
  EXPECT_EQ(detail_of(unbind_chrome_shortcut_as_user()), "绑定已解除。原图标已移除或被修改，保留了现有文件。");
  EXPECT_EQ(slurp(created), bytes);
  EXPECT_FALSE(fs::exists(home.record()));
}

TEST(ChromeShortcut, RefusedSourcesLeaveNoRecordAndNoFile) {
  IconHome home;
  write(home.root() / "apps/admin.desktop", "[Desktop Entry]\nExec=pkexec " + home.chromium().string() + "\n");
  write(home.root() / "apps/firefox.desktop", "[Desktop Entry]\nExec=/usr/bin/firefox %u\n");
  write(home.root() / "apps/notes.txt", "x");
  write(home.root() / "apps/big.desktop", "[Desktop Entry]\nExec=" + home.chromium().string() + "\n" + std::string(1 << 20, '#'));
  fs::create_directories(home.root() / "apps/folder.desktop");
  fs::create_symlink(home.chromium(), home.root() / "apps/link-chromium");
  struct Case {
    std::string source;
    const char* message;
  } cases[] = {
      {(home.root() / "apps/admin.desktop").string(), "请选择普通用户使用的 Chrome 浏览器图标。"},
      {(home.root() / "apps/firefox.desktop").string(), "所选文件没有指向本机安装的 Google Chrome。"},
      {(home.root() / "apps/notes.txt").string(), "请选择 Chrome 浏览器的桌面启动项（.desktop）或 chrome 程序。"},
      {(home.root() / "apps/big.desktop").string(), "所选文件超过普通快捷方式的大小，请选择 Chrome 浏览器图标。"},
      {(home.root() / "apps/folder.desktop").string(), "请选择本机现有的 Chrome 图标或启动程序。"},
      {(home.root() / "apps/link-chromium").string(), "请选择本机现有的 Chrome 图标或启动程序。"},
      {(home.root() / "apps/missing.desktop").string(), "请选择本机现有的 Chrome 图标或启动程序。"},
      {"relative/chromium", "请选择本机现有的 Chrome 图标或启动程序。"},
  };
  for (const Case& c : cases) {
    auto reply = bind_chrome_shortcut_as_user(c.source);
    ASSERT_FALSE(reply) << c.source;
    EXPECT_EQ(reply.error().message, c.message) << c.source;
  }
  EXPECT_FALSE(fs::exists(home.record()));
  EXPECT_TRUE(fs::is_empty(home.desktop()));
}

TEST(ChromeShortcut, RecordContentIsCheckedAndACorruptOneIsClearedByUnbind) {
  IconHome home;
  const std::string hash(64, 'a');
  auto record = [&](const std::string& hash_value, const std::string& created, const std::string& args) {
    return "{\"chrome_exe\": \"/c\", \"chrome_args\": " + args + ", \"working_dir\": \"\", \"path\": \"/p.desktop\", "
           "\"name\": \"p.desktop\", \"source\": \"/s\", \"created\": " + created + ", \"bound_hash\": \"" + hash_value +
           "\", \"original\": \"\", \"extra\": 1}";
  };
  struct Case {
    std::string text;
    const char* error;  // nullptr: readable
  } cases[] = {
      {record(hash, "true", "[\"--a\"]"), nullptr},
      {record(std::string(63, 'a'), "true", "[]"), "Chrome 图标绑定记录无法读取。"},
      {record(std::string(65, 'a'), "true", "[]"), "Chrome 图标绑定记录无法读取。"},
      {record(hash, "\"true\"", "[]"), "Chrome 图标绑定记录无法读取。"},
      {record(hash, "true", "[1]"), "Chrome 图标绑定记录无法读取。"},
      {"[1]", "Chrome 图标绑定记录无法读取。"},
      {"{\"chrome_exe\": \"\xff\"}", "Chrome 图标绑定记录无法读取。"},
      {record(hash, "true", "[]") + std::string((2u << 20) - record(hash, "true", "[]").size(), ' '), nullptr},
      {record(hash, "true", "[]") + std::string((2u << 20) + 1 - record(hash, "true", "[]").size(), ' '),
       "Chrome 图标绑定记录过大，无法读取。"},
  };
  for (const Case& c : cases) {
    write(home.record(), c.text);
    auto read = read_chrome_shortcut_record();
    if (c.error == nullptr) {
      ASSERT_TRUE(read && *read) << c.text.substr(0, 80);
      EXPECT_EQ((**read).get("extra")->as_u64(), 1u);
      auto view = read_chrome_shortcut_binding();
      ASSERT_TRUE(view && *view);
      EXPECT_EQ((*view)->get("enabled")->as_bool(), false);
      EXPECT_EQ((*view)->get("extra"), nullptr);
    } else {
      ASSERT_FALSE(read) << c.text.substr(0, 80);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  auto refused = bind_chrome_shortcut_as_user(home.chromium().string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Chrome 图标绑定记录过大，无法读取。");
  EXPECT_EQ(detail_of(unbind_chrome_shortcut_as_user()), "已清除损坏的绑定记录，现有 Chrome 图标已保留。");
  EXPECT_FALSE(fs::exists(home.record()));
  auto none = read_chrome_shortcut_binding();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ChromeShortcut, ElevatedProcessHandsTheWorkToTheDesktopUserOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  IconHome home;
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto bound = bind_chrome_shortcut(home.chromium().string());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "无法确定当前桌面的登录用户，请用普通用户身份打开 Tarvel 后重试。");
  EXPECT_TRUE(fs::is_empty(home.desktop()));
  // Nothing to restore needs no worker at all.
  EXPECT_EQ(detail_of(unbind_chrome_shortcut()), "Chrome 图标已解除绑定。");
}

// The real worker: this root process starts the staged desktop executable as `nobody`.
class NobodyDesktop {
 public:
  static constexpr unsigned kNobody = 65534;
  NobodyDesktop() : root_(fs::canonical(dir_.path())) {
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* folder : {"data", "runtime", "desk"}) {
      fs::create_directories(root_ / folder);
      EXPECT_EQ(::chown((root_ / folder).c_str(), kNobody, kNobody), 0);
    }
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    chromium_ = root_ / "lib/chromium/chromium";
    write(chromium_, "#!/bin/sh\n");
    write(root_ / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + (root_ / "desk").string() + "\"\n");
    write(root_ / "endpoints.json", "{\"chrome_folders\": [\"" + chromium_.string() + "\"], \"dpkg_info\": \"" +
                                        (root_ / "dpkg").string() + "\", \"desktop_executable\": \"" +
                                        std::string(TARVEL_STAGE_DIR) + "/Tarvel\"}");
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) ::unsetenv(name);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("TARVEL_TEST_ENDPOINTS", (root_ / "endpoints.json").c_str(), 1);
    ::setenv("TARVEL_HOME", (root_ / "data").c_str(), 1);
  }
  ~NobodyDesktop() {
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "TARVEL_TEST_ENDPOINTS", "TARVEL_HOME"}) ::unsetenv(name);
  }
  const fs::path& root() const { return root_; }
  const fs::path& chromium() const { return chromium_; }
  std::string session(const std::string& input) {
    return testing::run_command({std::string(TARVEL_TOOLS_DIR) + "/tarvel-browser", "session"}, input,
                                std::chrono::seconds(30))
        .output;
  }

 private:
  testing::TempDir dir_;
  fs::path root_;
  fs::path chromium_;
};

TEST(ShortcutWorker, RootBindsAndUnbindsThroughTheDesktopUsersWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  NobodyDesktop desktop;
  std::string bound = desktop.session("{\"op\": \"bind_chrome_shortcut\", \"source\": \"" + desktop.chromium().string() + "\"}\n");
  const fs::path created = desktop.root() / "desk/Chrome（专线）.desktop";
  EXPECT_NE(bound.find("\"ok\":true"), std::string::npos) << bound;
  EXPECT_NE(bound.find("\"created\":true"), std::string::npos) << bound;
  struct stat info {};
  ASSERT_EQ(::stat(created.c_str(), &info), 0) << bound;
  EXPECT_EQ(info.st_uid, NobodyDesktop::kNobody);
  ASSERT_EQ(::stat((desktop.root() / "data/chrome-shortcut.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, NobodyDesktop::kNobody);
  EXPECT_NE(slurp(created).find(std::string(TARVEL_STAGE_DIR) + "/Tarvel --chrome-icon --home "), std::string::npos);

  std::string unbound = desktop.session("{\"op\": \"unbind_chrome_shortcut\"}\n");
  EXPECT_EQ(unbound, "{\"ok\":true,\"value\":{\"detail\":\"已移除 Tarvel 创建的专线图标。\"}}\n");
  EXPECT_FALSE(fs::exists(created));
  // Every reply file went with its job.
  EXPECT_TRUE(fs::is_empty(desktop.root() / "runtime"));
}

TEST(ShortcutWorker, IgnoresReplyNamesOutsideItsPatternAndFilesNotItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  NobodyDesktop desktop;
  fs::create_directories(desktop.root() / "runtime/inner");
  EXPECT_EQ(::chown((desktop.root() / "runtime/inner").c_str(), NobodyDesktop::kNobody, NobodyDesktop::kNobody), 0);
  write(desktop.root() / "runtime/x.tmp", "");
  EXPECT_EQ(::chown((desktop.root() / "runtime/x.tmp").c_str(), NobodyDesktop::kNobody, NobodyDesktop::kNobody), 0);
  write(desktop.root() / "runtime/inner/tarvel-shortcut-rootowned.tmp", "");
  ::setenv("XDG_RUNTIME_DIR", (desktop.root() / "runtime/inner").c_str(), 1);
  auto worker = [&](const std::string& reply) {
    return testing::run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 std::string(TARVEL_STAGE_DIR) + "/Tarvel", "--home", (desktop.root() / "data").string(),
                                 "--shortcut-worker", "bind", "--shortcut-reply", reply});
  };
  for (const char* name : {"../x.tmp", "tarvel-shortcut-ABC.tmp", "tarvel-shortcut-abc.txt", "tarvel-shortcut-.tmp"}) {
    EXPECT_EQ(worker(name).exit_code, 0) << name;
  }
  EXPECT_EQ(slurp(desktop.root() / "runtime/x.tmp"), "");
  // A reply file someone else owns is never written.
  EXPECT_EQ(worker("tarvel-shortcut-rootowned.tmp").exit_code, 1);
  EXPECT_EQ(slurp(desktop.root() / "runtime/inner/tarvel-shortcut-rootowned.tmp"), "");
  EXPECT_TRUE(fs::is_empty(desktop.root() / "desk"));
}

TEST(ShortcutWorker, ReplyIsReadOnlyWhenCompleteAndItsErrorsKeepTheirText) {
  EXPECT_FALSE(read_shortcut_reply(""));
  EXPECT_FALSE(read_shortcut_reply("{\"value\": 1}"));
  EXPECT_FALSE(read_shortcut_reply(std::string(1u << 20, ' ') + "\n"));
  struct Case {
    const char* text;
    const char* value;  // nullptr: an error
    const char* error;
  } cases[] = {
      {"{\"value\": {\"detail\": \"好\"}}\n", "{\"detail\": \"好\"}", nullptr},
      {"[1, 2]\n", "null", nullptr},
      {"{}\n", "null", nullptr},
      {"{\"error\": \"请先解除已绑定的 Chrome 图标。\"}\n", nullptr, "请先解除已绑定的 Chrome 图标。"},
      {"{\"error\": 5}\n", nullptr, "5"},
      {"{\"error\": [\"好\"]}\n", nullptr, "[\"\\u597d\"]"},
  };
  for (const Case& c : cases) {
    auto reply = read_shortcut_reply(c.text);
    ASSERT_TRUE(reply) << c.text;
    if (c.value != nullptr) {
      ASSERT_TRUE(*reply) << c.text;
      EXPECT_EQ(settings::test::dump(**reply), c.value) << c.text;
    } else {
      ASSERT_FALSE(*reply) << c.text;
      EXPECT_EQ(reply->error().message, c.error) << c.text;
    }
  }
  auto broken = read_shortcut_reply("{nope\n");
  ASSERT_TRUE(broken);
  ASSERT_FALSE(*broken);
  EXPECT_EQ(broken->error().code, settings::ErrorCode::invalid_json);
}
#endif

TEST(ChromeShortcut, CanonicalPathResolvesTheExistingPrefixOnly) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real/sub");
  fs::create_directory_symlink(root / "real", root / "link");
  EXPECT_EQ(canonical_path((root / "link/sub/missing/x.desktop").string()), (root / "real/sub/missing/x.desktop").string());
  EXPECT_EQ(canonical_path((root / "link/./sub").string()), (root / "real/sub").string());
  EXPECT_TRUE(is_local_drive_path(root.string()));
  EXPECT_FALSE(is_local_drive_path("relative/x"));
  EXPECT_FALSE(is_local_drive_path((root / "a:b").string()));
}

}  // namespace
}  // namespace tarvel::browser
