#pragma once
// Values behind locks of their own, reachable only while clang's analysis sees the lock held.
#include <mutex>

#include "util/thread_annotations.h"

namespace util {

// How a lock stands to the others; clang's analysis checks it wherever one function takes
// two locks.
// - Ordered: taken with the other ordered locks in the order their declarations give
//   (TSA_ACQUIRED_BEFORE), the last of them before `lone_held`, which is before
//   `leaf_held`, so that none is taken inside a lone lock or a leaf.
// - Lone: held with no other lock of ours but a leaf inside it; its declaration places it
//   before the first ordered lock, so that it is not taken inside one either.
// - Leaf: taken inside any other, with no lock of ours inside it.
enum class LockKind { Ordered, Lone, Leaf };

// Stand-ins that the analysis counts as held while a lone lock, or a leaf, is held.
struct TSA_CAPABILITY("lock kind") LockKindHeld {};
inline LockKindHeld leaf_held;
inline LockKindHeld lone_held TSA_ACQUIRED_BEFORE(leaf_held);

template <class T, LockKind K>
class Locked;

// Holds `T` and its lock. The value is reached through `held()` while a `Locked` handle
// holds the lock; the analysis refuses a use before or after. Not reentrant.
template <class T, LockKind K = LockKind::Ordered>
class TSA_CAPABILITY("mutex") Guarded {
 public:
  Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A named function: clang 19 cannot name the lock that an operator requires.
  T& held() TSA_REQUIRES(this) { return value_; }
  const T& held() const TSA_REQUIRES(this) { return value_; }

 private:
  friend class Locked<T, K>;
  // The analysis follows the `Locked` handle, not these: they are reached only from it.
  void lock() const { mutex_.lock(); }
  void unlock() const { mutex_.unlock(); }

  mutable std::mutex mutex_;
  T value_{};  // reached only through `held()`, which requires the lock
};

// Holds a `Guarded`'s lock from construction until `unlock` or the end of the scope.
template <class T, LockKind K>
class TSA_SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(const Guarded<T, K>& guarded) requires(K == LockKind::Ordered)
      TSA_ACQUIRE(guarded)
      : guarded_(guarded) {
    guarded_.lock();
  }
  explicit Locked(const Guarded<T, K>& guarded) requires(K == LockKind::Lone)
      TSA_ACQUIRE(guarded, lone_held)
      : guarded_(guarded) {
    guarded_.lock();
  }
  explicit Locked(const Guarded<T, K>& guarded) requires(K == LockKind::Leaf)
      TSA_ACQUIRE(guarded, leaf_held)
      : guarded_(guarded) {
    guarded_.lock();
  }
  ~Locked() TSA_RELEASE() {
    if (held_) guarded_.unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Lets go of the lock before the scope ends.
  void unlock() TSA_RELEASE() {
    held_ = false;
    guarded_.unlock();
  }

 private:
  const Guarded<T, K>& guarded_;
  bool held_ = true;
};

// One guide for the three constructors, whose own guides would be equally good.
template <class T, LockKind K>
Locked(const Guarded<T, K>&) -> Locked<T, K>;

// A leaf lock for state that a condition variable waits on: the state is declared
// TSA_GUARDED_BY it and read under a `MutexLock`.
class TSA_CAPABILITY("mutex") Mutex {
 public:
  // Held through a `MutexLock`, which the analysis follows; a lock taken with these alone
  // is not seen as held.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a `Mutex` for the scope. A `std::condition_variable_any` may wait on it: the wait
// lets go and takes it again, which the analysis cannot see, so wait in a loop that reads
// the state here, under the lock.
class TSA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TSA_ACQUIRE(mutex, leaf_held) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TSA_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For the condition variable alone.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

}  // namespace util
