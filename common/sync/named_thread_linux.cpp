#include <pthread.h>

#include <array>
#include <optional>
#include <string>

#include "common/sync/named_thread.h"

namespace tarvel::sync {

namespace {
thread_local std::optional<std::string> given_name;

struct SizedWork {
  const std::string& name;
  const std::function<void()>& work;
};

void* run_sized_work(void* arg) {
  const auto& sized = *static_cast<const SizedWork*>(arg);
  set_current_thread_name(sized.name);
  (void)run_guarded(sized.name, sized.work);
  return nullptr;
}
}  // namespace

bool run_named_on_sized_stack(const std::string& name, std::size_t stack_size, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  SizedWork sized{name, work};
  pthread_t thread;
  bool ok = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
            pthread_create(&thread, &attr, run_sized_work, &sized) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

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
