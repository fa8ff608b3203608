// The trace of one real run, as the verifier follows it: compiled into pan
// by trace_marks.pml (c_decl), for check_trace.sh. Each marked step of the
// model asks trace_may whether its thread's next event is that step, and
// tells trace_took once it took it, with the values the model then holds;
// the model's state holds only how far each thread has followed its track
// (trace_pos), so the trace itself is data, read once when pan starts, and
// one pan serves every trace.
//
// Lifetime: everything here is loaded before pan's main (a constructor), only
// read during the search, except the record of what the search met (which
// events some path followed, which marks the model stood at, and where),
// kept across every path, and written out as the verdict when pan exits.
//
// Before the search, the trace is held to what any run of the program shows,
// whatever the model says; a flaw rejects it at its event, the first by the
// time it began:
//   - each thread's calls in turn: a call begins once its thread's previous
//     one has returned, and one that never returned is its thread's last.
//     Both times are read by the thread itself, the first as a call ends
//     and the next as the next begins, from CLOCK_MONOTONIC, which never
//     goes back, on any CPU; and the trace keeps whole nanoseconds, which
//     its numbers hold exactly. So no tolerance is needed: the two may be
//     equal, where the clock's resolution is coarser than the gap between
//     them, never the other way round.
//   - the worker's calls within its life: each begins no earlier than
//     main's start of it begins, and returns no later than main's join of
//     it returns; by the same clock, read on either side of each.
//   - the spans that the pictures draw (the holds of slot_mutex, main's
//     polls): each as trace_json draws it from the calls, with the same
//     times, item, bounds, yields and CPUs, and none other.
//   - the pid of every event the run's, and each CPU one the run was
//     allowed.
//
// The lines of the trace (check_trace.sh writes them with trace_events.jq),
// their fields separated by tabs:
//   run PID EXITED CPUS    first: the run's pid, whether it exited (1) or not
//                          (0), the CPUs it was allowed, separated by blanks
//   meta INDEX PID         the name of the process or of a thread
//   INDEX TID KIND PH TS LENGTH PID ITEM CPU_START CPU_END SLOT FLAG TEXT TO
// the last for each other event, in the order of traceEvents: INDEX its
// place there, TID 1 main or 2 the worker, KIND a word of trace_words, or
// wait (its call and its return), hold or poll; PH its phase, B for one
// still open; TS its start and LENGTH its span (a notify's call_us; -1
// when open) in us; CPU_END -1 where it has none; SLOT the value the tracer
// read (- for a span); FLAG a poll's yields, else 1 for a try_lock that
// acquired, a timed wait that timed out or a line cut short; TEXT a line's,
// as @tsv escapes it, or a hold's from; TO a hold's to (- where none).
//
// Verdict, on stdout, one line beginning "trace: ", followed by a reason.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum trace_kind {
  TRACE_START,
  TRACE_LOCK,
  TRACE_NOTIFY,
  TRACE_UNLOCK,
  TRACE_YIELD,
  TRACE_JOIN,
  TRACE_WAIT_CALL,
  TRACE_WAIT_RETURN,
  TRACE_WRITE,
  TRACE_END,  // not an event: where the model ends, the trace must have ended
  // Calls that the model makes no step for: no path follows one.
  TRACE_TRY_LOCK,
  TRACE_NOTIFY_ALL,
  TRACE_TIMED_WAIT,
  trace_kinds
};
// The words of trace_events.jq; a wait is read as two events.
static const char* const trace_words[trace_kinds] = {
    "start", "lock",  "notify", "unlock",   "yield",      "join",      NULL,
    NULL,    "write", NULL,     "try_lock", "notify_all", "timed_wait"};
static const char* const trace_names[trace_kinds] = {
    "start worker",
    "lock slot_mutex",
    "notify slot_filled",
    "unlock slot_mutex",
    "yield",
    "join worker",
    "wait slot_filled, called (the lock let go)",
    "wait slot_filled, returned (the lock taken back)",
    "write line",
    "the end",
    "try_lock slot_mutex",
    "notify_all slot_filled",
    "timed wait slot_filled"};
static const char* const trace_threads[2] = {"main", "worker"};
static const char* const trace_threads_own[2] = {"main's", "the worker's"};

// Whether the tracer counts this kind of event: the k-th of main's locks,
// notifies and unlocks is its k-th item, and so is every event of the
// worker's k-th pass.
static int trace_counted(int kind) {
  return kind != TRACE_START && kind != TRACE_YIELD && kind != TRACE_JOIN;
}

// The slot of an event that has none to hold to the model's: a wait's call,
// whose value the tracer read as it returned, and a call still open but a
// wait, whose value it read as it began, before the thread held the lock.
#define TRACE_NO_SLOT INT_MIN
// The position of a thread whose step had other values than the trace's
// event: on that path it follows no further.
#define TRACE_DEAD (INT_MIN / 2)

struct trace_event {
  int kind, item, index, slot, flag, cpu_start, cpu_end, pid;
  long long start, end;  // ns; end -1: the call never returned
  int need;    // how many of the other thread's events come first: all that ended before this began
  char* text;  // a line's
};
// A hold of slot_mutex or a poll of main's, as the trace has it or as the
// calls bound it: from and to the calls that bound a hold; after, the
// position in its track of the call that begins it.
struct trace_span {
  int poll, item, index, yields, cpu_start, cpu_end, pid, after;
  long long start, end;  // end -1: still going
  char from[16], to[16];
};
struct trace_track {
  struct trace_event* events;
  int count, capacity;
  struct trace_span* spans;
  int span_count, span_capacity;
  // Met by the search, at each position 0..count (count: the track followed to its end):
  unsigned char* followed;  // some path took the event there
  unsigned* tried;          // the marks the model's thread stood at there, a bit a kind
  int* item_tried;          // the model's item, where it was at that kind with another item
  unsigned char* too_soon;  // the model was at that kind and item before the other thread's need
  unsigned char* ready;     // the mark held, but the step it marks may not have been taken
  long long* slot_tried;    // 1 + the model's slot, where the trace's was another
  int* line_tried;          // 1 + the model's line, where the trace's text was another
};
static struct trace_track trace_tracks[2];
static int trace_wait_returns;
static int trace_accepted;
static int trace_pid, trace_exited, trace_open;  // trace_open: calls that never returned
static int* trace_cpus;                          // allowed, ascending
static int trace_cpu_count;

static void trace_refuse(const char* why, const char* what) {
  printf("trace: cannot be checked: %s%s%s\n", why, what ? ": " : "", what ? what : "");
  exit(2);
}

static void* trace_calloc(size_t count, size_t size) {
  void* memory = calloc(count ? count : 1, size);
  if (!memory) trace_refuse("out of memory", NULL);
  return memory;
}

// Room for one more of `size` bytes in an array of `count` of `*capacity`.
static void* trace_room(void* array, int count, int* capacity, size_t size) {
  if (count < *capacity) return array;
  *capacity = *capacity ? 2 * *capacity : 1024;
  array = realloc(array, (size_t)*capacity * size);
  if (!array) trace_refuse("out of memory", NULL);
  return array;
}

static int trace_by_end(const void* a, const void* b) {
  const long long* x = a;
  const long long* y = b;
  return (x[0] > y[0]) - (x[0] < y[0]);
}

static int trace_by_value(const void* a, const void* b) {
  const int* x = a;
  const int* y = b;
  return (*x > *y) - (*x < *y);
}

// Each thread's events in the order of their start, then of the trace; a
// wait's call before its return, which share both.
static int trace_by_start(const void* a, const void* b) {
  const struct trace_event* x = a;
  const struct trace_event* y = b;
  if (x->start != y->start) return (x->start > y->start) - (x->start < y->start);
  if (x->index != y->index) return (x->index > y->index) - (x->index < y->index);
  return (x->kind == TRACE_WAIT_RETURN) - (y->kind == TRACE_WAIT_RETURN);
}

static int trace_span_by_start(const void* a, const void* b) {
  const struct trace_span* x = a;
  const struct trace_span* y = b;
  if (x->start != y->start) return (x->start > y->start) - (x->start < y->start);
  return (x->index > y->index) - (x->index < y->index);
}

// need: each event comes after every event of the other thread that ended
// before it began, and so after the last of them in that thread's order.
static void trace_order(struct trace_track* track, const struct trace_track* other) {
  long long(*ends)[2] = trace_calloc((size_t)other->count, sizeof *ends);
  int ended = 0;
  for (int j = 0; j < other->count; ++j)
    if (other->events[j].end >= 0) ends[ended][0] = other->events[j].end, ends[ended++][1] = j;
  qsort(ends, (size_t)ended, sizeof *ends, trace_by_end);
  for (int j = 1; j < ended; ++j)  // from here on, the latest position among ends up to j
    if (ends[j][1] < ends[j - 1][1]) ends[j][1] = ends[j - 1][1];
  for (int i = 0; i < track->count; ++i) {
    int low = 0, high = ended;  // the first end not before this start
    while (low < high) {
      const int middle = (low + high) / 2;
      if (ends[middle][0] < track->events[i].start)
        low = middle + 1;
      else
        high = middle;
    }
    track->events[i].need = low ? (int)ends[low - 1][1] + 1 : 0;
  }
  free(ends);
}

// ---- Words of the verdict ----

static void trace_print_us(long long ns) { printf("%lld.%03lld us", ns / 1000, ns % 1000); }

static void trace_print_event(const struct trace_event* event, int thread) {
  printf("event %d of the trace, %s %s", event->index, trace_threads_own[thread],
         trace_names[event->kind]);
  if (trace_counted(event->kind)) printf(", item %d", event->item);
  printf(", at ");
  trace_print_us(event->start);
}

static void trace_print_tried(unsigned tried) {
  const char* separator = "";
  for (int kind = 0; kind < trace_kinds; ++kind)
    if (tried & (1u << kind)) printf("%s%s", separator, trace_names[kind]), separator = " or ";
}

// Where a track stops, and, after the search, what the model's thread does
// there: "main's track stops after EVENT, the slot 1, where the model's
// main goes on to: yield or lock slot_mutex".
static void trace_print_stop(int t, int searched) {
  const struct trace_track* track = &trace_tracks[t];
  const char* who = trace_threads[t];
  if (track->count == 0) {
    printf("%s track is empty", trace_threads_own[t]);
    return;
  }
  const int at = track->count - 1;
  const struct trace_event* last = &track->events[at];
  const int open = last->end < 0;
  printf("%s track stops %s ", trace_threads_own[t], open ? "in" : "after");
  trace_print_event(last, t);
  if (open) printf(", a call that never returned");
  if (last->slot != TRACE_NO_SLOT) printf(", the slot %d", last->slot);
  if (!searched) return;
  const unsigned next = track->tried[track->count], on = next & ~(1u << TRACE_END);
  if (!track->followed[at]) {
    if (open && track->ready[at])
      printf(", where the model's %s is held up too, %s", who,
             last->kind == TRACE_JOIN   ? "its worker not yet returned"
             : last->kind == TRACE_LOCK ? "the other thread holding slot_mutex"
                                        : "by the other thread");
    else
      printf(", which the model's %s does not come to", who);
    return;
  }
  if (open)
    printf(", whose step the model's %s takes, then %s", who,
           on     ? "going on to: "
           : next ? "ending"
                  : "taking no further step that the tracer sees");
  else
    printf(", where the model's %s %s", who,
           on     ? "goes on to: "
           : next ? "ends"
                  : "takes no further step that the tracer sees");
  if (on) trace_print_tried(on);
}

// The worker stopped in its wait, while main, since it began, went on to
// poll with an item in the slot: by the trace's end, no notify had woken
// the worker for it.
static int trace_notify_lost(void) {
  const struct trace_track* main_track = &trace_tracks[0];
  const struct trace_track* worker = &trace_tracks[1];
  if (!worker->count) return 0;
  const struct trace_event* wait = &worker->events[worker->count - 1];
  if (wait->kind != TRACE_WAIT_CALL || wait->end >= 0) return 0;
  for (int i = main_track->count - 1; i >= 0 && main_track->events[i].start > wait->start; --i) {
    const struct trace_event* seen = &main_track->events[i];
    if (seen->slot != TRACE_NO_SLOT) return seen->kind == TRACE_YIELD && seen->slot != 0;
  }
  return 0;
}

// Where each thread's track stops.
static void trace_print_both(int searched) {
  trace_print_stop(0, searched);
  printf("; ");
  trace_print_stop(1, searched);
  if (trace_notify_lost())
    printf("; the worker waits while main polls with an item in the slot: no notify woke it");
}

// For a run that did not end: where each thread stopped.
static void trace_print_stops(int searched) {
  if (trace_exited && !trace_open) return;
  printf("; the run %s: ", trace_exited ? "exited with a call still open" : "did not exit");
  trace_print_both(searched);
}

// ---- Flaws: what no run of the program shows ----

// The first flaw by the time its event began (a name of the process or of a
// thread, which has none, before all), and what it is.
static struct {
  int found, thread, index, span;
  long long start;
  char why[512];
} trace_flaw;

// A flaw at thread t's event (span 0) or span (span 1) at `index` of the
// trace, begun at `start`; with t -1, at the name of the process or of a
// thread there.
__attribute__((format(printf, 5, 6))) static void trace_flawed(int t, int index, long long start,
                                                               int span, const char* why, ...) {
  if (trace_flaw.found &&
      (trace_flaw.start < start || (trace_flaw.start == start && trace_flaw.index <= index)))
    return;
  trace_flaw.found = 1, trace_flaw.thread = t, trace_flaw.index = index, trace_flaw.span = span;
  trace_flaw.start = start;
  va_list arguments;
  va_start(arguments, why);
  vsnprintf(trace_flaw.why, sizeof trace_flaw.why, why, arguments);
  va_end(arguments);
}
#define TRACE_FLAW_AT(t, event, ...) trace_flawed(t, (event)->index, (event)->start, 0, __VA_ARGS__)
#define TRACE_FLAW_IN(t, span, ...) trace_flawed(t, (span)->index, (span)->start, 1, __VA_ARGS__)

static int trace_allowed(int cpu) {
  return bsearch(&cpu, trace_cpus, (size_t)trace_cpu_count, sizeof *trace_cpus, trace_by_value) !=
         NULL;
}

// The pid and CPUs of one event or span: its CPU at the end only where it
// ended.
static void trace_check_run(int t, int index, long long start, int span, int pid, int cpu_start,
                            int cpu_end, long long end) {
  if (pid != trace_pid)
    trace_flawed(t, index, start, span, "its pid, %d, is not the run's (otherData.pid), %d", pid,
                 trace_pid);
  if (!trace_allowed(cpu_start) || (end >= 0 && !trace_allowed(cpu_end)))
    trace_flawed(t, index, start, span,
                 "its CPU, %d, is not one the run was allowed (otherData.cpus)",
                 trace_allowed(cpu_start) ? cpu_end : cpu_start);
}

static void trace_print_ns(char* text, size_t size, long long ns) {
  snprintf(text, size, "%lld.%03lld us", ns / 1000, ns % 1000);
}

// Each thread's calls in turn; the worker's within its life.
static void trace_check_calls(int t) {
  const struct trace_track* track = &trace_tracks[t];
  const struct trace_track* main_track = &trace_tracks[0];
  const struct trace_event *started = NULL, *joined = NULL, *previous = NULL;
  char when[32];
  for (int i = main_track->count - 1; i >= 0; --i) {
    if (main_track->events[i].kind == TRACE_START) started = &main_track->events[i];
    if (main_track->events[i].kind == TRACE_JOIN) joined = &main_track->events[i];
  }
  for (int i = 0; i < track->count; ++i) {
    const struct trace_event* event = &track->events[i];
    if (event->kind == TRACE_WAIT_RETURN) continue;  // the rest of its call
    if (previous && previous->end < 0) {
      TRACE_FLAW_AT(t, event, "it begins after %s call of event %d, %s, which never returned",
                    trace_threads_own[t], previous->index, trace_names[previous->kind]);
    } else if (previous && event->start < previous->end) {
      trace_print_ns(when, sizeof when, previous->end);
      TRACE_FLAW_AT(t, event, "it begins before %s previous call, event %d, %s, returned at %s",
                    trace_threads_own[t], previous->index, trace_names[previous->kind], when);
    }
    previous = event;
    if (t == 0) continue;
    if (started && event->start < started->start) {
      trace_print_ns(when, sizeof when, started->start);
      TRACE_FLAW_AT(t, event, "it begins before main's start worker, event %d, began at %s",
                    started->index, when);
    }
    if (joined && joined->end >= 0 && (event->end < 0 || event->end > joined->end)) {
      trace_print_ns(when, sizeof when, joined->end);
      TRACE_FLAW_AT(t, event, "it %s after main's join worker, event %d, returned at %s",
                    event->end < 0 ? "is still open" : "returns", joined->index, when);
    }
  }
}

struct trace_spans {
  struct trace_span* spans;
  int count, capacity;
};
static void trace_span_add(struct trace_spans* spans, const struct trace_span* span) {
  spans->spans = trace_room(spans->spans, spans->count, &spans->capacity, sizeof *spans->spans);
  spans->spans[spans->count++] = *span;
}

// The holds and polls that the calls of thread t bound, as trace_json draws
// them: a hold from acquisition (a lock's return, an acquired try_lock's, a
// wait's) to letting go (an unlock's call, or a wait's); main's poll from
// an unlock's return to the next lock or try_lock, counting the yields
// between, ended by any other call; a hold or a poll (one with yields)
// still going at the end, open.
static void trace_derive(int t, struct trace_spans* holds, struct trace_spans* polls) {
  const struct trace_track* track = &trace_tracks[t];
  int locks = 0, holding = 0, polling = 0;
  struct trace_span hold = {0}, poll = {0};
  for (int i = 0; i < track->count; ++i) {
    const struct trace_event* call = &track->events[i];
    const int kind = call->kind, done = call->end >= 0;
    if (kind == TRACE_WAIT_RETURN) continue;  // the rest of its call
    if (polling && (kind == TRACE_LOCK || kind == TRACE_TRY_LOCK)) {
      poll.end = call->start, poll.cpu_end = call->cpu_start, poll.item = locks;
      trace_span_add(polls, &poll);
    }
    if (kind == TRACE_YIELD)
      poll.yields += polling;
    else if (kind != TRACE_UNLOCK)
      polling = 0;
    const int wait = kind == TRACE_WAIT_CALL || kind == TRACE_TIMED_WAIT;
    if ((kind == TRACE_UNLOCK || wait) && holding) {
      hold.end = call->start, hold.cpu_end = call->cpu_start, hold.item = locks;
      snprintf(hold.to, sizeof hold.to, "%s", wait ? "wait" : "unlock");
      trace_span_add(holds, &hold);
      holding = 0;
    }
    if (kind == TRACE_UNLOCK) {
      polling = done && t == 0;
      poll = (struct trace_span){
          .poll = 1, .start = call->end, .cpu_start = call->cpu_end, .after = i};
    }
    const int acquired = kind == TRACE_LOCK || (kind == TRACE_TRY_LOCK && call->flag);
    if (!done || !(acquired || wait)) continue;
    locks += acquired;
    holding = 1;
    hold = (struct trace_span){.start = call->end, .cpu_start = call->cpu_end, .after = i};
    snprintf(hold.from, sizeof hold.from, "%s",
             kind == TRACE_LOCK       ? "lock"
             : kind == TRACE_TRY_LOCK ? "try_lock"
                                      : "wait");
  }
  if (holding) {
    hold.end = -1, hold.item = locks;
    snprintf(hold.to, sizeof hold.to, "-");
    trace_span_add(holds, &hold);
  }
  if (polling && poll.yields > 0) {
    poll.end = -1, poll.item = locks;
    trace_span_add(polls, &poll);
  }
}

static int trace_span_is(const struct trace_span* given, const struct trace_span* drawn) {
  return given->start == drawn->start && given->end == drawn->end && given->item == drawn->item &&
         given->cpu_start == drawn->cpu_start &&
         (drawn->end < 0 || given->cpu_end == drawn->cpu_end) &&
         (drawn->poll ? given->yields == drawn->yields
                      : strcmp(given->from, drawn->from) == 0 && strcmp(given->to, drawn->to) == 0);
}

// A span as the calls bound it, in a flaw's words.
static void trace_describe_span(char* text, size_t size, const struct trace_span* span) {
  char from[32], end[64] = "still going";
  trace_print_ns(from, sizeof from, span->start);
  if (span->end >= 0) {
    char to[32];
    trace_print_ns(to, sizeof to, span->end);
    if (span->poll)
      snprintf(end, sizeof end, "to %s on CPU %d", to, span->cpu_end);
    else
      snprintf(end, sizeof end, "to %s (%s) on CPU %d", to, span->to, span->cpu_end);
  }
  if (span->poll)
    snprintf(text, size, "a poll, item %d, from %s on CPU %d %s, with %d yield%s", span->item, from,
             span->cpu_start, end, span->yields, span->yields == 1 ? "" : "s");
  else
    snprintf(text, size, "a hold of slot_mutex, item %d, from %s (%s) on CPU %d %s", span->item,
             from, span->from, span->cpu_start, end);
}

// The trace's spans of one kind, of thread t, against those its calls bound,
// in order: a span that the trace has in their stead is a flaw, at it; one
// that it lacks, at the call that begins it.
static void trace_check_spans(int t, int poll, const struct trace_spans* drawn) {
  const struct trace_track* track = &trace_tracks[t];
  char words[256];
  int k = 0;
  for (int i = 0; i < track->span_count; ++i) {
    const struct trace_span* span = &track->spans[i];
    if (span->poll != poll) continue;
    if (k < drawn->count && trace_span_is(span, &drawn->spans[k])) {
      ++k;
      continue;
    }
    if (k + 1 < drawn->count && trace_span_is(span, &drawn->spans[k + 1])) break;
    if (k == drawn->count)
      snprintf(words, sizeof words, "no more %s", poll ? "polls" : "holds of slot_mutex");
    else
      trace_describe_span(words, sizeof words, &drawn->spans[k]);
    TRACE_FLAW_IN(t, span, "it is not what the trace's calls bound: %s", words);
    return;
  }
  if (k < drawn->count) {
    trace_describe_span(words, sizeof words, &drawn->spans[k]);
    TRACE_FLAW_AT(t, &track->events[drawn->spans[k].after], "the trace lacks what it begins: %s",
                  words);
  }
}

static void trace_flaws(void) {
  for (int t = 0; t < 2; ++t) {
    const struct trace_track* track = &trace_tracks[t];
    for (int i = 0; i < track->count; ++i) {
      const struct trace_event* e = &track->events[i];
      trace_check_run(t, e->index, e->start, 0, e->pid, e->cpu_start, e->cpu_end, e->end);
    }
    for (int i = 0; i < track->span_count; ++i) {
      const struct trace_span* s = &track->spans[i];
      trace_check_run(t, s->index, s->start, 1, s->pid, s->cpu_start, s->cpu_end, s->end);
    }
    trace_check_calls(t);
    struct trace_spans holds = {0}, polls = {0};
    trace_derive(t, &holds, &polls);
    trace_check_spans(t, 0, &holds);
    trace_check_spans(t, 1, &polls);
    free(holds.spans);
    free(polls.spans);
  }
  if (!trace_flaw.found) return;
  printf("trace: rejected at ");
  const int t = trace_flaw.thread;
  if (t < 0) {
    printf("event %d of the trace, a name of the process or of a thread", trace_flaw.index);
  } else if (trace_flaw.span) {
    const struct trace_track* track = &trace_tracks[t];
    for (int i = 0; i < track->span_count; ++i) {
      const struct trace_span* span = &track->spans[i];
      if (span->index != trace_flaw.index) continue;
      printf("event %d of the trace, %s %s, item %d, at ", span->index, trace_threads_own[t],
             span->poll ? "poll" : "hold slot_mutex", span->item);
      trace_print_us(span->start);
    }
  } else {
    const struct trace_track* track = &trace_tracks[t];
    for (int i = 0; i < track->count; ++i)
      if (track->events[i].index == trace_flaw.index) {
        trace_print_event(&track->events[i], t);
        break;
      }
  }
  printf(": no run shows it: %s", trace_flaw.why);
  trace_print_stops(0);
  printf("\n");
  exit(0);
}

// ---- Loading ----

// One line of trace_events.jq's, split at its tabs in place: its number of
// fields, most + 1 for more.
static int trace_fields(char* line, char** fields, int most) {
  line[strcspn(line, "\n")] = '\0';
  int count = 0;
  for (char* field = line; count <= most; field = strchr(field, '\0') + 1) {
    fields[count++] = field;
    char* tab = strchr(field, '\t');
    if (!tab) break;
    *tab = '\0';
  }
  return count;
}

static int trace_int(const char* text, int* value) {
  char* end;
  const long number = strtol(text, &end, 10);
  *value = (int)number;
  return *text && !*end && number >= INT_MIN && number <= INT_MAX;
}

// Microseconds, as the tracer writes them with three decimals, to
// nanoseconds: rounded, as their numbers are whole nanoseconds.
static int trace_ns(const char* text, long long* ns) {
  char* end;
  const double ns_exact = strtod(text, &end) * 1000;
  *ns = (long long)(ns_exact + (ns_exact < 0 ? -0.5 : 0.5));
  return *text && !*end;
}

static void trace_add(struct trace_track* track, const struct trace_event* event) {
  track->events = trace_room(track->events, track->count, &track->capacity, sizeof *track->events);
  track->events[track->count++] = *event;
  trace_wait_returns += event->kind == TRACE_WAIT_RETURN;
  trace_open += event->end < 0;
}

static void trace_load_run(char** field, int fields) {
  if (fields != 4 || !trace_int(field[1], &trace_pid) || !trace_int(field[2], &trace_exited))
    trace_refuse("the run is not given as it must be", NULL);
  for (char* cpu = strtok(field[3], " "); cpu; cpu = strtok(NULL, " ")) {
    trace_cpus = realloc(trace_cpus, (size_t)(trace_cpu_count + 1) * sizeof *trace_cpus);
    if (!trace_cpus) trace_refuse("out of memory", NULL);
    if (!trace_int(cpu, &trace_cpus[trace_cpu_count++]))
      trace_refuse("the run's CPUs are not given as they must be", NULL);
  }
  qsort(trace_cpus, (size_t)trace_cpu_count, sizeof *trace_cpus, trace_by_value);
}

static void trace_load_event(char** field, int fields) {
  int index, tid, pid, item, cpu_start, cpu_end, slot = TRACE_NO_SLOT, flag, kind = 0;
  long long start, length;
  if (fields != 14 || !trace_int(field[0], &index) || !trace_int(field[1], &tid) ||
      (tid != 1 && tid != 2) || !trace_ns(field[4], &start) || start < 0 ||
      !trace_ns(field[5], &length) || !trace_int(field[6], &pid) || !trace_int(field[7], &item) ||
      !trace_int(field[8], &cpu_start) || !trace_int(field[9], &cpu_end) ||
      (strcmp(field[10], "-") != 0 && !trace_int(field[10], &slot)) || !trace_int(field[11], &flag))
    trace_refuse("an event the verifier cannot read", field[0]);
  struct trace_track* track = &trace_tracks[tid - 1];
  const int open = strcmp(field[3], "B") == 0;
  const long long end = open ? -1 : start + length;
  if (!open && end < start) trace_refuse("an event the verifier cannot read", field[0]);
  if (strcmp(field[2], "hold") == 0 || strcmp(field[2], "poll") == 0) {
    track->spans =
        trace_room(track->spans, track->span_count, &track->span_capacity, sizeof *track->spans);
    struct trace_span* span = &track->spans[track->span_count++];
    *span = (struct trace_span){.poll = field[2][0] == 'p',
                                .item = item,
                                .index = index,
                                .yields = flag,
                                .cpu_start = cpu_start,
                                .cpu_end = cpu_end,
                                .pid = pid,
                                .start = start,
                                .end = end};
    snprintf(span->from, sizeof span->from, "%s", field[12]);
    snprintf(span->to, sizeof span->to, "%s", field[13]);
    return;
  }
  const int wait = strcmp(field[2], "wait") == 0;
  while (kind < trace_kinds && (!trace_words[kind] || strcmp(field[2], trace_words[kind]) != 0))
    ++kind;
  if (wait) kind = TRACE_WAIT_CALL;
  if (kind == trace_kinds) trace_refuse("an event the verifier cannot read", field[2]);
  // A call still open: its slot was read as it began. A wait's is its
  // return's, but for the wait still open, which holds the lock as it
  // begins.
  if (open && !wait) slot = TRACE_NO_SLOT;
  struct trace_event event = {kind,  item,      index,   wait && !open ? TRACE_NO_SLOT : slot,
                              flag,  cpu_start, cpu_end, pid,
                              start, end,       0,       NULL};
  if (kind == TRACE_WRITE) {
    event.text = strdup(field[12]);
    if (!event.text) trace_refuse("out of memory", NULL);
  }
  trace_add(track, &event);
  if (wait && !open) {
    event.kind = TRACE_WAIT_RETURN, event.slot = slot;
    trace_add(track, &event);
  }
}

static void trace_verdict(void);

__attribute__((constructor)) static void trace_load(void) {
  const char* path = getenv("TRACE_EVENTS");
  if (!path || !*path) trace_refuse("TRACE_EVENTS names no file of events", NULL);
  FILE* file = fopen(path, "r");
  if (!file) trace_refuse("the events cannot be read", path);
  char line[1024];
  char* field[16];
  int lines = 0;
  while (fgets(line, sizeof line, file)) {
    if (!strchr(line, '\n')) trace_refuse("the events end in a line it cannot read", path);
    const int fields = trace_fields(line, field, 14);
    if (lines++ == 0 ? strcmp(field[0], "run") != 0 : strcmp(field[0], "run") == 0)
      trace_refuse("the events do not begin with their run, once", path);
    if (lines == 1)
      trace_load_run(field, fields);
    else if (strcmp(field[0], "meta") == 0) {
      int index, pid;
      if (fields != 3 || !trace_int(field[1], &index) || !trace_int(field[2], &pid))
        trace_refuse("an event the verifier cannot read", field[0]);
      if (pid != trace_pid)
        trace_flawed(-1, index, -1, 0, "its pid, %d, is not the run's (otherData.pid), %d", pid,
                     trace_pid);
    } else {
      trace_load_event(field, fields);
    }
  }
  if (ferror(file) || lines == 0) trace_refuse("the events end in a line it cannot read", path);
  fclose(file);
  // The model counts the wake-ups that no notify caused in a byte.
  if (trace_wait_returns > UCHAR_MAX) trace_refuse("more waits than the model can count", NULL);
  for (int t = 0; t < 2; ++t) {
    struct trace_track* track = &trace_tracks[t];
    qsort(track->events, (size_t)track->count, sizeof *track->events, trace_by_start);
    qsort(track->spans, (size_t)track->span_count, sizeof *track->spans, trace_span_by_start);
  }
  trace_flaws();
  for (int t = 0; t < 2; ++t) {
    struct trace_track* track = &trace_tracks[t];
    trace_order(track, &trace_tracks[1 - t]);
    const size_t positions = (size_t)track->count + 1;
    track->followed = trace_calloc(positions, sizeof *track->followed);
    track->tried = trace_calloc(positions, sizeof *track->tried);
    track->item_tried = trace_calloc(positions, sizeof *track->item_tried);
    track->too_soon = trace_calloc(positions, sizeof *track->too_soon);
    track->ready = trace_calloc(positions, sizeof *track->ready);
    track->slot_tried = trace_calloc(positions, sizeof *track->slot_tried);
    track->line_tried = trace_calloc(positions, sizeof *track->line_tried);
  }
  atexit(trace_verdict);
}

// ---- The search ----

// Whether the model's thread may take its step of `kind` now, as the
// trace's next event of that thread, for the model's item `item`, with the
// threads at `pos` in their tracks. Records what it was asked, for the
// verdict, but leaves the search's state alone. The model ends only where
// the run did: every event followed, no call left open.
static int trace_may(int kind, int thread, const int* pos, int item) {
  if (kind == TRACE_END) {
    if (pos[thread] >= 0) trace_tracks[thread].tried[pos[thread]] |= 1u << TRACE_END;
    return pos[0] == trace_tracks[0].count && pos[1] == trace_tracks[1].count && !trace_open;
  }
  struct trace_track* track = &trace_tracks[thread];
  const int at = pos[thread];
  if (at < 0) return 0;
  track->tried[at] |= 1u << kind;
  if (at == track->count) return 0;
  const struct trace_event* event = &track->events[at];
  if (event->kind != kind) return 0;
  if (trace_counted(kind) && event->item != item) {
    track->item_tried[at] = item;
    return 0;
  }
  if (pos[1 - thread] < event->need) {
    track->too_soon[at] = 1;
    return 0;
  }
  track->ready[at] = 1;
  return 1;
}

// The model's item at a step of main (_pid 0) or of the worker: one more
// than the items main has stored, or than the passes the worker has made.
#define TRACE_ITEM (II == 0 ? Pinit->stored + 1 : Pconsumer->pass + 1)
#define TRACE_MAY(kind) trace_may(kind, II, now.trace_pos, TRACE_ITEM)
// Named without arguments, as c_expr wants them.
#define TRACE_MAY_START TRACE_MAY(TRACE_START)
#define TRACE_MAY_LOCK TRACE_MAY(TRACE_LOCK)
#define TRACE_MAY_NOTIFY TRACE_MAY(TRACE_NOTIFY)
#define TRACE_MAY_UNLOCK TRACE_MAY(TRACE_UNLOCK)
#define TRACE_MAY_YIELD TRACE_MAY(TRACE_YIELD)
#define TRACE_MAY_JOIN TRACE_MAY(TRACE_JOIN)
#define TRACE_MAY_WAIT_CALL TRACE_MAY(TRACE_WAIT_CALL)
#define TRACE_MAY_WAIT_RETURN TRACE_MAY(TRACE_WAIT_RETURN)
#define TRACE_MAY_WRITE TRACE_MAY(TRACE_WRITE)
#define TRACE_MAY_END TRACE_MAY(TRACE_END)
// The values the model holds as its step is taken: the slot, main's last
// item stored (the worker has none), the last line written.
#define TRACE_TOOK(kind)                                                                       \
  trace_took(kind, II, &now.trace_pos[II], now.slot, II == 0 ? Pinit->stored : 0, now.written, \
             &now.spurious_left)

// Whether a line's text, as @tsv escapes it, is the model's line: its item
// and a newline, whole.
static int trace_line_is(const struct trace_event* event, int item) {
  char line[32];
  snprintf(line, sizeof line, "%d\\n", item);
  return event->text && !event->flag && strcmp(event->text, line) == 0;
}

// The model took its step of `kind` as the event at `*at` of its thread's
// track, holding the values given. Where the event's are others, the step
// is no longer the event: the thread follows the trace no further on this
// path. The slot as the tracer read it is the model's wherever the thread
// held the lock, and at the worker's start and its join, before any store
// and after the last; main's yields read it without the lock, and may see
// either main's own last item or the 0 that the worker stored after it,
// never an older value (coherence). At the worker's start it sets the
// model's bound on wake-ups that no notify caused: the trace's number of
// wait returns, since every wake-up of the model ends in one, so no path
// that follows the trace needs more, however often the real run woke by
// itself. At the end, the whole trace is followed: that is the verdict,
// and the search stops.
static void trace_took(int kind, int thread, int* at, int slot, int stored, int written,
                       unsigned char* spurious_left) {
  if (kind == TRACE_END) {
    trace_accepted = 1;
    printf("trace: this run is a behaviour of the model (%d events: %d of main, %d of the worker)",
           trace_tracks[0].count + trace_tracks[1].count, trace_tracks[0].count,
           trace_tracks[1].count);
    if (!trace_exited)
      printf("; it did not exit, but ended or was taken after main's join had returned");
    printf("\n");
    exit(0);
  }
  struct trace_track* track = &trace_tracks[thread];
  const struct trace_event* event = &track->events[*at];
  const int slot_holds = event->slot == TRACE_NO_SLOT || event->slot == slot ||
                         (kind == TRACE_YIELD && (event->slot == 0 || event->slot == stored));
  if (!slot_holds || (kind == TRACE_WRITE && !trace_line_is(event, written))) {
    if (!slot_holds && !track->slot_tried[*at])
      track->slot_tried[*at] = 1 + (long long)(kind == TRACE_YIELD ? stored : slot);
    else if (slot_holds && !track->line_tried[*at])
      track->line_tried[*at] = 1 + written;
    *at = TRACE_DEAD;
    return;
  }
  if (kind == TRACE_START) *spurious_left = (unsigned char)trace_wait_returns;
  track->followed[*at] = 1;
}

// When an event happened, as far as the trace says: as its call began,
// but for a wait's return, as its call returned.
static long long trace_when(const struct trace_event* event) {
  return event->kind == TRACE_WAIT_RETURN ? event->end : event->start;
}

// The first event that no path of the model follows, by the time it
// happened; or, each followed by some path, the end of the trace, where
// the model goes on. A call still open that the model's thread came to is
// followed as far as it went.
static void trace_verdict(void) {
  if (trace_accepted) return;
  int best_thread = -1, best_at = 0;
  for (int t = 0; t < 2; ++t) {
    const struct trace_track* track = &trace_tracks[t];
    for (int at = 0; at < track->count; ++at) {
      const struct trace_event* event = &track->events[at];
      if (track->followed[at] || (event->end < 0 && track->ready[at])) continue;
      const struct trace_event* best =
          best_thread < 0 ? NULL : &trace_tracks[best_thread].events[best_at];
      if (!best || trace_when(event) < trace_when(best) ||
          (trace_when(event) == trace_when(best) && event->index < best->index))
        best_thread = t, best_at = at;
      break;  // the rest of this track comes later
    }
  }
  if (best_thread < 0) {
    printf("trace: rejected at the end of the trace: ");
    trace_print_both(1);
    if (!trace_exited) printf("; the run did not exit");
    printf("\n");
    return;
  }
  const struct trace_track* track = &trace_tracks[best_thread];
  const struct trace_event* event = &track->events[best_at];
  const char* who = trace_threads[best_thread];
  printf("trace: rejected at ");
  trace_print_event(event, best_thread);
  printf(": no path of the model follows it");
  const unsigned tried = track->tried[best_at];
  const unsigned others = tried & ~(1u << event->kind);
  if (event->kind > TRACE_END) printf("; the model makes no such call");
  if (tried == 0) printf("; the model's %s takes no step there that the tracer sees", who);
  if (tried & (1u << event->kind) && track->item_tried[best_at])
    printf("; the model's %s is at its item %d there", who, track->item_tried[best_at]);
  if (track->slot_tried[best_at])
    printf("; the slot holds %d there, where the model's holds %s%lld", event->slot,
           event->kind == TRACE_YIELD ? "0 or main's last item, " : "",
           track->slot_tried[best_at] - 1);
  else if (track->line_tried[best_at])
    printf("; its line is \"%s\"%s, where the model's worker writes %d", event->text,
           event->flag ? ", cut short" : "", track->line_tried[best_at] - 1);
  else if (track->ready[best_at])
    printf("; the model's %s comes to it, but its step waits there on the other thread", who);
  else if (track->too_soon[best_at]) {
    printf("; the model's %s is ready for it only before ", who);
    trace_print_event(&trace_tracks[1 - best_thread].events[event->need - 1], 1 - best_thread);
    printf(", which ended before it began");
  }
  if (others) {
    printf("; there the model's %s does: ", who);
    trace_print_tried(others);
  }
  trace_print_stops(1);
  printf("\n");
}
