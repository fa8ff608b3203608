// The tracer of `make trace`. Preloaded into a dynamically linked hand_off
// (LD_PRELOAD) that exports slot_mutex and slot_filled, as hand_off_dynamic
// does, it records one run, unchanged, and writes it at exit as Chrome
// trace-event JSON: one track per thread, with the locks, holds and unlocks
// of slot_mutex, the waits on slot_filled and its notifies, main's poll with
// each yield (sched_yield, which std::this_thread::yield calls), each line the
// worker writes (the stdio calls, fwrite and putc, through which the C++
// library writes a line to stdout), and the start and join of the worker.
//
//   TRACE_FILE          the path the trace is written to (required)
//   TRACE_BUFFER_BYTES  the size of the buffer the JSON goes out through
//                       (default and most 65536): small, it shows that a
//                       record that does not fit in what is left is not lost
//
// Run the program with stdout line-buffered (stdbuf -oL), so that each line
// leaves the process inside the call that ends it. By hand, after
// cmake --preset dynamic && cmake --build --preset dynamic (make trace runs
// it through trace/run.sh):
//
//   env LD_PRELOAD=build/dynamic/preload/libtracer.so TRACE_FILE=build/dynamic/run.json
//       stdbuf -oL build/dynamic/hand_off_dynamic   (one command)
//
// A misuse, or a trace that could not be written whole, is reported on stderr
// and ends the process with status 99, so that a trace never taken cannot pass
// for one. There is no default path, which would leave a trace wherever the
// program happened to run.
#define _GNU_SOURCE
#define PRELOADED "tracer"
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "interpose.h"

// Read once, on the first call of a stand-in, then only read: the open trace
// file (-1: not yet), the two objects whose calls are recorded, and the time
// the trace counts from.
static pthread_once_t configured = PTHREAD_ONCE_INIT;
static int trace_fd = -1;
static const void* trace_mutex;
static const void* trace_cond;
static long long trace_zero_ns;

// The JSON, written at exit through one buffer with plain write(2), which no
// stand-in here sees; out_size of it is used.
static char out[1 << 16];
static size_t out_size = sizeof out;
static size_t out_length;
static int out_failed;

static long long now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void configure(void) {
  const char* path = getenv("TRACE_FILE");
  if (path == NULL || *path == '\0') misuse("TRACE_FILE is not set: give the trace's path", path);
  const char* size = getenv("TRACE_BUFFER_BYTES");
  if (size != NULL) {
    char* end;
    const long bytes = strtol(size, &end, 10);
    if (*size == '\0' || *end != '\0' || bytes < 1 || bytes > (long)sizeof out)
      misuse("TRACE_BUFFER_BYTES is not a size from 1 to 65536", size);
    out_size = (size_t)bytes;
  }
  // Looked up before the file is made, so that a program without them leaves
  // no empty trace behind.
  if ((trace_mutex = dlsym(RTLD_DEFAULT, "slot_mutex")) == NULL ||
      (trace_cond = dlsym(RTLD_DEFAULT, "slot_filled")) == NULL)
    misuse("the program exports no slot_mutex and slot_filled", path);
  if ((trace_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
    misuse("TRACE_FILE cannot be written", path);
  trace_zero_ns = now_ns();
}

static int tracing(void) {
  pthread_once(&configured, configure);
  return trace_fd >= 0;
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

static void out_flush(void) {
  for (size_t done = 0; done < out_length && !out_failed;) {
    const ssize_t n = write(trace_fd, out + done, out_length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) out_failed = 1;
    done += n > 0 ? (size_t)n : 0;
  }
  out_length = 0;
}

// A record that does not fit in what is left of the buffer is made again in
// an emptied one; one longer than the whole buffer fails the trace.
static int out_too_long;  // the length of the first such record, 0 if none

__attribute__((format(printf, 1, 2))) static void emit(const char* format, ...) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(out + out_length, out_size - out_length, format, arguments);
    va_end(arguments);
    if (length < 0) {
      out_failed = 1;
      return;
    }
    if ((size_t)length < out_size - out_length) {
      out_length += (size_t)length;
      return;
    }
    if (out_length == 0) {
      if (out_too_long == 0) out_too_long = length;
      return;
    }
    out_flush();
  }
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

// The hold of slot_mutex that runs, if one does, ends at `end`, where the
// lock is let go by `to`.
static void end_hold(int tid, int* holding, struct mark start, struct mark end, int item,
                     const char* from, const char* to) {
  if (*holding)
    emit_span(tid, "hold slot_mutex", start, end, "\"item\":%d,\"from\":\"%s\",\"to\":\"%s\"", item,
              from, to);
  *holding = 0;
}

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
        end_hold(tid, &holding, hold_start, start_of(r), locks, hold_from, "wait");
        waiting = 1, wait_start = start_of(r);
        break;
      case record_wait_return:
        if (waiting)
          emit_span(tid, "wait slot_filled", wait_start, end_of(r), "\"item\":%d", locks);
        waiting = 0;
        holding = 1, hold_start = end_of(r), hold_from = "wait";
        break;
      case record_unlock:
        end_hold(tid, &holding, hold_start, start_of(r), locks, hold_from, "unlock");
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
  if (out_too_long != 0) {
    fprintf(stderr, "tracer: a record of %d bytes is longer than the buffer of %zu\n", out_too_long,
            out_size);
    _exit(99);
  }
  if (out_failed || close(trace_fd) != 0) {
    fprintf(stderr, "tracer: the trace could not be written: %s\n", strerror(errno));
    _exit(99);
  }
  // A trace with calls left out would mislead: say so, and fail.
  if (claimed > record_capacity) {
    fprintf(stderr, "tracer: the trace is short of %u of its %u calls\n", claimed - record_capacity,
            claimed);
    _exit(99);
  }
}

// A stand-in's body: the real call, recorded as one record of `kind` if it
// is traced.
#define TRACED(name, type, kind, traced, ...)                                          \
  REAL(name, type);                                                                    \
  if (!tracing() || !(traced)) return real_##name(__VA_ARGS__);                        \
  const struct mark begun = mark_now();                                                \
  const __typeof__(real_##name(__VA_ARGS__)) traced_result = real_##name(__VA_ARGS__); \
  add_record(kind, begun, 0);                                                          \
  return traced_result

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  TRACED(pthread_create, create_fn, record_create, 1, thread, attr, start, arg);
}

int pthread_join(pthread_t thread, void** value) {
  TRACED(pthread_join, join_fn, record_join, 1, thread, value);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  TRACED(pthread_mutex_lock, mutex_fn, record_lock, mutex == trace_mutex, mutex);
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  TRACED(pthread_mutex_unlock, mutex_fn, record_unlock, mutex == trace_mutex, mutex);
}

int pthread_cond_signal(pthread_cond_t* cond) {
  TRACED(pthread_cond_signal, signal_fn, record_signal, cond == trace_cond, cond);
}

typedef int (*yield_fn)(void);
int sched_yield(void) { TRACED(sched_yield, yield_fn, record_yield, 1); }

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  REAL(pthread_cond_wait, wait_fn);
  if (!tracing() || cond != trace_cond) return real_pthread_cond_wait(cond, mutex);
  // Two records, so that a wait that never returned shows as one.
  add_record(record_wait_call, mark_now(), 0);
  const struct mark begun = mark_now();
  const int result = real_pthread_cond_wait(cond, mutex);
  add_record(record_wait_return, begun, 0);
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
