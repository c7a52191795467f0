// The desktop application's log, logs/tarvel.log in the data folder: one process-wide
// logger behind common/log's sink that folds repeated messages into one summary line and
// rolls the file over at a million bytes or at local midnight, keeping fourteen older files.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/log/log.h"
#include "desktop/diagnostics/diagnostics_clock.h"

namespace tarvel::diagnostics {

// Opens the file (making the folder), installs the logger as the record sink and the
// failure hook, and writes the start line. Never fails: without a file records are dropped.
void init_logging();
// Writes the summary line of every message whose repeats are still counted.
void flush_log();

// "Tarvel <version> 启动 · Native · <system> · 管理员=<True|False> · 数据目录=<folder>",
// the folder shown with the profile folder as %USERPROFILE%.
std::string start_line(bool admin, const std::string& data_folder);

// The Windows product name and build from the local machine's registry ("Windows 10 "
// read as "Windows 11 " from build 22000 on); without the key, this system's name.
std::string windows_version_text();

// The exception events a previous run left are put ahead of the queue, and the queue is
// written back at quit (see pending_exceptions.h).
void load_pending_exceptions();

using LocalDate = std::tuple<int, int, int>;

// The logger over one file; the process has one (behind init_logging), tests make their own.
class AppLogger {
 public:
  static constexpr std::uint64_t kMaxSize = 999'999;
  static constexpr std::size_t kMaxRepeatEntries = 64;
  static constexpr int kRepeatWindowSeconds = 600;
  static constexpr int kOlderFiles = 14;

  explicit AppLogger(std::filesystem::path file);
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;
  ~AppLogger();

  // Creates the folder and opens the file when none is open; false when none could be.
  bool open();
  // One record with the times taken before the call; debug and trace are dropped.
  void write(log::Level level, std::string_view target, std::string_view message, const ClockReading& now);
  // The summary line of every entry with repeats; the repeat list is emptied.
  void flush(const ClockReading& now);

 private:
  struct RepeatEntry {
    log::Level level;
    std::string target;
    std::string key;
    std::string message;
    std::chrono::steady_clock::time_point first_seen;
    std::uint32_t repeats = 0;
    std::string last_repeat;
  };
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  struct OpenFile {
    std::FILE* handle = nullptr;
    std::uint64_t size = 0;
    std::optional<LocalDate> date;
  };

  static std::optional<OpenFile> open_file(const std::filesystem::path& path);
  std::vector<Line> repeat_handling(log::Level level, const std::string& target, std::string_view message,
                                    const ClockReading& now);
  void write_line(const Line& line, const ClockReading& now);
  void roll_over(const ClockReading& now);
  static Line summary(const RepeatEntry& entry);

  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<OpenFile> file_;
  std::deque<RepeatEntry> repeats_;
};

}  // namespace tarvel::diagnostics
