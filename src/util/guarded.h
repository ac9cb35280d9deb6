#pragma once
// A value behind a lock of its own, reachable only while that lock is held.
#include <mutex>
#include <utility>

#include "util/thread_annotations.h"

namespace util {

template <class T>
class Locked;

// Holds `T` and its lock. The value is reached through `with_locked`, or for the length of a
// scope through a `Locked` handle (where a second lock is taken inside the first, so that the
// analysis sees both). Not reentrant: a holder must not lock it again.
template <class T>
class TSA_CAPABILITY("mutex") Guarded {
 public:
  Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Calls `fn` with the value, the lock held throughout; answers what `fn` answers.
  template <class F>
  decltype(auto) with_locked(F&& fn) TSA_EXCLUDES(this) {
    Hold hold(*this);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with_locked(F&& fn) const TSA_EXCLUDES(this) {
    Hold hold(*this);
    return std::forward<F>(fn)(std::as_const(value_));
  }

 private:
  friend class Locked<T>;
  void lock() const TSA_ACQUIRE() { mutex_.lock(); }
  void unlock() const TSA_RELEASE() { mutex_.unlock(); }

  class TSA_SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(const Guarded& guarded) TSA_ACQUIRE(guarded) : guarded_(guarded) {
      guarded_.lock();
    }
    ~Hold() TSA_RELEASE() { guarded_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    const Guarded& guarded_;
  };

  mutable std::mutex mutex_;
  T value_ TSA_GUARDED_BY(this){};
};

// The value of a `Guarded`, its lock held from construction until `unlock` or the end of the
// handle's scope.
template <class T>
class TSA_SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(Guarded<T>& guarded) TSA_ACQUIRE(guarded) : guarded_(guarded) { guarded_.lock(); }
  ~Locked() TSA_RELEASE() {
    if (held_) guarded_.unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Lets go of the lock before the scope ends; the value must not be used afterwards.
  void unlock() TSA_RELEASE() {
    held_ = false;
    guarded_.unlock();
  }

  // The handle holds the lock for as long as the value is reachable through it.
  T& operator*() const TSA_NO_ANALYSIS { return guarded_.value_; }
  T* operator->() const TSA_NO_ANALYSIS { return &guarded_.value_; }

 private:
  Guarded<T>& guarded_;
  bool held_ = true;
};

}  // namespace util
