// Lock annotations for clang's -Wthread-safety analysis. Other compilers see
// nothing: the macros are empty there.
#pragma once

#if defined(__clang__)
#define JYB_TS_ATTR(x) __attribute__((x))
#else
#define JYB_TS_ATTR(x)
#endif

// A type that is a lock.
#define JYB_CAPABILITY(name) JYB_TS_ATTR(capability(name))
// A type whose objects hold a lock for their lifetime.
#define JYB_SCOPED_CAPABILITY JYB_TS_ATTR(scoped_lockable)
// Data that may be read or written only while the lock is held.
#define JYB_GUARDED_BY(lock) JYB_TS_ATTR(guarded_by(lock))
// Data behind the pointer may be reached only while the lock is held.
#define JYB_PT_GUARDED_BY(lock) JYB_TS_ATTR(pt_guarded_by(lock))
// The caller must hold (or must not hold) the lock.
#define JYB_REQUIRES(...) JYB_TS_ATTR(requires_capability(__VA_ARGS__))
#define JYB_EXCLUDES(...) JYB_TS_ATTR(locks_excluded(__VA_ARGS__))
// The function takes or gives back the lock.
#define JYB_ACQUIRE(...) JYB_TS_ATTR(acquire_capability(__VA_ARGS__))
#define JYB_RELEASE(...) JYB_TS_ATTR(release_capability(__VA_ARGS__))
// Not checked: for code whose safety rests on an argument the analysis cannot follow.
#define JYB_NO_THREAD_SAFETY_ANALYSIS JYB_TS_ATTR(no_thread_safety_analysis)
