// The trace of one real run, as the verifier follows it: compiled into pan
// by trace_marks.pml (c_decl), for check_trace.sh. Each marked step of the
// model asks trace_may whether its thread's next event is that step, and
// tells trace_took once it took it, with the values the model then holds;
// the model's state holds only how far each thread has followed its track
// (trace_pos), so the trace itself is data, read once when pan starts, and
// one pan serves every trace.
//
// The trace is the raw trace of the tracer's (preload/tracer.c), named by
// TRACE_RAW, read by the reader that trace_json reads it with
// (preload/trace_read.h): a file that the tracer cannot have written is
// refused there, status 2, before any verdict on the program. Its calls
// become the events followed, each thread's in the order it made them: a
// wait is two, its call (the lock let go) and its return (the lock taken
// back). Each event's value is the slot as the tracer read it where the
// thread held the lock (tracer.c says when), or after a call that never
// holds it, and a line's text.
//
// Lifetime: everything here is loaded before pan's main (a constructor), only
// read during the search, except the record of what the search met (which
// events some path followed, which marks the model stood at, and where),
// kept across every path, and written out as the verdict when pan exits.
//
// Verdict, on stdout, one line beginning "trace: ", followed by a reason.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trace_read.h"

// The events: the kinds of call (trace_records.h), and two more.
enum {
  trace_wait_return = trace_kinds,  // a wait's return, the lock taken back
  trace_end,                        // not an event: where the model ends, the trace must have ended
  trace_events_kinds
};
static const char* trace_event_name(int kind) {
  return kind == trace_wait          ? "wait slot_filled, called (the lock let go)"
         : kind == trace_wait_return ? "wait slot_filled, returned (the lock taken back)"
         : kind == trace_end         ? "the end"
                                     : trace_kind_names[kind];
}
static const char* const trace_threads[2] = {"main", "worker"};
static const char* const trace_threads_own[2] = {"main's", "the worker's"};

// Whether the reader counts this kind of event: the k-th of main's locks,
// notifies and unlocks is its k-th item, and so is every event of the
// worker's k-th pass.
static int trace_counted(int kind) {
  return kind != trace_create && kind != trace_yield && kind != trace_join && kind != trace_end;
}
// The calls the model makes no step for.
static int trace_unmodelled(int kind) {
  return kind == trace_try_lock || kind == trace_notify_all || kind == trace_timed_wait;
}

// The slot of an event that has none to hold to the model's: a call still
// open but a wait, whose value the tracer read as it began, before the
// thread held the lock.
#define TRACE_NO_SLOT INT_MIN
// The position of a thread whose step had other values than the trace's
// event: on that path it follows no further.
#define TRACE_DEAD (INT_MIN / 2)

struct trace_event {
  int kind, item, index, slot, flag;
  long long start, end;  // ns from the trace's zero; end -1: the call never returned
  int need;  // how many of the other thread's events come first: all that ended before this began
  const struct trace_record* record;
};
struct trace_track {
  struct trace_event* events;
  int count;
  int closed;  // the events up to the last, or the last but one where that never returned
  // Met by the search, at each position 0..count (count: the track followed to its end):
  unsigned char* followed;  // some path took the event there
  unsigned* tried;          // the marks the model's thread stood at there, a bit a kind
  unsigned char* too_soon;  // the model was at that kind and item before the other thread's need
  unsigned char* ready;     // the mark held, but the step it marks may not have been taken
  long long* slot_tried;    // 1 + the model's slot, where the trace's was another
  long long* stale_tried;   // 1 + main's last item, where a yield could have read it stale
  int* line_tried;          // 1 + the model's line, where the trace's text was another
};
static struct trace_track trace_tracks[2];
static struct trace_run trace_run;
static int trace_wait_returns;
static int trace_accepted, trace_reached;
static int trace_open;  // calls that never returned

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
// When the other thread's event at j was over, as this thread can tell:
// its call's return, but for a yield, whose value the tracer reads after
// the return's time, before its thread's next call begins (-1: unknown).
static long long trace_seen_by(const struct trace_track* other, int j) {
  const struct trace_event* event = &other->events[j];
  if (event->kind != trace_yield || event->end < 0) return event->end;
  return j + 1 < other->count ? other->events[j + 1].start : -1;
}

static void trace_order(struct trace_track* track, const struct trace_track* other) {
  long long(*ends)[2] = trace_calloc((size_t)other->count, sizeof *ends);
  int ended = 0;
  for (int j = 0; j < other->count; ++j) {
    const long long end = trace_seen_by(other, j);
    if (end >= 0) ends[ended][0] = end, ends[ended++][1] = j;
  }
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
         trace_event_name(event->kind));
  if (trace_counted(event->kind)) printf(", item %d", event->item);
  printf(", at ");
  trace_print_us(event->start);
}

static void trace_print_tried(unsigned tried) {
  const char* separator = "";
  for (int kind = 0; kind < trace_events_kinds; ++kind)
    if (tried & (1u << kind)) printf("%s%s", separator, trace_event_name(kind)), separator = " or ";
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
  const unsigned next = track->tried[track->count], on = next & ~(1u << trace_end);
  if (!track->followed[at]) {
    if (open && track->ready[at])
      printf(", where the model's %s is held up too, %s", who,
             last->kind == trace_join   ? "its worker not yet returned"
             : last->kind == trace_lock ? "the other thread holding slot_mutex"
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
  if (wait->kind != trace_wait || wait->end >= 0) return 0;
  for (int i = main_track->count - 1; i >= 0 && main_track->events[i].start > wait->start; --i) {
    const struct trace_event* seen = &main_track->events[i];
    if (seen->slot != TRACE_NO_SLOT) return seen->kind == trace_yield && seen->slot != 0;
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
  if (trace_run.full)
    printf("; the trace is full after %u calls: ", trace_run.capacity);
  else if (trace_run.exited && !trace_open)
    return;
  else
    printf("; the run %s: ", trace_run.exited ? "exited with a call still open" : "did not exit");
  trace_print_both(searched);
}

// ---- Loading ----

static void trace_add(struct trace_track* track, const struct trace_event* event) {
  track->events[track->count++] = *event;
  trace_wait_returns += event->kind == trace_wait_return;
}

// A thread's calls as its events, with the value of each where the thread
// held the lock, or after a call that never holds it.
static void trace_load_track(int t) {
  struct trace_track* track = &trace_tracks[t];
  track->events = trace_calloc(2 * (size_t)trace_run.count[t], sizeof *track->events);
  for (uint32_t c = 0; c < trace_run.count[t]; ++c) {
    const struct trace_call* call = &trace_run.calls[t][c];
    const struct trace_record* r = call->record;
    const int kind = r->kind;
    const int held_at_start = kind == trace_unlock || kind == trace_wait;
    struct trace_event event = {.kind = kind,
                                .item = call->item,
                                .index = (int)call->index,
                                .slot = !call->done
                                            ? (kind == trace_wait ? r->slot_start : TRACE_NO_SLOT)
                                        : held_at_start ? r->slot_start
                                                        : r->slot_end,
                                .flag = r->result || r->text_length > trace_text_kept,
                                .start = r->start_ns - trace_run.zero_ns,
                                .end = call->done ? r->end_ns - trace_run.zero_ns : -1,
                                .record = r};
    trace_open += !call->done;
    trace_add(track, &event);
    if (kind == trace_wait && call->done) {
      event.kind = trace_wait_return, event.slot = r->slot_end;
      trace_add(track, &event);
    }
  }
  const int last_open = track->count > 0 && track->events[track->count - 1].end < 0;
  track->closed = track->count - last_open;
}

static void trace_verdict(void);

__attribute__((constructor)) static void trace_load(void) {
  const char* path = getenv("TRACE_RAW");
  if (!path || !*path) trace_refuse("TRACE_RAW names no raw trace", NULL);
  struct trace_refusal refusal;
  if (trace_read(path, &trace_run, &refusal) != 0) {
    printf("trace: not checked, the tracer cannot have written it: %s%s\n",
           strncmp(refusal.why, "is ", 3) == 0 ? "it " : "", refusal.why);
    exit(2);
  }
  for (int t = 0; t < 2; ++t) trace_load_track(t);
  // The model counts the wake-ups that no notify caused in a byte.
  if (trace_wait_returns > UCHAR_MAX) trace_refuse("more waits than the model can count", NULL);
  for (int t = 0; t < 2; ++t) {
    struct trace_track* track = &trace_tracks[t];
    trace_order(track, &trace_tracks[1 - t]);
    const size_t positions = (size_t)track->count + 1;
    track->followed = trace_calloc(positions, sizeof *track->followed);
    track->tried = trace_calloc(positions, sizeof *track->tried);
    track->too_soon = trace_calloc(positions, sizeof *track->too_soon);
    track->ready = trace_calloc(positions, sizeof *track->ready);
    track->slot_tried = trace_calloc(positions, sizeof *track->slot_tried);
    track->stale_tried = trace_calloc(positions, sizeof *track->stale_tried);
    track->line_tried = trace_calloc(positions, sizeof *track->line_tried);
  }
  atexit(trace_verdict);
}

// ---- The search ----

// Whether the model's thread may take its step of `kind` now, as the
// trace's next event of that thread, with the threads at `pos` in their
// tracks: a c_expr, so it reads and writes nothing else. The model ends
// only where the run did: every event followed, no call left open. The
// items need no asking: each track's events are the model's steps in its
// order, so the k-th lock followed is the k-th lock of the model's thread.
static int trace_may(int kind, int thread, const int* pos) {
  if (kind == trace_end)
    return pos[0] == trace_tracks[0].count && pos[1] == trace_tracks[1].count && !trace_open;
  const struct trace_track* track = &trace_tracks[thread];
  const int at = pos[thread];
  if (at < 0 || at == track->count) return 0;
  const struct trace_event* event = &track->events[at];
  return event->kind == kind && pos[1 - thread] >= event->need;
}

// For the verdict, what the search met: the mark held, though the step it
// marks may yet wait on the other thread (trace_ready); the model's thread
// stood at a mark that is not its next event, or is but too soon, and
// whether the tracks had then come to their ends (trace_missed).
static void trace_ready(int kind, int thread, const int* pos) {
  trace_tracks[thread].tried[pos[thread]] |= 1u << kind;
  trace_tracks[thread].ready[pos[thread]] = 1;
}
// Whether the model's thread stands at a mark of `kind` that is not its
// next event, or is but too soon, where the verdict has not yet noted it: a
// c_expr too, reading only. Noted once, it is not noted again, so that the
// search does not stop a path there each time it comes back.
static int trace_miss(int kind, int thread, const int* pos) {
  if (trace_may(kind, thread, pos)) return 0;
  if (!trace_reached && pos[0] >= trace_tracks[0].closed && pos[1] >= trace_tracks[1].closed)
    return 1;
  const struct trace_track* track = &trace_tracks[thread];
  const int at = pos[thread];
  if (at < 0) return 0;
  const int soon = kind != trace_end && at < track->count && track->events[at].kind == kind;
  return !(track->tried[at] & (1u << kind)) || (soon && !track->too_soon[at]);
}
static void trace_missed(int kind, int thread, const int* pos) {
  if (pos[0] >= trace_tracks[0].closed && pos[1] >= trace_tracks[1].closed) trace_reached = 1;
  struct trace_track* track = &trace_tracks[thread];
  const int at = pos[thread];
  if (at < 0) return;
  track->tried[at] |= 1u << kind;
  if (kind != trace_end && at < track->count && track->events[at].kind == kind)
    track->too_soon[at] = 1;
}

#define TRACE_MAY(kind) trace_may(kind, II, now.trace_pos)
// Named without arguments, as c_expr wants them.
#define TRACE_MAY_START TRACE_MAY(trace_create)
#define TRACE_MAY_LOCK TRACE_MAY(trace_lock)
#define TRACE_MAY_NOTIFY TRACE_MAY(trace_notify)
#define TRACE_MAY_UNLOCK TRACE_MAY(trace_unlock)
#define TRACE_MAY_YIELD TRACE_MAY(trace_yield)
#define TRACE_MAY_JOIN TRACE_MAY(trace_join)
#define TRACE_MAY_WAIT_CALL TRACE_MAY(trace_wait)
#define TRACE_MAY_WAIT_RETURN TRACE_MAY(trace_wait_return)
#define TRACE_MAY_WRITE TRACE_MAY(trace_line)
#define TRACE_MAY_END TRACE_MAY(trace_end)
#define TRACE_READY(kind) trace_ready(kind, II, now.trace_pos)
#define TRACE_MISSED(kind) trace_missed(kind, II, now.trace_pos)
#define TRACE_MISS(kind) trace_miss(kind, II, now.trace_pos)
#define TRACE_MISS_START TRACE_MISS(trace_create)
#define TRACE_MISS_LOCK TRACE_MISS(trace_lock)
#define TRACE_MISS_NOTIFY TRACE_MISS(trace_notify)
#define TRACE_MISS_UNLOCK TRACE_MISS(trace_unlock)
#define TRACE_MISS_YIELD TRACE_MISS(trace_yield)
#define TRACE_MISS_JOIN TRACE_MISS(trace_join)
#define TRACE_MISS_WAIT_CALL TRACE_MISS(trace_wait)
#define TRACE_MISS_WAIT_RETURN TRACE_MISS(trace_wait_return)
#define TRACE_MISS_WRITE TRACE_MISS(trace_line)
#define TRACE_MISS_END TRACE_MISS(trace_end)
#define TRACE_START trace_create
#define TRACE_LOCK trace_lock
#define TRACE_NOTIFY trace_notify
#define TRACE_UNLOCK trace_unlock
#define TRACE_YIELD trace_yield
#define TRACE_JOIN trace_join
#define TRACE_WAIT_CALL trace_wait
#define TRACE_WAIT_RETURN trace_wait_return
#define TRACE_WRITE trace_line
#define TRACE_END trace_end
// The values the model holds as its step is taken: the slot, main's last
// item stored (the worker has none), the last line written, and whether
// main has read the slot empty since that store. Then the thread's
// position moves on, in the same step.
#define TRACE_TOOK(kind)                                                                           \
  if (trace_took(kind, II, &now.trace_pos[II], now.slot, II == 0 ? Pinit->stored : 0, now.written, \
                 &now.spurious_left, now.read_empty))                                              \
    now.read_empty = 1;                                                                            \
  now.trace_pos[II]++

// Whether a line's text is the model's line: its item and a newline, whole.
static int trace_line_is(const struct trace_event* event, int item) {
  char line[32];
  const int length = snprintf(line, sizeof line, "%d\n", item);
  return event->record->text_length == (uint32_t)length &&
         memcmp(event->record->text, line, (size_t)length) == 0;
}

// The model took its step of `kind` as the event at `*at` of its thread's
// track, holding the values given. Where the event's are others, the step
// is no longer the event: the thread follows the trace no further on this
// path. The slot as the tracer read it is the model's wherever the thread
// held the lock, and at the worker's start and its join, before any store
// and after the last. After a yield the tracer reads it as main's poll
// does, without the lock, a relaxed load: the model's slot, or where that
// is already empty, main's own last item, read stale; but once main has
// read it empty, never that item again (coherence: a later read of the
// same thread cannot go back). At the worker's start it sets the model's
// bound on wake-ups that no notify caused: the trace's number of wait
// returns, since every wake-up of the model ends in one, so no path that
// follows the trace needs more, however often the real run woke by itself.
// At the end, the whole trace is followed: that is the verdict, and the
// search stops. Returns whether main has now read the slot empty.
static int trace_took(int kind, int thread, int* at, int slot, int stored, int written,
                      unsigned char* spurious_left, int read_empty) {
  if (kind == trace_end) {
    trace_accepted = 1;
    printf("trace: this run is a behaviour of the model (%d events: %d of main, %d of the worker)",
           trace_tracks[0].count + trace_tracks[1].count, trace_tracks[0].count,
           trace_tracks[1].count);
    if (trace_run.full)
      printf("; the trace is full after %u calls, main's join among them", trace_run.capacity);
    else if (!trace_run.exited)
      printf("; it did not exit, but ended or was taken after main's join had returned");
    printf("\n");
    exit(0);
  }
  struct trace_track* track = &trace_tracks[thread];
  const struct trace_event* event = &track->events[*at];
  const int stale = kind == trace_yield && slot == 0 && stored > 0 && !read_empty;
  const int slot_holds =
      event->slot == TRACE_NO_SLOT || event->slot == slot || (stale && event->slot == stored);
  if (!slot_holds || (kind == trace_line && !trace_line_is(event, written))) {
    if (!slot_holds && !track->slot_tried[*at]) {
      track->slot_tried[*at] = 1 + (long long)slot;
      track->stale_tried[*at] = stale ? 1 + (long long)stored : 0;
    } else if (slot_holds && !track->line_tried[*at]) {
      track->line_tried[*at] = 1 + written;
    }
    *at = TRACE_DEAD;
    return 0;
  }
  if (kind == trace_create) *spurious_left = (unsigned char)trace_wait_returns;
  track->followed[*at] = 1;
  return kind == trace_yield && event->slot == 0;
}

// When an event happened, as far as the trace says: as its call began,
// but for a wait's return, as its call returned, and for a yield, whose
// value is the tracer's read after it, as that returned too.
static long long trace_when(const struct trace_event* event) {
  return (event->kind == trace_wait_return || event->kind == trace_yield) && event->end >= 0
             ? event->end
             : event->start;
}

// A line's text, escaped as C would write it, for a verdict.
static void trace_print_text(const struct trace_record* r) {
  const uint32_t kept = r->text_length < trace_text_kept ? r->text_length : trace_text_kept;
  for (uint32_t i = 0; i < kept; ++i) {
    const unsigned char c = (unsigned char)r->text[i];
    if (c == '\n')
      printf("\\n");
    else if (c == '"' || c == '\\')
      printf("\\%c", c);
    else if (c < 0x20 || c >= 0x7f)
      printf("\\x%02x", c);
    else
      putchar(c);
  }
}

// The first event that no path of the model follows, by the time it
// happened; or, each followed by some path, the end of the trace, where
// the model goes on. A call still open that the model's thread came to is
// followed as far as it went. A trace that is full (the tracer stopped the
// run) whose every call returned is followed by one path of the model is
// a behaviour of the model as far as it goes: what came after was not seen.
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
  if (best_thread < 0 && trace_run.full && trace_reached) {
    printf(
        "trace: the calls traced are a behaviour of the model (%d events: %d of main, %d of "
        "the worker); the rest was not seen",
        trace_tracks[0].count + trace_tracks[1].count, trace_tracks[0].count,
        trace_tracks[1].count);
    trace_print_stops(1);
    printf("\n");
    return;
  }
  if (best_thread < 0) {
    printf("trace: rejected at the end of the trace: ");
    trace_print_both(1);
    if (trace_run.full)
      printf("; the trace is full after %u calls", trace_run.capacity);
    else if (!trace_run.exited)
      printf("; the run did not exit");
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
  if (trace_unmodelled(event->kind)) printf("; the model makes no such call");
  if (tried == 0) printf("; the model's %s takes no step there that the tracer sees", who);
  if (track->slot_tried[best_at]) {
    printf("; the slot holds %d there, where the model's holds %lld", event->slot,
           track->slot_tried[best_at] - 1);
    if (track->stale_tried[best_at])
      printf(", or main's own last item, %lld, read stale", track->stale_tried[best_at] - 1);
  } else if (track->line_tried[best_at]) {
    printf("; its line is \"");
    trace_print_text(event->record);
    printf("\"%s, where the model's worker writes %d", event->flag ? ", cut short" : "",
           track->line_tried[best_at] - 1);
  } else if (track->ready[best_at]) {
    printf("; the model's %s comes to it, but its step waits there on the other thread", who);
  } else if (track->too_soon[best_at]) {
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
