// The trace of one real run, as the verifier follows it: compiled into pan
// by trace_marks.pml (c_decl), for check_trace.sh. Each marked step of the
// model asks trace_may whether its thread's next event is that step, and
// tells trace_took once it took it; the model's state holds only how far
// each thread has followed its track (trace_pos), so the trace itself is
// data, read once when pan starts, and one pan serves every trace.
//
// Lifetime: everything here is loaded before pan's main (a constructor), only
// read during the search, except the record of what the search met (which
// events some path followed, which marks the model stood at, and where),
// kept across every path, and written out as the verdict when pan exits.
//
// The events, TRACE_EVENTS (check_trace.sh writes them from the trace with
// trace_events.jq), one a line, each thread's in its order:
//   THREAD KIND ITEM START END INDEX
// THREAD 0 for main, 1 for the worker; KIND a word of trace_words; ITEM the
// tracer's count, 0 where it gives none; START and END the call's span in
// ns on the trace's clock, END -1 for a call that never returned; INDEX its
// place in the trace's traceEvents.
//
// Verdict, on stdout, one line beginning "trace: ", followed by a reason.
#include <limits.h>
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
  trace_kinds
};
static const char* const trace_words[trace_kinds] = {
    "start", "lock", "notify", "unlock", "yield", "join", "wait_call", "wait_return", "write", ""};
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
    "the end"};
static const char* const trace_threads[2] = {"main", "worker"};
static const char* const trace_threads_own[2] = {"main's", "the worker's"};

// Whether the tracer counts this kind of event: the k-th of main's locks,
// notifies and unlocks is its k-th item, and so is every event of the
// worker's k-th pass.
static int trace_counted(int kind) {
  return kind != TRACE_START && kind != TRACE_YIELD && kind != TRACE_JOIN;
}

struct trace_event {
  int kind, item, index;
  long long start, end;
  int need;  // how many of the other thread's events come first: all that ended before this began
};
struct trace_track {
  struct trace_event* events;
  int count;
  // Met by the search, at each position 0..count (count: the track followed to its end):
  unsigned char* followed;  // some path took the event there
  unsigned* tried;          // the marks the model's thread stood at there, a bit a kind
  int* item_tried;          // the model's item, where it was at that kind with another item
  unsigned char* too_soon;  // the model was at that kind and item before the other thread's need
  unsigned char* ready;     // the mark held, but the step it marks may not have been taken
};
static struct trace_track trace_tracks[2];
static int trace_wait_returns;
static int trace_accepted;

static void trace_refuse(const char* why, const char* what) {
  printf("trace: cannot be checked: %s%s%s\n", why, what ? ": " : "", what ? what : "");
  exit(2);
}

static void* trace_calloc(size_t count, size_t size) {
  void* memory = calloc(count ? count : 1, size);
  if (!memory) trace_refuse("out of memory", NULL);
  return memory;
}

static int trace_by_end(const void* a, const void* b) {
  const long long* x = a;
  const long long* y = b;
  return (x[0] > y[0]) - (x[0] < y[0]);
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

static void trace_verdict(void);

__attribute__((constructor)) static void trace_load(void) {
  const char* path = getenv("TRACE_EVENTS");
  if (!path || !*path) trace_refuse("TRACE_EVENTS names no file of events", NULL);
  FILE* file = fopen(path, "r");
  if (!file) trace_refuse("the events cannot be read", path);
  int capacity[2] = {0, 0}, thread, item, index, fields;
  long long start, end;
  char word[16];
  while ((fields = fscanf(file, "%d %15s %d %lld %lld %d", &thread, word, &item, &start, &end,
                          &index)) == 6) {
    int kind = 0;
    while (kind < TRACE_END && strcmp(word, trace_words[kind]) != 0) ++kind;
    if (kind == TRACE_END || thread < 0 || thread > 1 || start < 0 || (end >= 0 && end < start))
      trace_refuse("an event the verifier cannot read", word);
    struct trace_track* track = &trace_tracks[thread];
    if (track->count == capacity[thread]) {
      capacity[thread] = capacity[thread] ? 2 * capacity[thread] : 1024;
      track->events = realloc(track->events, (size_t)capacity[thread] * sizeof *track->events);
      if (!track->events) trace_refuse("out of memory", NULL);
    }
    track->events[track->count++] = (struct trace_event){kind, item, index, start, end, 0};
    trace_wait_returns += kind == TRACE_WAIT_RETURN;
  }
  if (fields != EOF || ferror(file)) trace_refuse("the events end in a line it cannot read", path);
  fclose(file);
  // The model counts the wake-ups that no notify caused in a byte.
  if (trace_wait_returns > UCHAR_MAX) trace_refuse("more waits than the model can count", NULL);
  for (int t = 0; t < 2; ++t) {
    struct trace_track* track = &trace_tracks[t];
    trace_order(track, &trace_tracks[1 - t]);
    const size_t positions = (size_t)track->count + 1;
    track->followed = trace_calloc(positions, sizeof *track->followed);
    track->tried = trace_calloc(positions, sizeof *track->tried);
    track->item_tried = trace_calloc(positions, sizeof *track->item_tried);
    track->too_soon = trace_calloc(positions, sizeof *track->too_soon);
    track->ready = trace_calloc(positions, sizeof *track->ready);
  }
  atexit(trace_verdict);
}

// Whether the model's thread may take its step of `kind` now, as the
// trace's next event of that thread, for the model's item `item`, with the
// threads at `pos` in their tracks. Records what it was asked, for the
// verdict, but leaves the search's state alone.
static int trace_may(int kind, int thread, const int* pos, int item) {
  if (kind == TRACE_END) return pos[0] == trace_tracks[0].count && pos[1] == trace_tracks[1].count;
  struct trace_track* track = &trace_tracks[thread];
  const int at = pos[thread];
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

// The model took its step of `kind` as the event at `at` of its thread's
// track. At the worker's start it sets the model's bound on wake-ups that
// no notify caused: the trace's number of wait returns, since every wake-up
// of the model ends in one, so no path that follows the trace needs more,
// however often the real run woke by itself. At the end, the whole trace
// is followed: that is the verdict, and the search stops.
static void trace_took(int kind, int thread, int at, unsigned char* spurious_left) {
  if (kind == TRACE_END) {
    trace_accepted = 1;
    printf(
        "trace: this run is a behaviour of the model (%d events: %d of main, %d of the worker)\n",
        trace_tracks[0].count + trace_tracks[1].count, trace_tracks[0].count,
        trace_tracks[1].count);
    exit(0);
  }
  if (kind == TRACE_START) *spurious_left = (unsigned char)trace_wait_returns;
  trace_tracks[thread].followed[at] = 1;
}

static void trace_print_event(const struct trace_event* event, int thread) {
  printf("event %d of the trace, %s %s", event->index, trace_threads_own[thread],
         trace_names[event->kind]);
  if (trace_counted(event->kind)) printf(", item %d", event->item);
  printf(", at %lld.%03lld us", event->start / 1000, event->start % 1000);
}

static void trace_print_tried(unsigned tried) {
  const char* separator = "";
  for (int kind = 0; kind < trace_kinds; ++kind)
    if (tried & (1u << kind)) printf("%s%s", separator, trace_names[kind]), separator = " or ";
}

// The first event that no path of the model follows, by the time it began;
// or, each followed by some path, the end of a track where the model goes on.
static void trace_verdict(void) {
  if (trace_accepted) return;
  int best_thread = -1, best_at = 0;
  for (int t = 0; t < 2; ++t) {
    const struct trace_track* track = &trace_tracks[t];
    for (int at = 0; at < track->count; ++at) {
      if (track->followed[at]) continue;
      const struct trace_event* event = &track->events[at];
      const struct trace_event* best =
          best_thread < 0 ? NULL : &trace_tracks[best_thread].events[best_at];
      if (!best || event->start < best->start ||
          (event->start == best->start && event->index < best->index))
        best_thread = t, best_at = at;
      break;  // the rest of this track comes later
    }
  }
  if (best_thread >= 0) {
    const struct trace_track* track = &trace_tracks[best_thread];
    const struct trace_event* event = &track->events[best_at];
    const char* who = trace_threads[best_thread];
    printf("trace: rejected at ");
    trace_print_event(event, best_thread);
    printf(": no path of the model follows it");
    const unsigned tried = track->tried[best_at];
    const unsigned others = tried & ~(1u << event->kind);
    if (tried == 0) printf("; the model's %s takes no step there that the tracer sees", who);
    if (tried & (1u << event->kind) && track->item_tried[best_at])
      printf("; the model's %s is at its item %d there", who, track->item_tried[best_at]);
    if (track->ready[best_at])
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
    printf("\n");
    return;
  }
  int ends = 0;
  for (int t = 0; t < 2; ++t) {
    const struct trace_track* track = &trace_tracks[t];
    const unsigned tried = track->tried[track->count] & ~(1u << TRACE_END);
    if (!tried) continue;
    printf("trace: rejected at the end of %s track", trace_threads_own[t]);
    if (track->count) {
      printf(", after ");
      trace_print_event(&track->events[track->count - 1], t);
    }
    printf(": the model's %s goes on to: ", trace_threads[t]);
    trace_print_tried(tried);
    printf("\n");
    ++ends;
  }
  if (!ends)
    printf(
        "trace: rejected: some path of the model follows each event, but none follows them all "
        "to the model's end\n");
}
