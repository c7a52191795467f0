#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/crypto/random.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/io_error.h"
#include "desktop/browser/chrome_shortcut.h"
#include "desktop/browser/desktop_launch.h"
#include "desktop/browser/shortcut_worker.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::browser {

namespace {

using settings::AppError;

constexpr std::size_t kReplyLimit = 1u << 20;
constexpr auto kReplyWait = std::chrono::seconds(15);
constexpr auto kPollPause = std::chrono::milliseconds(100);
constexpr std::string_view kWorkerTimedOut = "当前桌面未完成图标操作，请使用登录桌面的账户打开 Tarvel 后重试。";

AppError os_error(int code) { return AppError::io(sys::IoError::os(code)); }

// The user's own temporary folder as the worker sees it.
std::string own_temp_folder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return std::filesystem::temp_directory_path().string();
}

// The desktop user's runtime folder: the one they were found by, else /run/user/<uid>. It
// must be theirs and closed to everyone else, so nobody else can plant or read the reply.
std::expected<std::string, AppError> desktop_runtime_folder(std::uint32_t uid) {
  std::string folder = "/run/user/" + std::to_string(uid);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && *runtime != '\0' && ::stat(runtime, &info) == 0 && info.st_uid == uid) folder = runtime;
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) {
    return std::unexpected(AppError::refused(std::string(kNoDesktopUser)));
  }
  return folder;
}

std::string reply_text(const std::expected<json::Value, AppError>& result) {
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  options.separators = std::make_pair(std::string(", "), std::string(": "));
  json::Object reply;
  if (result) {
    reply.push_back("value", *result);
  } else {
    reply.push_back("error", json::Value(result.error().message));
  }
  std::string text = json::py_json_dumps(json::Value(std::move(reply)), options);
  text += '\n';
  return text;
}

struct Unlinker {
  std::string path;
  int fd = -1;
  ~Unlinker() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

bool is_shortcut_reply_name(std::string_view name) {
  constexpr std::string_view kPrefix = "tarvel-shortcut-";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (name.size() < kPrefix.size() + kSuffix.size() || middle.empty()) return false;
  for (char c : middle) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<std::expected<json::Value, AppError>> read_shortcut_reply(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kReplyLimit || bytes.back() != '\n') return std::nullopt;
  auto parsed = json::parse_json_text(bytes);
  if (!parsed) return std::expected<json::Value, AppError>(std::unexpected(AppError::invalid_json(parsed.error())));
  if (const json::Value* error = parsed->get("error"); parsed->is_object() && error != nullptr) {
    if (error->is_string()) return std::expected<json::Value, AppError>(std::unexpected(AppError::refused(error->as_string())));
    json::PyJsonOptions options;
    options.ensure_ascii = true;
    return std::expected<json::Value, AppError>(std::unexpected(AppError::refused(json::py_json_dumps(*error, options))));
  }
  const json::Value* value = parsed->is_object() ? parsed->get("value") : nullptr;
  return std::expected<json::Value, AppError>(value != nullptr ? *value : json::Value());
}

std::expected<json::Value, AppError> run_shortcut_job_in_worker(const std::string& command,
                                                                const std::optional<std::string>& source) {
  auto uid = desktop_user_id();
  if (!uid) return std::unexpected(AppError::refused(std::string(kNoDesktopUser)));
  auto folder = desktop_runtime_folder(*uid);
  if (!folder) return std::unexpected(folder.error());
  Unlinker reply;
  std::string name;
  while (true) {
    name = "tarvel-shortcut-" + crypto::random_token() + ".tmp";
    std::string path = *folder + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(os_error(errno));
    reply.path = path;
    reply.fd = fd;
    if (::fchown(fd, static_cast<uid_t>(*uid), static_cast<gid_t>(-1)) != 0) return std::unexpected(os_error(errno));
    break;
  }
  LauncherCommand launcher = launcher_command({"--shortcut-worker", command, "--shortcut-reply", name});
  if (source && !source->empty()) {
    launcher.args.push_back("--shortcut-source");
    launcher.args.push_back(*source);
  }
  if (auto started = shell_execute_as_desktop_user(launcher.executable, launcher.args, std::nullopt); !started) {
    return std::unexpected(started.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  std::string bytes;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(AppError::refused(std::string(kWorkerTimedOut)));
    bytes.assign(kReplyLimit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(reply.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (auto answer = read_shortcut_reply(bytes)) return *answer;
    std::this_thread::sleep_for(kPollPause);
  }
}

std::expected<void, AppError> run_shortcut_worker_mode(const std::string& worker, const std::optional<std::string>& source,
                                                       const std::optional<std::string>& reply_name) {
  // An elevated worker would leave root-owned icons on the user's desktop.
  if (::geteuid() == 0) return {};
  if (!reply_name || !is_shortcut_reply_name(*reply_name)) return {};
  std::string path = own_temp_folder() + "/" + *reply_name;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  Unlinker handle;
  handle.fd = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::unexpected(os_error(EPERM));
  std::expected<json::Value, AppError> result =
      worker == "bind" ? bind_chrome_shortcut(source.value_or("")) : unbind_chrome_shortcut();
  const std::string text = reply_text(result);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tarvel::browser
