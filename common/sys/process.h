// Starting child programs with piped standard streams, their own process group, and
// optionally tied to this process's life so that they die with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sys/io_error.h"

namespace tarvel::sys {

// One change to the inherited environment; no value removes the variable.
struct EnvVar {
  std::string name;
  std::optional<std::string> value;
};

// What to run. A program name without a path separator is looked up in PATH (the
// command's own PATH when it sets one).
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool clear_env = false;
  std::vector<EnvVar> env;
  std::string working_dir;  // empty: this process's
};

// SameAsStdout, for standard error only: it goes wherever standard output goes, in one
// stream with it (as a shell's 2>&1).
// File: the stream is the open file given in SpawnOptions::files (a duplicate of it).
enum class Stdio { Inherit, Null, Pipe, SameAsStdout, File };

struct SpawnOptions {
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child leads a process group of its own, so that it can be killed with
  // everything it started.
  bool new_process_group = false;
  // The child is killed by the system when this process ends, however it ends.
  bool kill_on_close = false;
  // Windows: the child gets no console window (a console program started from the
  // window would otherwise open one). Nothing elsewhere.
  bool no_window = false;
  // The child keeps only these capabilities (a bit per capability number) in its bounding
  // set and every other set; none leaves them as inherited.
  std::optional<std::uint64_t> capabilities;
  // Neither the child nor anything it runs can gain privileges on exec.
  bool no_new_privs = false;
  // Open files (descriptors) for the streams whose mode is File: stdin, stdout, stderr;
  // the child gets duplicates, the caller keeps its own.
  int files[3] = {-1, -1, -1};
};

// One owned end of a pipe. Reads and writes retry interrupted calls; a write to a pipe
// whose reader has gone fails instead of raising a signal.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(PipeEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int native() const { return fd_; }
  // 0 means the pipe has ended.
  std::expected<std::size_t, IoError> read(char* buffer, std::size_t size);
  std::expected<std::size_t, IoError> write(const char* data, std::size_t size);
  std::expected<void, IoError> write_all(std::string_view data);
  // Appends everything up to the end of the pipe; on an error, what was read stays in out.
  std::expected<void, IoError> read_to_end(std::string& out);
  void close();
  // A second handle on the same open file; both share one file position.
  std::expected<PipeEnd, IoError> duplicate() const;

 private:
  int fd_ = -1;
};

// Creates or empties the file and opens it for writing, owner-only when created.
std::expected<PipeEnd, IoError> open_for_writing(const std::string& path);
// Opens an existing file for reading from its start.
std::expected<PipeEnd, IoError> open_for_reading(const std::string& path);

class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Closes the pipes and collects the exit status when the child has already ended;
  // never kills and never blocks.
  ~Process();

  std::uint32_t id() const { return pid_; }
  bool kill_on_close() const { return kill_on_close_; }
  bool own_group() const { return own_group_; }

  PipeEnd take_stdin() { return std::move(stdin_); }
  PipeEnd take_stdout() { return std::move(stdout_); }
  PipeEnd take_stderr() { return std::move(stderr_); }

  // The exit code once the child has ended, none while it runs. A child ended by a
  // signal reports 128 plus the signal number, as shells do.
  std::expected<std::optional<int>, IoError> try_wait();
  std::expected<int, IoError> wait();
  // Kills the child at once; an ended child is not an error.
  std::expected<void, IoError> kill();
  // Kills the child's whole process group while the child is still there to vouch for
  // it; the child alone when it has no group of its own.
  std::expected<void, IoError> kill_group();

 private:
  friend std::expected<Process, IoError> spawn(const Command&, const SpawnOptions&);

  std::uint32_t pid_ = 0;
  bool kill_on_close_ = false;
  bool own_group_ = false;
  std::optional<int> exit_code_;
  PipeEnd stdin_;
  PipeEnd stdout_;
  PipeEnd stderr_;
};

// Starts the program. Errors of the start itself (program not found, not executable,
// bad working folder) come back here and no child is left behind.
std::expected<Process, IoError> spawn(const Command& command, const SpawnOptions& options);

// Starts the one thread that starts every kill-on-close child (a child is tied to the
// thread that started it, so that thread lives as long as the process). Idempotent;
// after a failure the next call tries again.
std::expected<void, IoError> start_spawner();

std::uint32_t current_process_id();

// When a still running process was created, as a Windows file time (100 ns units since
// 1601-01-01 UTC): a process id alone can be reused, the creation time tells the two
// apart. 0 when the process exists but may not be queried; none when there is no such
// process or it has ended (a zombie counts as ended); an error for other failures.
std::expected<std::optional<std::uint64_t>, IoError> query_process_start(std::uint32_t pid);

// A process's start for telling it apart from another process of the same id across
// processes and clock steps: `stamp` no step of the wall clock changes (Linux: the start
// after boot; Windows: the creation time), `unix_seconds` is the creation time in whole
// seconds since 1970-01-01 UTC as the wall clock places it now. Both 0 when the process
// exists but may not be queried; none when there is none (a zombie counts as ended).
struct ProcessStart {
  std::uint64_t stamp = 0;
  std::uint64_t unix_seconds = 0;
};
std::expected<std::optional<ProcessStart>, IoError> query_process_start_now(std::uint32_t pid);

// Whether a process with this id runs (also one of another user); false for 0 and for a
// zombie.
bool process_alive(std::uint32_t pid);

// The full path of the running program's file.
std::expected<std::string, IoError> executable_path();

#ifndef _WIN32
// The program file a process runs, by the path it was started from: a program whose file
// was replaced while it runs (a package update) is still that program. None when the
// process has ended or may not be looked at.
std::optional<std::string> process_program_path(std::uint32_t pid);
// The same for a /proc/PID/exe link's text already read.
std::string program_path_of_link(std::string target);
#endif

}  // namespace tarvel::sys
