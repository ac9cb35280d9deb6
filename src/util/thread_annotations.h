#pragma once
// Clang's thread-safety attributes, so that its analysis (-Wthread-safety) checks which lock
// guards what and in which order locks are taken. Other compilers see nothing.
#if defined(__clang__)
#define TSA_ATTRIBUTE(x) __attribute__((x))
#else
#define TSA_ATTRIBUTE(x)
#endif

#define TSA_CAPABILITY(kind) TSA_ATTRIBUTE(capability(kind))
#define TSA_SCOPED_CAPABILITY TSA_ATTRIBUTE(scoped_lockable)
#define TSA_GUARDED_BY(lock) TSA_ATTRIBUTE(guarded_by(lock))
#define TSA_ACQUIRED_BEFORE(...) TSA_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define TSA_ACQUIRE(...) TSA_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TSA_RELEASE(...) TSA_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TSA_REQUIRES(...) TSA_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TSA_EXCLUDES(...) TSA_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TSA_NO_ANALYSIS TSA_ATTRIBUTE(no_thread_safety_analysis)
