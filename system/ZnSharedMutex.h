#pragma once
// A mutex in memory that forked processes share, which stays usable when a
// process dies holding it: what it was changing is left as written, each
// field whole or not yet touched.

#include <pthread.h>

#include <cerrno>

// Initialises lock, robust and shared between processes unless
// `processShared` is false (a table one process keeps to itself); false
// when the system refuses.
inline bool ZnInitSharedMutex(pthread_mutex_t& lock, bool processShared = true) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  const bool ready = (!processShared || (pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                                         pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0)) &&
                     pthread_mutex_init(&lock, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return ready;
}

class ZnSharedMutexGuard {
 public:
  explicit ZnSharedMutexGuard(pthread_mutex_t& lock) : lock(lock) {
    if (pthread_mutex_lock(&lock) == EOWNERDEAD) pthread_mutex_consistent(&lock);
  }
  ~ZnSharedMutexGuard() { pthread_mutex_unlock(&lock); }
  ZnSharedMutexGuard(const ZnSharedMutexGuard&) = delete;
  ZnSharedMutexGuard& operator=(const ZnSharedMutexGuard&) = delete;

 private:
  pthread_mutex_t& lock;
};
