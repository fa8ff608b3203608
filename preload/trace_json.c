// trace_json: turns a raw trace of the tracer's (tracer.c, trace_records.h)
// into Chrome trace-event JSON, for Perfetto's UI or chrome://tracing, for
// make trace's figures and pictures (trace/) and for the model's check of a
// run (model/check_trace.sh). It reads the file as it stands: after the run,
// after a kill, or while the run goes on.
//
// usage: trace_json RAW [JSON]   (JSON: the file to write; stdout without)
// Exit status 0; 2 on misuse, or a RAW that is not a whole raw trace of this
// tracer's version (a wrong magic, version, layout or size); 1 when the JSON
// cannot be written.
//
// What it writes: in otherData, the clock (CLOCK_MONOTONIC), its zero
// (zero_ns), the records claimed (records), the process's pid, the CPUs it
// was allowed (cpus, ascending), and whether it ran its exit path (exited:
// false when killed, or converted while it ran). Then one track per thread
// (tid 1 main, 2 the worker), each event with the run's pid: every call as
// a span ("X", args cpu_start, cpu_end) or a notify as an instant ("i",
// args cpu, call_us: the call's length), and the spans the calls bound: the
// holds of slot_mutex (args from, to: the calls that took and let go of it)
// and main's polls (args yields). A call still in progress ends its track as
// a "B" event (args cpu_start, and its item and its slot as it began), as do
// a hold or a poll still going (args cpu_start, item, and from or yields).
//
// Every call event has args slot: slot_value where the call held slot_mutex
// (the tracer's header says where). Counted calls have args item: a lock's
// and an acquired try_lock's count of acquisitions so far on their thread
// (one that failed, or is in progress, the next), and the count of
// acquisitions that an unlock, a wait or a hold belongs to, or a poll
// before the next; a notify's count of notifies of either kind, a line's of
// lines; an event in progress, the item it would have had. A line has
// stdio_calls and text, its first 32 bytes, with text_truncated when there
// were more; a timed wait has timed_out, a try_lock acquired.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trace_records.h"

static const char* raw_path;

static _Noreturn void usage(void) {
  fprintf(stderr,
          "usage: trace_json RAW [JSON]   (RAW: a raw trace, TRACE_FILE of the tracer's)\n");
  exit(2);
}

__attribute__((format(printf, 1, 2))) static _Noreturn void refuse(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fprintf(stderr, "trace_json: %s: ", raw_path);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
  va_end(arguments);
  exit(2);
}

static FILE* out;
static int32_t pid;
static long long zero_ns;
static int events;  // so far; the separator before each but the first

// Microseconds since the trace began, to the nanosecond: "12.345".
struct us {
  char text[32];
};
static struct us us_of(long long ns) {
  struct us us;
  const long long magnitude = ns < 0 ? -ns : ns;
  snprintf(us.text, sizeof us.text, "%s%lld.%03lld", ns < 0 ? "-" : "", magnitude / 1000,
           magnitude % 1000);
  return us;
}

// An event's args, as JSON members, comma-separated.
struct args {
  char text[512];
  size_t length;
};
__attribute__((format(printf, 2, 3))) static void arg(struct args* args, const char* format, ...) {
  const size_t room = sizeof args->text - args->length;
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(args->text + args->length + (args->length > 0),
                               room - (args->length > 0), format, arguments);
  va_end(arguments);
  if (length < 0 || (size_t)length + 1 >= room) {
    fprintf(stderr, "trace_json: an event's args outgrew their %zu bytes\n", sizeof args->text);
    exit(1);
  }
  if (args->length > 0) args->text[args->length++] = ',';
  args->length += (size_t)length;
}
static void args_clear(struct args* args) { args->length = 0, args->text[0] = '\0'; }

// A line's text as a JSON string's contents: ASCII as it is, anything else
// escaped, so that bytes cut mid-character stay valid JSON.
static void arg_text(struct args* args, const struct trace_record* r) {
  char text[6 * trace_text_kept + 1];
  size_t length = 0;
  const uint32_t kept = r->text_length < trace_text_kept ? r->text_length : trace_text_kept;
  for (uint32_t i = 0; i < kept; ++i) {
    const unsigned char c = (unsigned char)r->text[i];
    if (c == '"' || c == '\\')
      length += (size_t)sprintf(text + length, "\\%c", c);
    else if (c == '\n')
      length += (size_t)sprintf(text + length, "\\n");
    else if (c < 0x20 || c >= 0x7f)
      length += (size_t)sprintf(text + length, "\\u%04x", c);
    else
      text[length++] = (char)c;
  }
  text[length] = '\0';
  arg(args, "\"text\":\"%s\"", text);
  if (r->text_length > trace_text_kept) arg(args, "\"text_truncated\":true");
}

struct mark {
  long long ns;
  int cpu;
};

// One event: an instant ("i") at `start`, a span ("X") from `start` to
// `end`, or a span begun ("B") at `start`; args from cpu_start (cpu for an
// instant) and cpu_end, then `more`.
static void emit(int tid, const char* name, char phase, struct mark start, struct mark end,
                 const struct args* more) {
  struct args args = {.length = 0};
  if (phase == 'i') {
    arg(&args, "\"cpu\":%d", start.cpu);
  } else {
    arg(&args, "\"cpu_start\":%d", start.cpu);
    if (phase == 'X') arg(&args, "\"cpu_end\":%d", end.cpu);
  }
  fprintf(out, "%s\n{\"name\":\"%s\",\"ph\":\"%c\"%s,\"pid\":%d,\"tid\":%d,\"ts\":%s",
          events++ ? "," : "", name, phase, phase == 'i' ? ",\"s\":\"t\"" : "", pid, tid,
          us_of(start.ns - zero_ns).text);
  if (phase == 'X') fprintf(out, ",\"dur\":%s", us_of(end.ns - start.ns).text);
  fprintf(out, ",\"args\":{%s%s%s}}", args.text, more->length > 0 ? "," : "", more->text);
}

// One thread's track: what it has counted so far, and the hold and the poll
// it may be in. A hold of slot_mutex runs from acquisition (a lock's return,
// an acquired try_lock's, or a wait's) to letting go (an unlock's call, or a
// wait's): the wait lets go of the lock and takes it back inside the call,
// out of the tracer's sight. main's poll runs from its unlock to its next
// lock, its yields between; the last unlock, followed by no lock but the
// join, starts none.
struct track {
  int tid, main;
  int locks, notifies, lines;
  int holding, polling, yields;
  struct mark hold_start, poll_start;
  const char* hold_from;
};

static void end_hold(struct track* t, struct mark end, const char* to) {
  if (!t->holding) return;
  struct args args = {.length = 0};
  arg(&args, "\"item\":%d", t->locks);
  arg(&args, "\"from\":\"%s\"", t->hold_from);
  arg(&args, "\"to\":\"%s\"", to);
  emit(t->tid, "hold slot_mutex", 'X', t->hold_start, end, &args);
  t->holding = 0;
}

static void start_hold(struct track* t, struct mark start, const char* from) {
  t->holding = 1, t->hold_start = start, t->hold_from = from;
}

static const char* const names[trace_kinds] = {
    [trace_create] = "start worker",
    [trace_join] = "join worker",
    [trace_lock] = "lock slot_mutex",
    [trace_try_lock] = "try_lock slot_mutex",
    [trace_unlock] = "unlock slot_mutex",
    [trace_wait] = "wait slot_filled",
    [trace_timed_wait] = "timed wait slot_filled",
    [trace_notify] = "notify slot_filled",
    [trace_notify_all] = "notify_all slot_filled",
    [trace_yield] = "yield",
    [trace_line] = "write line",
};

// One call: its event, and the hold and poll it ends or starts. `done`:
// whole, or still in progress (started only).
static void take(struct track* t, const struct trace_record* r, int done) {
  const enum trace_kind kind = (enum trace_kind)r->kind;
  const struct mark start = {r->start_ns, r->cpu_start}, end = {r->end_ns, r->cpu_end};
  struct args args = {.length = 0};
  int item = 0;  // 0: none
  if (t->polling && (kind == trace_lock || kind == trace_try_lock)) {
    arg(&args, "\"item\":%d", t->locks);
    arg(&args, "\"yields\":%d", t->yields);
    emit(t->tid, "poll", 'X', t->poll_start, start, &args);
    args_clear(&args);
  }
  if (kind == trace_yield)
    t->yields += t->polling;
  else if (kind != trace_unlock)
    t->polling = 0;
  switch (kind) {
    case trace_lock:
      item = done ? ++t->locks : t->locks + 1;
      if (done) start_hold(t, end, "lock");
      break;
    case trace_try_lock:
      item = done && r->result ? ++t->locks : t->locks + 1;
      if (done) arg(&args, "\"acquired\":%s", r->result ? "true" : "false");
      if (done && r->result) start_hold(t, end, "try_lock");
      break;
    case trace_unlock:
      end_hold(t, start, "unlock");
      item = t->locks;
      t->polling = done && t->main, t->poll_start = end, t->yields = 0;
      break;
    case trace_wait:
    case trace_timed_wait:
      end_hold(t, start, "wait");
      item = t->locks;
      if (done && kind == trace_timed_wait)
        arg(&args, "\"timed_out\":%s", r->result ? "true" : "false");
      if (done) start_hold(t, end, "wait");
      break;
    case trace_notify:
    case trace_notify_all:
      item = done ? ++t->notifies : t->notifies + 1;
      break;
    case trace_line:
      item = done ? ++t->lines : t->lines + 1;
      if (done) arg(&args, "\"stdio_calls\":%u", r->calls);
      break;
    case trace_create:
    case trace_join:
    case trace_yield:
    case trace_kinds:
      break;
  }
  // The item goes first, the slot after what the kind adds, the text last.
  struct args more = {.length = 0};
  if (item > 0) arg(&more, "\"item\":%d", item);
  if (args.length > 0) arg(&more, "%s", args.text);
  if ((kind == trace_notify || kind == trace_notify_all) && done)
    arg(&more, "\"call_us\":%s", us_of(r->end_ns - r->start_ns).text);
  arg(&more, "\"slot\":%d", done && kind != trace_unlock ? r->slot_end : r->slot_start);
  if (kind == trace_line && done) arg_text(&more, r);
  const char phase = !done ? 'B' : kind == trace_notify || kind == trace_notify_all ? 'i' : 'X';
  emit(t->tid, names[kind], phase, start, end, &more);
}

static void emit_track(const struct trace_file* file, uint32_t count, int tid, int main_track) {
  struct track t = {.tid = tid, .main = main_track};
  for (uint32_t i = 0; i < count; ++i) {
    const struct trace_record* r = &file->records[i];
    // acquire: pairs with the tracer's release of each step.
    const uint32_t state = atomic_load_explicit(&r->state, memory_order_acquire);
    if (state == trace_claimed || r->on_main != main_track) continue;
    if (r->kind >= trace_kinds)
      refuse("record %u is of no kind the tracer records: %u", i, r->kind);
    take(&t, r, state == trace_done);
  }
  struct args args = {.length = 0};
  if (t.holding) {
    arg(&args, "\"item\":%d", t.locks);
    arg(&args, "\"from\":\"%s\"", t.hold_from);
    emit(tid, "hold slot_mutex", 'B', t.hold_start, t.hold_start, &args);
  }
  args_clear(&args);
  if (t.polling && t.yields > 0) {
    arg(&args, "\"item\":%d", t.locks);
    arg(&args, "\"yields\":%d", t.yields);
    emit(tid, "poll", 'B', t.poll_start, t.poll_start, &args);
  }
}

// The raw trace, mapped: refused unless it is whole and of this layout.
static const struct trace_file* open_raw(void) {
  const int fd = open(raw_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) refuse("cannot be read (%s)", strerror(errno));
  struct stat status;
  if (fstat(fd, &status) != 0) refuse("cannot be read (%s)", strerror(errno));
  if (!S_ISREG(status.st_mode)) refuse("is not a raw trace of the tracer's: not a file");
  if ((uint64_t)status.st_size < sizeof(struct trace_header))
    refuse("is not a raw trace of the tracer's: too short for its header");
  const void* mapped = mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) refuse("cannot be mapped (%s)", strerror(errno));
  close(fd);
  const struct trace_file* file = mapped;
  const struct trace_header* header = &file->header;
  // acquire: pairs with the tracer's release once the header is whole.
  if (atomic_load_explicit(&header->magic, memory_order_acquire) != TRACE_MAGIC)
    refuse("is not a raw trace of the tracer's: no magic");
  if (header->version != TRACE_VERSION)
    refuse("is a raw trace of version %u, not %u", header->version, TRACE_VERSION);
  if (header->header_size != sizeof(struct trace_header) ||
      header->record_size != sizeof(struct trace_record))
    refuse(
        "is a raw trace of another layout: a header of %u bytes and records of %u, not %zu and %zu",
        header->header_size, header->record_size, sizeof(struct trace_header),
        sizeof(struct trace_record));
  if (header->capacity < 1 || header->capacity > TRACE_CAPACITY_MAX)
    refuse("is a raw trace with room for %u records, not 1 to %u", header->capacity,
           TRACE_CAPACITY_MAX);
  const uint64_t size = trace_file_size(header->capacity);
  if ((uint64_t)status.st_size != size)
    refuse("is %s: %lld bytes, where its %u records take %llu",
           (uint64_t)status.st_size < size ? "cut short" : "longer than a raw trace",
           (long long)status.st_size, header->capacity, (unsigned long long)size);
  return file;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '\0' || (argc == 3 && argv[2][0] == '\0')) usage();
  raw_path = argv[1];
  const char* json_path = argc == 3 ? argv[2] : NULL;
  const struct trace_file* file = open_raw();
  const struct trace_header* header = &file->header;
  // acquire, and first: a run seen exited has every record it claimed in
  // the count read next.
  const int exited = atomic_load_explicit(&header->exited, memory_order_acquire) != 0;
  // relaxed: each record's own state says whether it is there to read.
  const uint32_t claimed = atomic_load_explicit(&header->claimed, memory_order_relaxed);
  const uint32_t count = claimed < header->capacity ? claimed : header->capacity;
  pid = header->pid;
  zero_ns = header->zero_ns;
  if (claimed > header->capacity)
    fprintf(stderr, "trace_json: %s: the trace is full: its run made more calls than the %u kept\n",
            raw_path, header->capacity);

  out = json_path ? fopen(json_path, "w") : stdout;
  if (out == NULL) {
    fprintf(stderr, "trace_json: %s cannot be written (%s)\n", json_path, strerror(errno));
    return 1;
  }
  fprintf(out,
          "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"clock\":\"CLOCK_MONOTONIC\","
          "\"zero_ns\":%lld,\"records\":%u,\"pid\":%d,\"cpus\":[",
          zero_ns, count, pid);
  for (int cpu = 0, listed = 0; cpu < trace_cpu_words * 64; ++cpu)
    if (header->cpus[cpu / 64] >> (cpu % 64) & 1) fprintf(out, "%s%d", listed++ ? "," : "", cpu);
  fprintf(out, "],\"exited\":%s},\n\"traceEvents\":[", exited ? "true" : "false");
  fprintf(out,
          "\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%d,\"args\":{\"name\":\"hand_off\"}}",
          pid);
  fprintf(out,
          ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":1,\"args\":{\"name\":"
          "\"main\"}}",
          pid);
  fprintf(out,
          ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":2,"
          "\"args\":{\"name\":\"worker\"}}",
          pid);
  events = 3;
  emit_track(file, count, 1, 1);
  emit_track(file, count, 2, 0);
  fprintf(out, "\n]}\n");
  // A file left cut short could pass for a trace: it goes. Anything else,
  // a device, stays.
  struct stat status;
  const int regular = json_path && fstat(fileno(out), &status) == 0 && S_ISREG(status.st_mode);
  const int failed = fflush(out) != 0 || ferror(out);
  const int error = errno;
  if (fclose(out) != 0 || failed) {
    fprintf(stderr, "trace_json: %s cannot be written (%s)\n", json_path ? json_path : "stdout",
            strerror(failed ? error : errno));
    if (regular) unlink(json_path);
    return 1;
  }
  return 0;
}
