// Locks the compiler checks: Clang's thread-safety analysis (-Wthread-safety), which the build
// of ./run test turns on for the core. The macros say which lock guards a field and which lock a
// function needs held; for other compilers they expand to nothing. Mutex, LockGuard and
// UniqueLock are std::mutex, std::lock_guard and std::unique_lock with those annotations: the
// standard library's own carry none.
//
// The lock order, for every thread (a lock may only be taken while holding those before it):
//   1. CanPortBuffers::commandLock  (one exchange at a time on a device), then either of
//   2. HidChannel::queueLock        (the exchange queues its request) or
//      ReplyMailbox::replyLock      (the exchange waits for its reply under it)
//   -- and apart from those --
//   1. ExSlot::waitLock             (a waiter looks at the rings before it sleeps)
//   2. CanPortBuffers::rxLock[p] or CanPortBuffers::txLock[p]  (one at a time)
// Every other lock (ExSlot::goneLock, the queue lock outside an exchange) is taken with none of
// these held; the locks of the backends are their own.
// The analysis checks which locks a function holds, not this order; ThreadSanitizer's runs report
// an inversion of it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TALVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TALVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TALVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TALVO_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TALVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TALVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TALVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace talvo {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    // For a condition variable's wait, through UniqueLock::native().
    std::mutex& native() { return m_; }

  private:
    std::mutex m_;
};

class SCOPED_CAPABILITY LockGuard {
  public:
    explicit LockGuard(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    Mutex& m_;
};

// A lock a condition variable can wait on: the wait releases and retakes it, which the analysis
// does not see, and need not, since the lock is held again whenever the wait returns.
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace talvo
