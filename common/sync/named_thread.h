// Threads with names that show in the system's process tools. Linux keeps the first 15
// bytes of a name ("tarvel-exit-monitor" shows as "tarvel-exit-mon").
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/sync/thread_fault.h"

namespace tarvel::sync {

// Names the calling thread.
void set_current_thread_name(std::string_view name);
// The calling thread's name as the system keeps it.
std::string current_thread_name();
// The whole name the calling thread was given with set_current_thread_name (the system
// keeps only 15 bytes), else the system's name.
std::string full_thread_name();

// The system's error text for the calling thread's last start that failed, for its log line.
std::string& last_spawn_error();

// Starts a named thread; none when the system cannot start one (last_spawn_error then says
// why). A fault escaping the body is reported under the name and ends the thread.
template <typename F>
std::optional<std::jthread> spawn_named(std::string name, F&& body) {
  try {
    if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
      return std::jthread([name = std::move(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
        set_current_thread_name(name);
        (void)run_guarded(name, body, std::move(stop));
      });
    } else {
      return std::jthread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        set_current_thread_name(name);
        (void)run_guarded(name, body);
      });
    }
  } catch (const std::system_error& error) {
    last_spawn_error() = error.code().message();
    return std::nullopt;
  }
}

// Starts a named thread that nobody joins; false when it cannot be started.
template <typename F>
bool spawn_detached_named(std::string name, F&& body) {
  auto thread = spawn_named(std::move(name), std::forward<F>(body));
  if (!thread) return false;
  thread->detach();
  return true;
}

// Runs `work` on a thread named `name` with a stack of `stack_size` bytes and waits for it
// to end; false when the system cannot start such a thread. A fault escaping `work` is
// reported under the name and ends the thread, as with spawn_named.
bool run_named_on_sized_stack(const std::string& name, std::size_t stack_size, const std::function<void()>& work);

}  // namespace tarvel::sync
