// The tracer of `make trace`. Preloaded into a dynamically linked hand_off
// (LD_PRELOAD) that exports slot_mutex, slot_filled and slot_value, as
// hand_off_dynamic does, it records one run, unchanged: the locks, try_locks
// and unlocks of slot_mutex, the waits on slot_filled (timed or not) and its
// notifies (one or all), main's yields (sched_yield, which
// std::this_thread::yield calls), each line the worker writes (the stdio
// calls, fwrite and putc, through which the C++ library writes a line to
// stdout), and the start and join of the worker.
//
// Each call goes into a raw trace (trace_records.h), a file that the tracer
// makes at its first call and maps shared: every call is recorded as it
// begins and completed as it ends, so the file holds every call made so far
// however the process ends. A run that hangs, and is ended by SIGTERM or
// SIGKILL, leaves its calls up to the one each thread was stuck in, in a file
// of the whole capacity's size. The destructor marks the run as exited and
// cuts the file to the records claimed. trace_json, built beside this,
// turns a raw trace into Chrome trace-event JSON afterwards (trace_json.c
// says what it writes), or while the run goes on.
//
//   TRACE_FILE      the raw trace's path (required); made, or emptied, at the
//                   first call traced
//   TRACE_CAPACITY  the most calls it holds (default and most 1048576): a run
//                   that makes more is stopped, status 99
//
// Each call's record also holds slot_value, read twice with a relaxed load:
// as the call begins and as it ends. The one that counts is the one made
// where the thread holds slot_mutex, if it does at any point of the call: at
// the end of a lock, an acquired try_lock, a wait (its return), a notify and
// a line; at the start of an unlock. A call that never holds it (a yield, a
// join, a try_lock that failed) counts its end, whatever the slot holds then.
// A call still in progress has only the start's.
//
// Run the program with stdout line-buffered (stdbuf -oL), so that each line
// leaves the process inside the call that ends it. By hand, after
// cmake --preset dynamic && cmake --build --preset dynamic (make trace runs
// it through trace/run.sh):
//
//   env LD_PRELOAD=build/dynamic/preload/libtracer.so TRACE_FILE=build/dynamic/run.raw
//       stdbuf -oL build/dynamic/hand_off_dynamic   (one command)
//   build/dynamic/trace_json build/dynamic/run.raw build/dynamic/run.json
//
// A misuse, or a trace that cannot be kept whole (a file that cannot be made
// or mapped, one on a file system that runs out of room, more calls than it
// holds, a failed cut, msync or close at exit), is reported in one line on
// stderr and ends the process with status 99, so that a trace never taken
// cannot pass for one. There is no default path, which would leave a trace
// wherever the program happened to run.
#define _GNU_SOURCE
#define PRELOADED "tracer"
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "interpose.h"
#include "trace_records.h"

// Set once, on the first call of a stand-in, then only read: the raw trace
// (NULL: not tracing), the objects whose calls are recorded, and the file's
// own size, path and descriptor, kept for the checks at exit.
static pthread_once_t configured = PTHREAD_ONCE_INIT;
static struct trace_file* trace;
static uint32_t trace_capacity = TRACE_CAPACITY_MAX;
static const void* trace_mutex;
static const void* trace_cond;
static const _Atomic int32_t* trace_slot;
static const char* trace_path;
static int trace_fd = -1;
// What the SIGBUS handler compares a fault's address with: set as soon as
// the mapping is made, before trace is.
static char* mapping;
static size_t mapping_size;
static struct sigaction bus_before;

static long long now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The file, named in TRACE_FILE, failed at `step`: errno says why.
static _Noreturn void file_failed(const char* step) {
  char what[160];
  snprintf(what, sizeof what, "TRACE_FILE %s (%s)", step, strerror(errno));
  misuse(what, trace_path);
}

// A page of a sparse file is given its room only when first written, and a
// file system with none left answers with SIGBUS, as does a file cut short
// under the mapping: a trace that lost a record ends the run as any other
// failure does. A SIGBUS of the program's own goes where it would have gone
// without the tracer.
static void on_bus(int signal, siginfo_t* info, void* context) {
  (void)context;
  const char* address = info->si_addr;
  if (info->si_code > 0 && address >= mapping && address < mapping + mapping_size) {
    static const char message[] =
        "tracer: TRACE_FILE lost its room under the trace (SIGBUS): its file system is full, "
        "or the file was cut short\n";
    const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    (void)written;
    _exit(99);
  }
  sigaction(SIGBUS, &bus_before, NULL);
  // A fault comes back as the instruction is made again; a signal sent is
  // sent again.
  if (info->si_code <= 0) raise(signal);
}

// The first records' room, given as the file is made. A page of a file
// mapped shared is otherwise given its room at its first store, one page
// fault at a time, which on ext4 took 4.5 ms for the first 64 pages of a
// file just emptied: a stall of some 70 us between two of the program's
// steps every 32 records. One write of zeros gives the room for all of them
// at once (0.3 ms for these 512 KiB), and a store to each page then maps it
// for the calls. Enough for a run polled for a long while; a longer one
// pays the faults.
enum { trace_prefilled = 4096 };
static const char zeros[1 << 16];

static void prefill(uint32_t records) {
  const off_t end = (off_t)trace_file_size(records);
  for (off_t at = 0; at < end;) {
    const size_t length = end - at < (off_t)sizeof zeros ? (size_t)(end - at) : sizeof zeros;
    const ssize_t written = pwrite(trace_fd, zeros, length, at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) file_failed("cannot be written");
    at += written;
  }
}

static void configure(void) {
  const char* path = trace_path = getenv("TRACE_FILE");
  if (path == NULL || *path == '\0')
    misuse("TRACE_FILE is not set: give the raw trace's path", path);
  const char* capacity = getenv("TRACE_CAPACITY");
  if (capacity != NULL) {
    char* end;
    const long records = strtol(capacity, &end, 10);
    if (*capacity == '\0' || *end != '\0' || records < 1 || records > (long)TRACE_CAPACITY_MAX)
      misuse("TRACE_CAPACITY is not a number of calls from 1 to 1048576", capacity);
    trace_capacity = (uint32_t)records;
  }
  // Looked up before the file is made, so that a program without them leaves
  // no empty trace behind.
  if ((trace_mutex = dlsym(RTLD_DEFAULT, "slot_mutex")) == NULL ||
      (trace_cond = dlsym(RTLD_DEFAULT, "slot_filled")) == NULL ||
      (trace_slot = dlsym(RTLD_DEFAULT, "slot_value")) == NULL)
    misuse("the program exports no slot_mutex, slot_filled and slot_value", path);
  if ((trace_fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
    file_failed("cannot be made");
  const size_t size = (size_t)trace_file_size(trace_capacity);
  if (ftruncate(trace_fd, (off_t)size) != 0) file_failed("cannot be given the trace's size");
  const uint32_t prefilled = trace_capacity < trace_prefilled ? trace_capacity : trace_prefilled;
  prefill(prefilled);
  void* mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, trace_fd, 0);
  if (mapped == MAP_FAILED) file_failed("cannot be mapped");
  mapping = mapped, mapping_size = size;
  const struct sigaction on_bus_action = {.sa_sigaction = on_bus, .sa_flags = SA_SIGINFO};
  if (sigaction(SIGBUS, &on_bus_action, &bus_before) != 0) file_failed("cannot be guarded");

  struct trace_file* file = mapped;
  for (uint32_t i = 0; i < prefilled; i += 4096 / sizeof(struct trace_record))
    atomic_store_explicit(&file->records[i].state, trace_claimed, memory_order_relaxed);
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) file_failed("has no CPUs to record");
  for (int cpu = 0; cpu < CPU_SETSIZE && cpu < trace_cpu_words * 64; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) file->header.cpus[cpu / 64] |= 1ULL << (cpu % 64);
  file->header.version = TRACE_VERSION;
  file->header.header_size = sizeof(struct trace_header);
  file->header.record_size = sizeof(struct trace_record);
  file->header.capacity = trace_capacity;
  file->header.pid = (int32_t)getpid();
  file->header.zero_ns = now_ns();
  // release: a reader that sees the magic sees the header whole.
  atomic_store_explicit(&file->header.magic, TRACE_MAGIC, memory_order_release);
  trace = file;
}

static int tracing(void) {
  pthread_once(&configured, configure);
  return trace != NULL;
}

// More calls than the trace holds: the first thread to find it full says so
// and ends the run; any other waits for that end, so the line goes out whole.
static _Noreturn void trace_full(void) {
  static atomic_flag told = ATOMIC_FLAG_INIT;
  if (atomic_flag_test_and_set(&told))
    for (;;) pause();
  fprintf(stderr, "tracer: the trace is full: the run made more calls than the %u it holds\n",
          trace_capacity);
  _exit(99);
}

static int32_t slot_now(void) { return atomic_load_explicit(trace_slot, memory_order_relaxed); }

// A call's record, claimed and published as the call begins. No lock and no
// allocation: an atomic index, two clock reads, two CPU reads and two slot
// reads a call, so the run keeps its timing as far as those allow. The clock
// is read last before the call and first after it. NULL once the exit is
// marked: the call is then not traced.
static struct trace_record* record_begin(enum trace_kind kind) {
  // relaxed: the index only has to be unique; what the record holds is
  // published by its own state. Claimed in the word that holds the exit
  // mark, only while there is none (mark_exited).
  union trace_claims seen = {.word =
                                 atomic_load_explicit(&trace->header.claims, memory_order_relaxed)};
  union trace_claims next;
  do {
    if (seen.exited) return NULL;
    next = seen;
    ++next.claimed;
  } while (!atomic_compare_exchange_weak_explicit(&trace->header.claims, &seen.word, next.word,
                                                  memory_order_relaxed, memory_order_relaxed));
  const uint32_t index = seen.claimed;
  if (index >= trace_capacity) trace_full();
  struct trace_record* record = &trace->records[index];
  record->kind = (uint8_t)kind;
  record->on_main = (uint8_t)on_main();
  record->slot_start = slot_now();
  record->cpu_start = sched_getcpu();
  record->start_ns = now_ns();
  // release: a reader that sees it started sees the fields above.
  atomic_store_explicit(&record->state, trace_started, memory_order_release);
  return record;
}

static void record_end(struct trace_record* record, int result) {
  record->end_ns = now_ns();
  record->cpu_end = sched_getcpu();
  record->slot_end = slot_now();
  record->result = (uint8_t)result;
  // release: a reader that sees it done sees the whole record.
  atomic_store_explicit(&record->state, trace_done, memory_order_release);
}

// The file is cut to the header and the records claimed, so that it is the
// size of what it holds. The mapping stays, past the cut, and that is sound:
// the mark closes the claims in the same atomic step that reads their count,
// so every record a thread can still write (a call in progress, a line begun)
// lies below that count, and a call made later in the exit, or on a thread
// still running, goes untraced rather than into a record past the file's end
// (SIGBUS). Cut after the mark: a file cut is always of a run marked exited.
__attribute__((destructor)) static void mark_exited(void) {
  if (trace == NULL) return;
  // release: a reader that sees the run exited sees every record it ended.
  const union trace_claims mark = {.exited = 1};
  const union trace_claims last = {
      .word = atomic_fetch_or_explicit(&trace->header.claims, mark.word, memory_order_release)};
  // A count past the capacity: the other thread found the trace full, and
  // ends the run (trace_full); the file stays whole.
  const uint32_t kept = last.claimed < trace_capacity ? last.claimed : trace_capacity;
  const off_t size = (off_t)trace_file_size(kept);
  if (ftruncate(trace_fd, size) != 0 || msync(mapping, (size_t)size, MS_SYNC) != 0 ||
      close(trace_fd) != 0) {
    fprintf(stderr, "tracer: the trace could not be written (%s): '%s'\n", strerror(errno),
            trace_path);
    _exit(99);
  }
}

// The line being written to stdout. The program has one writer, the worker,
// so only that thread ever touches it.
static struct trace_record* line;

// Around one stdio call on stdout of `length` bytes at `bytes`: a line spans
// from its first call to the return of the call that ends it ('\n' among its
// bytes), by which time a line-buffered stream has written it out.
static void line_begin(void) {
  if (line == NULL) line = record_begin(trace_line);
}
static void line_called(const void* bytes, size_t length) {
  if (line == NULL) return;  // begun after the exit was marked: not traced
  const uint32_t so_far = line->text_length;
  if (so_far < trace_text_kept) {
    const size_t room = trace_text_kept - so_far;
    memcpy(line->text + so_far, bytes, length < room ? length : room);
  }
  line->text_length = so_far + (uint32_t)length;
  ++line->calls;
  if (memchr(bytes, '\n', length) == NULL) return;
  record_end(line, 0);
  line = NULL;
}

// A stand-in's body: the real call, recorded as one record of `kind` if it
// is traced and the exit not yet marked, with `result_of(traced_result)` as
// the record's result.
#define TRACED(name, type, kind, traced, result_of, ...)                                 \
  REAL(name, type);                                                                      \
  struct trace_record* const record = tracing() && (traced) ? record_begin(kind) : NULL; \
  if (record == NULL) return real_##name(__VA_ARGS__);                                   \
  const __typeof__(real_##name(__VA_ARGS__)) traced_result = real_##name(__VA_ARGS__);   \
  record_end(record, result_of(traced_result));                                          \
  return traced_result

#define NO_RESULT(result) 0
#define SUCCEEDED(result) ((result) == 0)
#define TIMED_OUT(result) ((result) == ETIMEDOUT)

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  TRACED(pthread_create, create_fn, trace_create, 1, NO_RESULT, thread, attr, start, arg);
}

int pthread_join(pthread_t thread, void** value) {
  TRACED(pthread_join, join_fn, trace_join, 1, NO_RESULT, thread, value);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  TRACED(pthread_mutex_lock, mutex_fn, trace_lock, mutex == trace_mutex, NO_RESULT, mutex);
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  TRACED(pthread_mutex_trylock, mutex_fn, trace_try_lock, mutex == trace_mutex, SUCCEEDED, mutex);
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  TRACED(pthread_mutex_unlock, mutex_fn, trace_unlock, mutex == trace_mutex, NO_RESULT, mutex);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  TRACED(pthread_cond_wait, wait_fn, trace_wait, cond == trace_cond, NO_RESULT, cond, mutex);
}

typedef int (*timedwait_fn)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* until) {
  TRACED(pthread_cond_timedwait, timedwait_fn, trace_timed_wait, cond == trace_cond, TIMED_OUT,
         cond, mutex, until);
}

// std::condition_variable's waits for a time, on a C library that has it.
typedef int (*clockwait_fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until) {
  TRACED(pthread_cond_clockwait, clockwait_fn, trace_timed_wait, cond == trace_cond, TIMED_OUT,
         cond, mutex, clock, until);
}

int pthread_cond_signal(pthread_cond_t* cond) {
  TRACED(pthread_cond_signal, signal_fn, trace_notify, cond == trace_cond, NO_RESULT, cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  TRACED(pthread_cond_broadcast, signal_fn, trace_notify_all, cond == trace_cond, NO_RESULT, cond);
}

typedef int (*yield_fn)(void);
int sched_yield(void) { TRACED(sched_yield, yield_fn, trace_yield, 1, NO_RESULT); }

// libstdc++'s std::cout, in step with stdio, writes a number with fwrite and
// a lone character with putc; libc++'s writes everything with fwrite.
typedef size_t (*fwrite_fn)(const void*, size_t, size_t, FILE*);
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  REAL(fwrite, fwrite_fn);
  // A write of nothing is no part of a line: libc++ makes one on main, after
  // the worker's last line, as it flushes std::cout at exit.
  if (stream != stdout || size * count == 0 || !tracing())
    return real_fwrite(data, size, count, stream);
  line_begin();
  const size_t result = real_fwrite(data, size, count, stream);
  line_called(data, size * count);
  return result;
}

#undef putc
typedef int (*putc_fn)(int, FILE*);
int putc(int c, FILE* stream) {
  REAL(putc, putc_fn);
  if (stream != stdout || !tracing()) return real_putc(c, stream);
  line_begin();
  const int result = real_putc(c, stream);
  const char byte = (char)c;
  line_called(&byte, 1);
  return result;
}
