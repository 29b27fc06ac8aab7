// Clang's thread-safety attributes under short names: which lock guards a field, which
// functions take, give back or need a lock. The clang build checks them (-Wthread-safety);
// with other compilers they expand to nothing.
#pragma once

#if defined(__clang__)
#define ZINDLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZINDLE_THREAD_ANNOTATION(x)
#endif

#define ZINDLE_CAPABILITY(name) ZINDLE_THREAD_ANNOTATION(capability(name))
#define ZINDLE_SCOPED_CAPABILITY ZINDLE_THREAD_ANNOTATION(scoped_lockable)
#define ZINDLE_GUARDED_BY(lock) ZINDLE_THREAD_ANNOTATION(guarded_by(lock))
#define ZINDLE_PT_GUARDED_BY(lock) ZINDLE_THREAD_ANNOTATION(pt_guarded_by(lock))
#define ZINDLE_ACQUIRE(...) ZINDLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZINDLE_RELEASE(...) ZINDLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZINDLE_REQUIRES(...) ZINDLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZINDLE_EXCLUDES(...) ZINDLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZINDLE_ASSERT_CAPABILITY(lock) ZINDLE_THREAD_ANNOTATION(assert_capability(lock))
#define ZINDLE_RETURN_CAPABILITY(lock) ZINDLE_THREAD_ANNOTATION(lock_returned(lock))
#define ZINDLE_NO_THREAD_SAFETY_ANALYSIS ZINDLE_THREAD_ANNOTATION(no_thread_safety_analysis)
