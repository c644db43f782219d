// Which lock guards what, said so that clang's -Wthread-safety checks it; other compilers
// see nothing. std::mutex carries no such annotations in libstdc++, so the guarded state
// goes under Mutex, locked with MutexLock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUILLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLO_THREAD_ANNOTATION(x)
#endif

#define QUILLO_CAPABILITY(name) QUILLO_THREAD_ANNOTATION(capability(name))
#define QUILLO_SCOPED_CAPABILITY QUILLO_THREAD_ANNOTATION(scoped_lockable)
#define QUILLO_GUARDED_BY(lock) QUILLO_THREAD_ANNOTATION(guarded_by(lock))
#define QUILLO_PT_GUARDED_BY(lock) QUILLO_THREAD_ANNOTATION(pt_guarded_by(lock))
#define QUILLO_REQUIRES(...) QUILLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUILLO_EXCLUDES(...) QUILLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUILLO_ACQUIRE(...) QUILLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUILLO_RELEASE(...) QUILLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUILLO_NO_THREAD_SAFETY_ANALYSIS QUILLO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quillo {

class QUILLO_CAPABILITY("mutex") Mutex {
public:
    void lock() QUILLO_ACQUIRE() { mutex_.lock(); }
    void unlock() QUILLO_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for a scope.
class QUILLO_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) QUILLO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() QUILLO_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace quillo
