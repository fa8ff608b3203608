// A fault injector for the program's failure paths. Preloaded into a
// dynamically linked hand_off (LD_PRELOAD), it stands in front of the pthread
// functions that std::thread, std::mutex and std::condition_variable call,
// and makes one chosen call fail with a chosen error, or sleep before it goes
// ahead, so that a failure the system seldom gives happens for real.
//
//   FAULT_FUNCTION  pthread_create, pthread_join, pthread_mutex_lock,
//                   pthread_mutex_unlock, pthread_cond_wait or
//                   pthread_cond_signal: the function whose call is chosen
//   FAULT_THREAD    main or worker: count only that thread's calls of it
//                   (default: every thread's)
//   FAULT_OBJECT    count only calls on this object of the program, by name:
//                   slot_mutex or slot_filled (the program must export its
//                   symbols, as hand_off_dynamic does); so the C++ library's
//                   own locks are not counted (libc++ takes some)
//   FAULT_CALL      which of those calls, counting from 1 (default 1)
//   FAULT_ERROR     the error it returns, by name (EAGAIN, EDEADLK, EINVAL,
//                   EPERM, ESRCH), without calling the real function
//   FAULT_SLEEP_MS  instead: sleep this long, then call the real function
//   FAULT_TRACE     if set, every call of the chosen function is written to
//                   stderr as "fault: FUNCTION THREAD N"
//
// With FAULT_FUNCTION unset, every call goes straight to the real function.
// Any other misuse is reported on stderr and ends the process with status 99,
// so that a test whose fault was never armed cannot pass by accident.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum thread_filter { any_thread, main_thread, worker_thread };

// Read once, before the first call is counted, then only read.
static pthread_once_t configured = PTHREAD_ONCE_INIT;
static const char* fault_function;
static enum thread_filter fault_thread;
static const void* fault_object;  // NULL: calls on any object count
static long fault_call = 1;
static int fault_error;
static long fault_sleep_ms;
static int fault_trace;
// Calls of fault_function on the threads that fault_thread names, so far.
static atomic_long calls;

static _Noreturn void misuse(const char* what, const char* value) {
  fprintf(stderr, "fault_inject: %s: '%s'\n", what, value ? value : "");
  _exit(99);
}

static void configure(void) {
  fault_function = getenv("FAULT_FUNCTION");
  if (fault_function == NULL) return;
  static const char* const functions[] = {"pthread_create",     "pthread_join",
                                          "pthread_mutex_lock", "pthread_mutex_unlock",
                                          "pthread_cond_wait",  "pthread_cond_signal"};
  int known = 0;
  for (size_t i = 0; i < sizeof functions / sizeof *functions; ++i)
    known |= strcmp(fault_function, functions[i]) == 0;
  if (!known) misuse("FAULT_FUNCTION is none of the functions it can fail", fault_function);

  const char* thread = getenv("FAULT_THREAD");
  if (thread == NULL)
    fault_thread = any_thread;
  else if (strcmp(thread, "main") == 0)
    fault_thread = main_thread;
  else if (strcmp(thread, "worker") == 0)
    fault_thread = worker_thread;
  else
    misuse("FAULT_THREAD is neither main nor worker", thread);

  const char* object = getenv("FAULT_OBJECT");
  if (object != NULL && (fault_object = dlsym(RTLD_DEFAULT, object)) == NULL)
    misuse("FAULT_OBJECT names nothing that the program exports", object);

  const char* call = getenv("FAULT_CALL");
  if (call != NULL && (fault_call = strtol(call, NULL, 10)) < 1)
    misuse("FAULT_CALL is not a count from 1", call);

  static const struct {
    const char* name;
    int value;
  } errors[] = {{"EAGAIN", EAGAIN},
                {"EDEADLK", EDEADLK},
                {"EINVAL", EINVAL},
                {"EPERM", EPERM},
                {"ESRCH", ESRCH}};
  const char* error = getenv("FAULT_ERROR");
  const char* sleep_ms = getenv("FAULT_SLEEP_MS");
  if ((error == NULL) == (sleep_ms == NULL))
    misuse("give exactly one of FAULT_ERROR and FAULT_SLEEP_MS", error ? error : sleep_ms);
  for (size_t i = 0; error != NULL && i < sizeof errors / sizeof *errors; ++i)
    if (strcmp(error, errors[i].name) == 0) fault_error = errors[i].value;
  if (error != NULL && fault_error == 0) misuse("FAULT_ERROR is not an error it knows", error);
  if (sleep_ms != NULL && (fault_sleep_ms = strtol(sleep_ms, NULL, 10)) < 1)
    misuse("FAULT_SLEEP_MS is not a count of milliseconds", sleep_ms);

  fault_trace = getenv("FAULT_TRACE") != NULL;
}

static void* real(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (function == NULL) misuse("no real function behind", name);
  return function;
}

// The error for this call of `name` on `object`, or 0 to make the real call;
// a call chosen for sleeping sleeps here, then makes it.
static int fault(const char* name, const void* object) {
  pthread_once(&configured, configure);
  if (fault_function == NULL || strcmp(name, fault_function) != 0) return 0;
  if (fault_object != NULL && object != fault_object) return 0;
  const int on_main = syscall(SYS_gettid) == getpid();
  if ((fault_thread == main_thread && !on_main) || (fault_thread == worker_thread && on_main))
    return 0;
  const long call = atomic_fetch_add(&calls, 1) + 1;
  if (fault_trace) fprintf(stderr, "fault: %s %s %ld\n", name, on_main ? "main" : "worker", call);
  if (call != fault_call) return 0;
  if (fault_error != 0) return fault_error;
  const struct timespec pause = {fault_sleep_ms / 1000, fault_sleep_ms % 1000 * 1000000};
  nanosleep(&pause, NULL);
  return 0;
}

// Each stand-in looks up the real function on its first call; a racing
// second lookup finds the same pointer, so the store needs no lock.
#define REAL(name, type)            \
  static _Atomic(type) real_##name; \
  if (real_##name == NULL) real_##name = (type)real(#name)

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  REAL(pthread_create, create_fn);
  const int error = fault("pthread_create", NULL);
  return error ? error : real_pthread_create(thread, attr, start, arg);
}

typedef int (*join_fn)(pthread_t, void**);
int pthread_join(pthread_t thread, void** result) {
  REAL(pthread_join, join_fn);
  const int error = fault("pthread_join", NULL);
  return error ? error : real_pthread_join(thread, result);
}

typedef int (*mutex_fn)(pthread_mutex_t*);
int pthread_mutex_lock(pthread_mutex_t* mutex) {
  REAL(pthread_mutex_lock, mutex_fn);
  const int error = fault("pthread_mutex_lock", mutex);
  return error ? error : real_pthread_mutex_lock(mutex);
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  REAL(pthread_mutex_unlock, mutex_fn);
  const int error = fault("pthread_mutex_unlock", mutex);
  return error ? error : real_pthread_mutex_unlock(mutex);
}

typedef int (*wait_fn)(pthread_cond_t*, pthread_mutex_t*);
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  REAL(pthread_cond_wait, wait_fn);
  const int error = fault("pthread_cond_wait", cond);
  return error ? error : real_pthread_cond_wait(cond, mutex);
}

typedef int (*signal_fn)(pthread_cond_t*);
int pthread_cond_signal(pthread_cond_t* cond) {
  REAL(pthread_cond_signal, signal_fn);
  const int error = fault("pthread_cond_signal", cond);
  return error ? error : real_pthread_cond_signal(cond);
}
