// trace_json: turns a raw trace of the tracer's (tracer.c, trace_records.h)
// into Chrome trace-event JSON, for Perfetto's UI or chrome://tracing, for
// make trace's figures and pictures (trace/) and for the model's check of a
// run (model/check_trace.sh). It reads the file as it stands: after the run,
// after a kill, or while the run goes on.
//
// usage: trace_json RAW [JSON]   (JSON: the file to write; stdout without)
// Exit status 0; 2 on misuse, or a RAW that the tracer cannot have written
// (trace_read.h, its one reader, says what it holds it to), in one line
// naming what; 1 when the JSON cannot be written.
//
// What it writes: in otherData, the clock (CLOCK_MONOTONIC), its zero
// (zero_ns), the records read (records), the most the trace holds
// (capacity), whether the run made more calls than that (full: the tracer
// stopped it, and the calls after the last kept were not seen), the
// process's pid, the CPUs it was allowed (cpus, ascending), and whether it
// ran its exit path (exited: false when killed, or converted while it ran).
// Then one track per thread (tid 1 main, 2 the worker), each event with the
// run's pid: every call as
// a span ("X", args cpu_start, cpu_end) or a notify as an instant ("i",
// args cpu, call_us: the call's length), and the spans the calls bound: the
// holds of slot_mutex (args from, to: the calls that took and let go of it)
// and main's polls (args yields). A call still in progress ends its track as
// a "B" event (args cpu_start, and its item and its slot as it began), as do
// a hold or a poll still going (args cpu_start, item, and from or yields).
//
// Every call event has args record, its index in the raw trace (the one a
// verdict of the model's check names), and slot: slot_value where the call
// held slot_mutex (the tracer's header says where). Counted calls have args
// item: a lock's
// and an acquired try_lock's count of acquisitions so far on their thread
// (one that failed, or is in progress, the next), and the count of
// acquisitions that an unlock, a wait or a hold belongs to, or a poll
// before the next; a notify's count of notifies of either kind, a line's of
// lines; an event in progress, the item it would have had. A line has
// stdio_calls and text, its first 32 bytes, with text_truncated when there
// were more; a timed wait has timed_out, a try_lock acquired.
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trace_read.h"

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
  int locks;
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

// One call: its event, and the hold and poll it ends or starts. `done`:
// whole, or still in progress (started only).
static void take(struct track* t, const struct trace_call* call) {
  const struct trace_record* r = call->record;
  const int done = call->done;
  const enum trace_kind kind = (enum trace_kind)r->kind;
  const struct mark start = {r->start_ns, r->cpu_start}, end = {r->end_ns, r->cpu_end};
  struct args args = {.length = 0};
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
      if (done) start_hold(t, end, "lock");
      break;
    case trace_try_lock:
      if (done) arg(&args, "\"acquired\":%s", r->result ? "true" : "false");
      if (done && r->result) start_hold(t, end, "try_lock");
      break;
    case trace_unlock:
      end_hold(t, start, "unlock");
      t->polling = done && t->main, t->poll_start = end, t->yields = 0;
      break;
    case trace_wait:
    case trace_timed_wait:
      end_hold(t, start, "wait");
      if (done && kind == trace_timed_wait)
        arg(&args, "\"timed_out\":%s", r->result ? "true" : "false");
      if (done) start_hold(t, end, "wait");
      break;
    case trace_line:
      if (done) arg(&args, "\"stdio_calls\":%u", r->calls);
      break;
    case trace_notify:
    case trace_notify_all:
    case trace_create:
    case trace_join:
    case trace_yield:
    case trace_kinds:
      break;
  }
  // The holds and polls count acquisitions as the reader does.
  if (done && (kind == trace_lock || (kind == trace_try_lock && r->result))) t->locks = call->item;
  // The item goes first, the slot after what the kind adds, the text last.
  struct args more = {.length = 0};
  arg(&more, "\"record\":%u", call->index);
  if (call->item > 0) arg(&more, "\"item\":%d", call->item);
  if (args.length > 0) arg(&more, "%s", args.text);
  if ((kind == trace_notify || kind == trace_notify_all) && done)
    arg(&more, "\"call_us\":%s", us_of(r->end_ns - r->start_ns).text);
  arg(&more, "\"slot\":%d", done && kind != trace_unlock ? r->slot_end : r->slot_start);
  if (kind == trace_line && done) arg_text(&more, r);
  const char phase = !done ? 'B' : kind == trace_notify || kind == trace_notify_all ? 'i' : 'X';
  emit(t->tid, trace_kind_names[kind], phase, start, end, &more);
}

static void emit_track(const struct trace_run* run, int thread) {
  struct track t = {.tid = thread + 1, .main = thread == 0};
  for (uint32_t c = 0; c < run->count[thread]; ++c) take(&t, &run->calls[thread][c]);
  struct args args = {.length = 0};
  if (t.holding) {
    arg(&args, "\"item\":%d", t.locks);
    arg(&args, "\"from\":\"%s\"", t.hold_from);
    emit(t.tid, "hold slot_mutex", 'B', t.hold_start, t.hold_start, &args);
  }
  args_clear(&args);
  if (t.polling && t.yields > 0) {
    arg(&args, "\"item\":%d", t.locks);
    arg(&args, "\"yields\":%d", t.yields);
    emit(t.tid, "poll", 'B', t.poll_start, t.poll_start, &args);
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '\0' || (argc == 3 && argv[2][0] == '\0')) usage();
  raw_path = argv[1];
  const char* json_path = argc == 3 ? argv[2] : NULL;
  struct trace_run run;
  struct trace_refusal refusal;
  if (trace_read(raw_path, &run, &refusal) != 0) refuse("%s", refusal.why);
  const struct trace_header* header = &run.file->header;
  pid = run.pid;
  zero_ns = run.zero_ns;
  if (run.full)
    fprintf(stderr, "trace_json: %s: the trace is full: its run made more calls than the %u kept\n",
            raw_path, run.capacity);

  out = json_path ? fopen(json_path, "w") : stdout;
  if (out == NULL) {
    fprintf(stderr, "trace_json: %s cannot be written (%s)\n", json_path, strerror(errno));
    return 1;
  }
  fprintf(out,
          "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"clock\":\"CLOCK_MONOTONIC\","
          "\"zero_ns\":%lld,\"records\":%u,\"capacity\":%u,\"full\":%s,\"pid\":%d,"
          "\"cpus\":[",
          zero_ns, run.records, run.capacity, run.full ? "true" : "false", pid);
  for (int cpu = 0, listed = 0; cpu < trace_cpu_words * 64; ++cpu)
    if (header->cpus[cpu / 64] >> (cpu % 64) & 1) fprintf(out, "%s%d", listed++ ? "," : "", cpu);
  fprintf(out, "],\"exited\":%s},\n\"traceEvents\":[", run.exited ? "true" : "false");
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
  emit_track(&run, 0);
  emit_track(&run, 1);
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
