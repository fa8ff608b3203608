// A fault injector and tracer for the program. Preloaded into a dynamically
// linked hand_off (LD_PRELOAD), it stands in front of the pthread functions
// that std::thread, std::mutex and std::condition_variable call, of
// sched_yield (std::this_thread::yield), and of the two stdio calls through
// which the C++ library writes a line to stdout (fwrite and putc). It either
// makes one chosen pthread call fail with a chosen error, or sleep before it
// goes ahead, so that a failure the system seldom gives happens for real; or
// it records one run, unchanged, as a timeline.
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
//                   ESRCH), without calling the real function
//   FAULT_SLEEP_MS  instead: sleep this long, then call the real function
//   FAULT_TRACE     if set, every call of the chosen function is written to
//                   stderr as "fault: FUNCTION THREAD N"
//
//   TRACE_FILE      instead of a fault: write a timeline of the run to this
//                   path at exit, as Chrome trace-event JSON (one track per
//                   thread: the locks, holds and unlocks of slot_mutex, the
//                   waits on slot_filled and its notifies, main's poll with
//                   each yield, and each line the worker writes). Run the
//                   program with stdout line-buffered (stdbuf -oL), so that
//                   each line leaves the process inside the call that ends it.
//
// With neither FAULT_FUNCTION nor TRACE_FILE set, every call goes straight to
// the real function. Any other misuse is reported on stderr and ends the
// process with status 99, so that a test whose fault was never armed, or a
// trace that was never taken, cannot pass by accident.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// Trace mode: the open trace file (-1: not tracing), the two objects whose
// calls are recorded, and the time the trace counts from.
static int trace_fd = -1;
static const void* trace_mutex;
static const void* trace_cond;
static long long trace_zero_ns;

// Set before main runs, on the thread that runs it; pthread_self is a
// register read, where gettid would be a system call on every call traced.
static pthread_t main_self;
__attribute__((constructor)) static void note_main_thread(void) { main_self = pthread_self(); }
static int on_main(void) { return pthread_equal(pthread_self(), main_self); }

static _Noreturn void misuse(const char* what, const char* value) {
  fprintf(stderr, "fault_inject: %s: '%s'\n", what, value ? value : "");
  _exit(99);
}

static long long now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void configure_trace(const char* path) {
  if (*path == '\0') misuse("TRACE_FILE is empty", path);
  if (fault_function != NULL) misuse("give FAULT_FUNCTION or TRACE_FILE, not both", path);
  // Looked up before the file is made, so that a program without them leaves
  // no empty trace behind.
  if ((trace_mutex = dlsym(RTLD_DEFAULT, "slot_mutex")) == NULL ||
      (trace_cond = dlsym(RTLD_DEFAULT, "slot_filled")) == NULL)
    misuse("TRACE_FILE: the program exports no slot_mutex and slot_filled", path);
  if ((trace_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
    misuse("TRACE_FILE cannot be written", path);
  trace_zero_ns = now_ns();
}

static void configure(void) {
  fault_function = getenv("FAULT_FUNCTION");
  const char* trace_file = getenv("TRACE_FILE");
  if (trace_file != NULL) configure_trace(trace_file);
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
  } errors[] = {{"EAGAIN", EAGAIN}, {"EDEADLK", EDEADLK}, {"EINVAL", EINVAL}, {"ESRCH", ESRCH}};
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

// The trace. Each call traced becomes one record, claimed from a fixed array
// by an atomic index once the call is over: no lock and no allocation between
// the program's own steps, so the run keeps its timing as far as two clock
// reads and two CPU reads per call allow. A thread's records lie in the
// array in the order it made its calls, which is all the writer at exit needs.
enum record_kind {
  record_create,       // pthread_create
  record_join,         // pthread_join
  record_lock,         // pthread_mutex_lock of slot_mutex, from call to acquisition
  record_unlock,       // pthread_mutex_unlock of slot_mutex
  record_wait_call,    // pthread_cond_wait on slot_filled, called (the lock is let go)
  record_wait_return,  // ... and returned (the lock is held again)
  record_signal,       // pthread_cond_signal on slot_filled
  record_yield,        // sched_yield
  record_line,         // one line to stdout: its first stdio call to the one that ends it
};
struct mark {
  long long ns;
  int cpu;
};
struct record {
  long long start_ns, end_ns;
  int16_t cpu_start, cpu_end;
  uint8_t kind, on_main;
  uint16_t calls;  // a line's stdio calls
};
// Room for a run polled for a long while: a loaded machine can make the
// producer yield thousands of times per item. Untouched, it costs no memory.
enum { record_capacity = 1 << 20 };
static struct record records[record_capacity];
static atomic_uint records_claimed;

static struct mark mark_now(void) { return (struct mark){now_ns(), sched_getcpu()}; }

static void add_record(enum record_kind kind, struct mark start, uint16_t calls) {
  const struct mark end = mark_now();
  const unsigned index = atomic_fetch_add_explicit(&records_claimed, 1, memory_order_relaxed);
  if (index >= record_capacity) return;  // counted in records_claimed, told at exit
  records[index] = (struct record){start.ns, end.ns, start.cpu, end.cpu, kind, on_main(), calls};
}

static int tracing(void) {
  pthread_once(&configured, configure);
  return trace_fd >= 0;
}

// The line being written to stdout. The program has one writer, the worker,
// so only that thread ever touches these.
static int line_open;
static struct mark line_start;
static uint16_t line_calls;

// Around one stdio call on stdout that writes `ends_line` ('\n' among its
// bytes) or not: a line spans from its first call to the return of the call
// that ends it, by which time a line-buffered stream has written it out.
static void note_stdout_call(struct mark start, int ends_line) {
  if (!line_open) line_start = start, line_calls = 0, line_open = 1;
  ++line_calls;
  if (!ends_line) return;
  add_record(record_line, line_start, line_calls);
  line_open = 0;
}

// The JSON, written at exit through one buffer with plain write(2), which no
// stand-in here sees.
static char out[1 << 16];
static size_t out_length;
static int out_failed;

static void out_flush(void) {
  for (size_t done = 0; done < out_length && !out_failed;) {
    const ssize_t n = write(trace_fd, out + done, out_length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) out_failed = 1;
    done += n > 0 ? (size_t)n : 0;
  }
  out_length = 0;
}

__attribute__((format(printf, 1, 2))) static void emit(const char* format, ...) {
  if (sizeof out - out_length < 512) out_flush();
  va_list arguments;
  va_start(arguments, format);
  out_length += vsnprintf(out + out_length, sizeof out - out_length, format, arguments);
  va_end(arguments);
}

// Microseconds since the trace began, to the nanosecond: "12.345".
struct us {
  char text[32];
};
static struct us us_of(long long ns) {
  struct us us;
  snprintf(us.text, sizeof us.text, "%lld.%03lld", ns / 1000, ns % 1000);
  return us;
}

static int events;  // so far; the separator before each but the first

// One complete span ("X"), args given as JSON members after the CPUs.
__attribute__((format(printf, 5, 6))) static void emit_span(int tid, const char* name,
                                                            struct mark start, struct mark end,
                                                            const char* args, ...) {
  char more[256];
  va_list arguments;
  va_start(arguments, args);
  vsnprintf(more, sizeof more, args, arguments);
  va_end(arguments);
  emit(
      "%s\n{\"name\":\"%s\",\"ph\":\"X\",\"pid\":1,\"tid\":%d,\"ts\":%s,\"dur\":%s,"
      "\"args\":{\"cpu_start\":%d,\"cpu_end\":%d%s%s}}",
      events++ ? "," : "", name, tid, us_of(start.ns - trace_zero_ns).text,
      us_of(end.ns - start.ns).text, start.cpu, end.cpu, *more ? "," : "", more);
}

// A span begun and never ended ("B"): a call still in progress at exit.
static void emit_open(int tid, const char* name, struct mark start) {
  emit(
      "%s\n{\"name\":\"%s\",\"ph\":\"B\",\"pid\":1,\"tid\":%d,\"ts\":%s,"
      "\"args\":{\"cpu_start\":%d}}",
      events++ ? "," : "", name, tid, us_of(start.ns - trace_zero_ns).text, start.cpu);
}

static struct mark start_of(const struct record* r) {
  return (struct mark){r->start_ns, r->cpu_start};
}
static struct mark end_of(const struct record* r) { return (struct mark){r->end_ns, r->cpu_end}; }

// One thread's track: its records in order, and the spans they bound. A
// hold of slot_mutex runs from acquisition (the lock's return, or a wait's)
// to letting go (an unlock's call, or a wait's): the wait lets go of the lock
// and takes it back inside pthread_cond_wait, out of any stand-in's sight.
// main's poll runs from its unlock to its next lock; the last unlock, with no
// lock after it, starts none.
static void emit_track(int tid, int main_track, unsigned count) {
  int locks = 0, notifies = 0, lines = 0, polls_yields = 0;
  int holding = 0, polling = 0, waiting = 0;
  struct mark hold_start = {0, 0}, poll_start = {0, 0}, wait_start = {0, 0};
  const char* hold_from = "";
  for (unsigned i = 0; i < count; ++i) {
    const struct record* r = &records[i];
    if (r->on_main != main_track) continue;
    switch ((enum record_kind)r->kind) {
      case record_create:
        emit_span(tid, "start worker", start_of(r), end_of(r), "%s", "");
        break;
      case record_join:
        emit_span(tid, "join worker", start_of(r), end_of(r), "%s", "");
        break;
      case record_lock:
        if (polling)
          emit_span(tid, "poll", poll_start, start_of(r), "\"item\":%d,\"yields\":%d", locks,
                    polls_yields);
        polling = 0;
        ++locks;
        emit_span(tid, "lock slot_mutex", start_of(r), end_of(r), "\"item\":%d", locks);
        holding = 1, hold_start = end_of(r), hold_from = "lock";
        break;
      case record_wait_call:
        if (holding)
          emit_span(tid, "hold slot_mutex", hold_start, start_of(r),
                    "\"item\":%d,\"from\":\"%s\",\"to\":\"wait\"", locks, hold_from);
        holding = 0;
        waiting = 1, wait_start = start_of(r);
        break;
      case record_wait_return:
        if (waiting)
          emit_span(tid, "wait slot_filled", wait_start, end_of(r), "\"item\":%d", locks);
        waiting = 0;
        holding = 1, hold_start = end_of(r), hold_from = "wait";
        break;
      case record_unlock:
        if (holding)
          emit_span(tid, "hold slot_mutex", hold_start, start_of(r),
                    "\"item\":%d,\"from\":\"%s\",\"to\":\"unlock\"", locks, hold_from);
        holding = 0;
        emit_span(tid, "unlock slot_mutex", start_of(r), end_of(r), "\"item\":%d", locks);
        if (main_track) polling = 1, poll_start = end_of(r), polls_yields = 0;
        break;
      case record_signal:
        ++notifies;
        emit(
            "%s\n{\"name\":\"notify slot_filled\",\"ph\":\"i\",\"s\":\"t\",\"pid\":1,\"tid\":%d,"
            "\"ts\":%s,\"args\":{\"cpu\":%d,\"item\":%d,\"call_us\":%s}}",
            events++ ? "," : "", tid, us_of(r->start_ns - trace_zero_ns).text, r->cpu_start,
            notifies, us_of(r->end_ns - r->start_ns).text);
        break;
      case record_yield:
        polls_yields += polling;
        emit_span(tid, "yield", start_of(r), end_of(r), "%s", "");
        break;
      case record_line:
        ++lines;
        emit_span(tid, "write line", start_of(r), end_of(r), "\"item\":%d,\"stdio_calls\":%d",
                  lines, r->calls);
        break;
    }
  }
  if (waiting) emit_open(tid, "wait slot_filled", wait_start);
  if (holding) emit_open(tid, "hold slot_mutex", hold_start);
}

__attribute__((destructor)) static void write_trace(void) {
  if (trace_fd < 0) return;
  const unsigned claimed = atomic_load(&records_claimed);
  const unsigned count = claimed < record_capacity ? claimed : record_capacity;
  emit(
      "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"clock\":\"CLOCK_MONOTONIC\","
      "\"zero_ns\":%lld,\"records\":%u},\n\"traceEvents\":[",
      trace_zero_ns, count);
  emit("\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"args\":{\"name\":\"hand_off\"}}");
  emit(
      ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"main\"}"
      "}");
  emit(
      ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":2,"
      "\"args\":{\"name\":\"worker\"}}");
  events = 3;
  emit_track(1, 1, count);
  emit_track(2, 0, count);
  emit("\n]}\n");
  out_flush();
  if (out_failed || close(trace_fd) != 0) {
    fprintf(stderr, "fault_inject: the trace could not be written: %s\n", strerror(errno));
    _exit(99);
  }
  // A trace with calls left out would mislead: say so, and fail.
  if (claimed > record_capacity) {
    fprintf(stderr, "fault_inject: the trace is short of %u of its %u calls\n",
            claimed - record_capacity, claimed);
    _exit(99);
  }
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
  if (error) return error;
  if (!tracing()) return real_pthread_create(thread, attr, start, arg);
  const struct mark begun = mark_now();
  const int result = real_pthread_create(thread, attr, start, arg);
  add_record(record_create, begun, 0);
  return result;
}

typedef int (*join_fn)(pthread_t, void**);
int pthread_join(pthread_t thread, void** result) {
  REAL(pthread_join, join_fn);
  const int error = fault("pthread_join", NULL);
  if (error) return error;
  if (!tracing()) return real_pthread_join(thread, result);
  const struct mark begun = mark_now();
  const int joined = real_pthread_join(thread, result);
  add_record(record_join, begun, 0);
  return joined;
}

typedef int (*mutex_fn)(pthread_mutex_t*);
int pthread_mutex_lock(pthread_mutex_t* mutex) {
  REAL(pthread_mutex_lock, mutex_fn);
  const int error = fault("pthread_mutex_lock", mutex);
  if (error) return error;
  if (!tracing() || mutex != trace_mutex) return real_pthread_mutex_lock(mutex);
  const struct mark begun = mark_now();
  const int result = real_pthread_mutex_lock(mutex);
  add_record(record_lock, begun, 0);
  return result;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  REAL(pthread_mutex_unlock, mutex_fn);
  const int error = fault("pthread_mutex_unlock", mutex);
  if (error) return error;
  if (!tracing() || mutex != trace_mutex) return real_pthread_mutex_unlock(mutex);
  const struct mark begun = mark_now();
  const int result = real_pthread_mutex_unlock(mutex);
  add_record(record_unlock, begun, 0);
  return result;
}

typedef int (*wait_fn)(pthread_cond_t*, pthread_mutex_t*);
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  REAL(pthread_cond_wait, wait_fn);
  const int error = fault("pthread_cond_wait", cond);
  if (error) return error;
  if (!tracing() || cond != trace_cond) return real_pthread_cond_wait(cond, mutex);
  // Two records, so that a wait that never returned shows as one.
  add_record(record_wait_call, mark_now(), 0);
  const struct mark begun = mark_now();
  const int result = real_pthread_cond_wait(cond, mutex);
  add_record(record_wait_return, begun, 0);
  return result;
}

typedef int (*signal_fn)(pthread_cond_t*);
int pthread_cond_signal(pthread_cond_t* cond) {
  REAL(pthread_cond_signal, signal_fn);
  const int error = fault("pthread_cond_signal", cond);
  if (error) return error;
  if (!tracing() || cond != trace_cond) return real_pthread_cond_signal(cond);
  const struct mark begun = mark_now();
  const int result = real_pthread_cond_signal(cond);
  add_record(record_signal, begun, 0);
  return result;
}

// The stand-ins below only trace: no fault is made in them.
typedef int (*yield_fn)(void);
int sched_yield(void) {
  REAL(sched_yield, yield_fn);
  if (!tracing()) return real_sched_yield();
  const struct mark begun = mark_now();
  const int result = real_sched_yield();
  add_record(record_yield, begun, 0);
  return result;
}

// libstdc++'s std::cout, in step with stdio, writes a number with fwrite and
// a lone character with putc; libc++'s writes everything with fwrite.
typedef size_t (*fwrite_fn)(const void*, size_t, size_t, FILE*);
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  REAL(fwrite, fwrite_fn);
  if (stream != stdout || !tracing()) return real_fwrite(data, size, count, stream);
  const struct mark begun = mark_now();
  const size_t result = real_fwrite(data, size, count, stream);
  note_stdout_call(begun, memchr(data, '\n', size * count) != NULL);
  return result;
}

#undef putc
typedef int (*putc_fn)(int, FILE*);
int putc(int c, FILE* stream) {
  REAL(putc, putc_fn);
  if (stream != stdout || !tracing()) return real_putc(c, stream);
  const struct mark begun = mark_now();
  const int result = real_putc(c, stream);
  note_stdout_call(begun, c == '\n');
  return result;
}
