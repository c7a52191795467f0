#include <pthread.h>

#include <array>
#include <optional>
#include <string>

#include "common/sync/named_thread.h"

namespace tarvel::sync {

namespace {
thread_local std::optional<std::string> given_name;
}  // namespace

void set_current_thread_name(std::string_view name) {
  given_name = std::string(name);
  // The kernel refuses names of 16 bytes or more, so keep the first 15.
  std::string kept(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kept.c_str());
}

std::string full_thread_name() { return given_name ? *given_name : current_thread_name(); }

std::string current_thread_name() {
  std::array<char, 64> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return std::string(buffer.data());
}

std::string& last_spawn_error() {
  thread_local std::string text;
  return text;
}

}  // namespace tarvel::sync
