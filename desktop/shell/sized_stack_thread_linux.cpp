/*
 * Runs a function on a new thread with the requested stack size and waits for it; false means the
 * function never ran.
 */
#include <pthread.h>

#include "desktop/shell/asset_table.h"

namespace tarvel::shell {

namespace {

void* run_work(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool run_on_sized_stack(std::size_t stack_size, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_size) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attr, run_work, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  // The thread uses the caller's function through a pointer, so returning earlier could leave it
  // dangling.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace tarvel::shell
