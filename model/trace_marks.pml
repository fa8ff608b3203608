/*
 * The marks of hand_off.pml switched on (spin -DTRACE_MARKS), for
 * check_trace.sh: each step that the tracer sees is taken only together with
 * the next event of its thread's track in one trace of a real run, so that
 * the verifier searches exactly the paths of the model that the trace
 * allows. The trace is data, read by the verifier when it starts
 * (trace_follow.h); of it, only how far each thread has followed its track
 * joins the model's state.
 */
c_decl {
  \#include "trace_follow.h"
}

/* Events followed, of main's track (_pid 0) and of the worker's (_pid 1). */
int trace_pos[2];

/* Main's stale reads, uncounted (stale_left stays at STALE): each is followed
   by a yield, so the trace's yields bound them, as many as the real run made.
   A count would only tell apart paths at the same point of the trace, and
   multiply the states searched. */
#define COUNT_STALE skip

/* A path on which some thread stood at a mark that its next event is not:
   noted for the verdict (trace_missed), the path goes no further. */
bool trace_stopped = false;

/* MARKED(EVENT, step): the step, as the event EVENT of its thread. The mark
   is checked before the step (trace_may, free of side effects, as a c_expr
   must be) and followed with it, in one atomic step of the model. A step
   that blocks after its check, a lock held by the other thread, still takes
   the event it was checked for: the thread's own position cannot move
   meanwhile, and the other thread's only moves on, so the check still
   holds when the step is taken; that it came so far is noted for the
   verdict (trace_ready). The event's values are held to the model's as the
   step is taken (trace_took), not before it, since while it blocks the
   other thread may change them; where they differ, the thread follows the
   trace no further on that path. Where the mark is not the thread's next
   event, the other branch notes where the model stood, for the verdict, and
   stops the path: every mark is then closed to both threads, though the
   other thread may wait, as before, for the mark to open on another path.
   It is taken only where that is not yet noted (trace_miss): a path it
   stops leads nowhere, so the search loses nothing by it. */
#define MARKED(event, step) \
  if \
  :: atomic { \
      c_expr { !now.trace_stopped && TRACE_MAY_##event } -> \
      c_code { TRACE_READY(TRACE_##event); }; \
      step; \
      c_code { TRACE_TOOK(TRACE_##event); } \
    } \
  :: atomic { \
      c_expr { !now.trace_stopped && TRACE_MISS_##event } -> \
      c_code { TRACE_MISSED(TRACE_##event); }; \
      trace_stopped = true \
    } \
  fi
