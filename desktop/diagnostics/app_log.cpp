#include "desktop/diagnostics/app_log.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/log/log.h"
#include "desktop/settings/data_dir.h"
#include "tarvel/build_values.h"

namespace tarvel::diagnostics {

namespace {

struct LogFile {
  std::mutex mutex;
  std::FILE* file = nullptr;
};

LogFile& log_file() {
  static LogFile* file = new LogFile;  // outlives every thread that still logs at exit
  return *file;
}

std::string system_text() {
  struct utsname name {};
  if (::uname(&name) != 0) return "linux";
  return std::string(name.sysname) + "-" + name.release;
}

}  // namespace

std::string start_line(bool admin, const std::string& data_folder) {
  return std::string("Tarvel ") + build_values::version + " 启动 · Native · " + system_text() +
         " · 管理员=" + (admin ? "True" : "False") + " · 数据目录=" + data_folder;
}

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::filesystem::path folder = settings::data_dir() / "logs";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    LogFile& target = log_file();
    if (!error) target.file = std::fopen((folder / "tarvel.log").c_str(), "ab");
    log::set_sink([&target](const log::Record& record) {
      std::string line = log::format_line(record);
      std::lock_guard lock(target.mutex);
      if (target.file == nullptr) return;
      std::fwrite(line.data(), 1, line.size(), target.file);
      // A kill must not lose the lines before it.
      std::fflush(target.file);
    });
  });
  log::info("tarvel", start_line(::geteuid() == 0, settings::data_dir().string()));
}

void flush_log() {
  LogFile& target = log_file();
  std::lock_guard lock(target.mutex);
  if (target.file != nullptr) std::fflush(target.file);
}

void load_pending_exceptions() {}

}  // namespace tarvel::diagnostics
