// The lock rules in a form the compiler checks: clang's thread-safety
// attributes (-Wthread-safety), which the test command compiles the plug-in
// with. Other compilers see nothing of them.
//
// CAPABILITY names a lock type; GUARDED_BY a variable that only its holder
// may read or write, PT_GUARDED_BY what a pointer points to; REQUIRES /
// REQUIRES_SHARED a function whose caller holds the lock (shared: with other
// readers); EXCLUDES one whose caller must not hold it (it takes the lock
// itself); ACQUIRE, ACQUIRE_SHARED, RELEASE, RELEASE_SHARED and
// TRY_ACQUIRE the functions that take and give back a lock;
// SCOPED_CAPABILITY an object that holds a lock for its scope;
// NO_THREAD_SAFETY_ANALYSIS a function the analysis skips (every use says
// why). Only what the plug-in uses is defined.
#pragma once

#if defined(__clang__)
#define CP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CP_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) CP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CP_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CP_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CP_THREAD_ANNOTATION(no_thread_safety_analysis)
