// The byte stream of the service pipe with one deadline for every read and write. On
// Linux the pipe is a Unix stream socket in the service's run folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sys/io_error.h"

namespace tarvel::platform {

inline constexpr std::string_view kTunPipeName = "Tarvel.Tun.v1";
inline constexpr std::string_view kDefaultServiceRunDir = "/run/tarvel";

// Where the service listens: `run_dir` of the test endpoints file in test builds.
std::filesystem::path tun_pipe_path();

// Who serves the other end of a connected pipe.
struct PipePeer {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
};

enum class PipeOpenFailure { absent, busy, other };

class PipeStream {
 public:
  PipeStream() = default;
  // Takes the connected descriptor; the deadline starts 30 s ahead.
  PipeStream(int fd, std::string timeout_text);
  PipeStream(PipeStream&& other) noexcept;
  PipeStream& operator=(PipeStream&& other) noexcept;
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream();

  // 0 means the pipe has ended (also when the peer reset it).
  std::expected<std::size_t, sys::IoError> read(char* data, std::size_t size);
  // 0 means the peer has gone; never raises a signal.
  std::expected<std::size_t, sys::IoError> write(const char* data, std::size_t size);
  void set_deadline(std::chrono::steady_clock::duration from_now);
  std::optional<PipePeer> peer() const;
  bool is_open() const { return fd_ >= 0; }
  // The connected socket on Linux, the pipe's handle value on Windows; -1 when closed.
  int native() const { return fd_; }
  void close();

 private:
  // Waits until the descriptor is ready or the deadline passes.
  std::expected<void, sys::IoError> wait_ready(bool for_write);

  int fd_ = -1;
  std::chrono::steady_clock::time_point deadline_{};
  std::string timeout_text_;
};

// One attempt to open the pipe at `path`.
std::expected<PipeStream, PipeOpenFailure> open_pipe(const std::filesystem::path& path, std::string timeout_text);

}  // namespace tarvel::platform
