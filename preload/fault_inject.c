// A fault injector for the program. Preloaded into a dynamically linked
// hand_off (LD_PRELOAD), it stands in front of the pthread functions that
// std::thread, std::mutex and std::condition_variable call, and makes one
// chosen call fail with a chosen error, or sleep before it goes ahead, so that
// a failure the system seldom gives happens for real.
//
//   FAULT_FUNCTION  pthread_join, pthread_mutex_lock or pthread_cond_wait:
//                   the function whose call is chosen; the ones that the
//                   tests fail (a refused thread start needs no injector: a
//                   process limit makes it for real)
//   FAULT_THREAD    main or worker: count only that thread's calls of it
//                   (default: every thread's)
//   FAULT_OBJECT    count only calls on this object of the program, by name:
//                   slot_mutex or slot_filled (the program must export its
//                   symbols, as hand_off_dynamic does); so the C++ library's
//                   own locks are not counted (libc++ takes some)
//   FAULT_CALL      which of those calls, counting from 1 (default 1)
//   FAULT_ERROR     the error it returns, by name (EDEADLK or EINVAL),
//                   without calling the real function
//   FAULT_SLEEP_MS  instead: sleep this long, then call the real function
//   FAULT_TRACE     if set, every call of the chosen function is written to
//                   stderr as "fault: FUNCTION THREAD N"
//
// Without FAULT_FUNCTION, every call goes straight to the real function. Any
// other misuse is reported on stderr and ends the process with status 99, so
// that a test whose fault was never armed cannot pass by accident.
#define _GNU_SOURCE
#define PRELOADED "fault_inject"
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "interpose.h"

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

// A count in decimal digits alone, "12" but not "12ms" or " 12"; 0 for
// anything else, which no setting takes.
static long count(const char* text) {
  char* end;
  errno = 0;
  const long value = strtol(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 ? value : 0;
}

static void configure(void) {
  fault_function = getenv("FAULT_FUNCTION");
  if (fault_function == NULL) return;
  static const char* const functions[] = {"pthread_join", "pthread_mutex_lock",
                                          "pthread_cond_wait"};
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
  if (call != NULL && (fault_call = count(call)) < 1)
    misuse("FAULT_CALL is not a count from 1", call);

  static const struct {
    const char* name;
    int value;
  } errors[] = {{"EDEADLK", EDEADLK}, {"EINVAL", EINVAL}};
  const char* error = getenv("FAULT_ERROR");
  const char* sleep_ms = getenv("FAULT_SLEEP_MS");
  if ((error == NULL) == (sleep_ms == NULL))
    misuse("give exactly one of FAULT_ERROR and FAULT_SLEEP_MS", error ? error : sleep_ms);
  for (size_t i = 0; error != NULL && i < sizeof errors / sizeof *errors; ++i)
    if (strcmp(error, errors[i].name) == 0) fault_error = errors[i].value;
  if (error != NULL && fault_error == 0) misuse("FAULT_ERROR is not an error it knows", error);
  if (sleep_ms != NULL && (fault_sleep_ms = count(sleep_ms)) < 1)
    misuse("FAULT_SLEEP_MS is not a count of milliseconds", sleep_ms);

  fault_trace = getenv("FAULT_TRACE") != NULL;
}

// The error for this call of `name` on `object`, or 0 to make the real call;
// a call chosen for sleeping sleeps here, then makes it.
static int fault(const char* name, const void* object) {
  pthread_once(&configured, configure);
  if (fault_function == NULL || strcmp(name, fault_function) != 0) return 0;
  if (fault_object != NULL && object != fault_object) return 0;
  const int main_calls = on_main();
  if ((fault_thread == main_thread && !main_calls) || (fault_thread == worker_thread && main_calls))
    return 0;
  const long call = atomic_fetch_add(&calls, 1) + 1;
  if (fault_trace)
    fprintf(stderr, "fault: %s %s %ld\n", name, main_calls ? "main" : "worker", call);
  if (call != fault_call) return 0;
  if (fault_error != 0) return fault_error;
  const struct timespec pause = {fault_sleep_ms / 1000, fault_sleep_ms % 1000 * 1000000};
  nanosleep(&pause, NULL);
  return 0;
}

// Each stand-in fails or delays its call as configured, then makes it.
#define STAND_IN(name, type, object, ...) \
  REAL(name, type);                       \
  const int error = fault(#name, object); \
  return error ? error : real_##name(__VA_ARGS__)

int pthread_join(pthread_t thread, void** result) {
  STAND_IN(pthread_join, join_fn, NULL, thread, result);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  STAND_IN(pthread_mutex_lock, mutex_fn, mutex, mutex);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  STAND_IN(pthread_cond_wait, wait_fn, cond, cond, mutex);
}
