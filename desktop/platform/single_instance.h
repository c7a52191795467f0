// Making sure one desktop instance runs per user session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::platform {

inline constexpr std::string_view kSingleInstanceName = "Tarvel.SingleInstance";

// The name of the desktop's lock on Linux: one per user and graphical session, as the
// session's window is the one a second instance brings forward.
std::string single_instance_name(const char* display);
// This session's name of the desktop's lock: on Linux after the display; on Windows the
// session's own namespace already holds it apart, and the name is the one fixed name.
std::string session_instance_name();

// The outcome of taking a name: this process holds it, another one does, or no lock can be
// made at all, which says why (the folder or file, and the system's error).
struct InstanceTake {
  enum class State { taken, held, unavailable };
  State state = State::held;
  std::string failure;

  static InstanceTake taken() { return {State::taken, {}}; }
  static InstanceTake held() { return {State::held, {}}; }
  static InstanceTake unavailable(std::string why) { return {State::unavailable, std::move(why)}; }
  bool took() const { return state == State::taken; }
};

// Taken when this process is the first instance; held when another one still holds the name
// after waiting up to wait_seconds (negative or NaN count as 0), tried every 250 ms; at once
// unavailable when no lock can be made. The name stays taken until this process ends,
// however it ends.
InstanceTake acquire_single_instance(double wait_seconds);

// The same for a lock of another name. Names are per user: on Linux a file lock in the
// user's runtime folder (XDG_RUNTIME_DIR; without one, a 0700 folder under the user's
// cache folder), which no other user can enter.
InstanceTake acquire_instance_lock(std::string_view name, double wait_seconds);

// One attempt; the platform's part.
InstanceTake try_take_instance_name(std::string_view name);

// The process that holds the lock of this name, when it can be found.
std::optional<std::uint32_t> instance_lock_holder(std::string_view name);
// The holder of this session's desktop lock.
std::optional<std::uint32_t> single_instance_holder();

}  // namespace tarvel::platform
