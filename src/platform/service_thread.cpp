/*
 * Starts a detached pthread with a stack size chosen by the caller, moving the task to the heap so
 * that it outlives the starting call; the new thread takes it over and destroys it after running
 * it.
 */
#include "platform/service_thread.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace tolvo {
namespace {

void* run(void* argument) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
  (*task)();
  return nullptr;
}

}  // namespace

void start_service_thread(std::function<void()> task, std::size_t stack) {
  pthread_attr_t attributes;
  if (int rc = ::pthread_attr_init(&attributes); rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, stack);
  // Until the thread exists this pointer owns the task, so a failed start frees it.
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attributes, run, owned.get());
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  owned.release();  // the thread owns it now
}

}  // namespace tolvo
