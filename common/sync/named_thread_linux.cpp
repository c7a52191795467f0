#include <pthread.h>

#include <array>

#include "common/sync/named_thread.h"

namespace tarvel::sync {

void set_current_thread_name(std::string_view name) {
  // The kernel refuses names of 16 bytes or more, so keep the first 15.
  std::string kept(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kept.c_str());
}

std::string current_thread_name() {
  std::array<char, 64> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return std::string(buffer.data());
}

}  // namespace tarvel::sync
