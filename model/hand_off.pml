/*
 * The hand-off as the program does it, for exhaustive checking with spin.
 *
 * main (init) is the producer, run_consumer (consumer) the worker. Each
 * statement is one step that the other thread may interleave with: a load or
 * store of slot_value, a lock or unlock of slot_mutex, a wait or notify of
 * slot_filled. Properties checked:
 *   - no item is overwritten before it is taken          (assert in init)
 *   - every item is written exactly once, in ascending order
 *                                     (assert in consumer, and after the join)
 *   - both threads end, with the slot empty; nothing blocks forever
 *                                     (no invalid end state: pan's safety run)
 *   - under weak fairness the run always completes    (ltl completes: pan -a -f)
 *
 * A mutant is a fault a developer could make in the code; select one with
 * spin -D<NAME>. Each must be rejected: see the #ifdef blocks below.
 *
 * Each step that a trace of a real run shows (preload/tracer.c) is
 * marked with the event the tracer records for it: MARKED(EVENT, step) is
 * the step alone, unless TRACE_MARKS is defined, which is no mutant: then the
 * step also follows that event in one trace (trace_marks.pml, for
 * check_trace.sh). The steps the tracer cannot see are left unmarked: the
 * loads and stores of slot_value, the wake-up itself, the worker's return.
 */

#ifdef TRACE_MARKS
#include "trace_marks.pml"
#else
#define MARKED(event, step) step
#define COUNT_STALE stale_left--
#endif

/* ITEMS, how many items main hands over, is the program's item_count, which
   the scripts that check the model pass on (spin -DITEMS=N, model/items.sh):
   written nowhere here. */
/* Wake-ups without a notify that the model may make, in all. A real wait may
   wake spuriously at any time, but not forever: with no bound at all, a
   consumer woken over and over could keep the producer from the lock, and no
   fairness assumption that holds on a real machine rules that out. */
#define SPURIOUS 3
/* Stale reads that main's poll may make, in all. Its load is relaxed: once
   main has stored item k it may read k again after the worker has emptied
   the slot, though never a 0 older than its own store (coherence), and in the
   end it reads the 0. A stale read changes nothing but this count, and main
   polls again, so one bound for the whole run shows all that one for each
   poll would: two, for two polls or two reads in a row. Unbounded, main
   could yield for good to a worker blocked in its wait, which weak fairness
   allows. A real run may read stale more often (a relaxed load bounds
   none): when a trace is followed (trace_marks.pml) the trace's own yields
   bound them, not STALE. Once main has read the slot empty, no later read
   of its is stale (read_empty). */
#define STALE 2

byte slot = 0;          /* slot_value; 0 = empty */
bool locked = false;    /* slot_mutex */
bool waiting = false;   /* the consumer is blocked in slot_filled's wait */
byte spurious_left = SPURIOUS;
byte stale_left = STALE;
byte written = 0;       /* the last item the consumer wrote out */
/* Main has read the slot empty since its last store: its poll's reads can no
   longer be stale (coherence). In the model alone no read of 0 but the one
   that ends the poll; a trace's yields have reads of their own (the tracer's,
   trace_marks.pml), which can. */
bool read_empty = false;
bool returned = false;  /* run_consumer has returned */
bool joined = false;    /* main has joined the worker */

inline lock() { MARKED(LOCK, atomic { !locked -> locked = true }) }
inline unlock() { MARKED(UNLOCK, locked = false) }

/* slot_filled.wait(lock): releases the lock and blocks in one step, wakes on a
   notify or spuriously, and takes the lock back before it returns. */
inline wait_filled() {
  MARKED(WAIT_CALL, atomic { waiting = true; locked = false });
  if
  :: !waiting
  :: atomic { spurious_left > 0 -> spurious_left--; waiting = false }
  fi;
  /* lock(), as the wait's return: the tracer sees it as that. */
  MARKED(WAIT_RETURN, atomic { !locked -> locked = true })
}

/* slot_filled.notify_one(): wakes the waiter, if there is one; if nobody
   waits, the notify is lost. */
inline notify_filled() { MARKED(NOTIFY, waiting = false) }

proctype consumer(byte count) {
  byte pass = 0;
  byte item;
  do
  :: pass < count ->
#ifdef CHECK_UNLOCKED
    /* Checks the slot before taking the lock, then waits under it. */
    do
    :: slot != 0 -> break
    :: else -> lock(); wait_filled(); unlock()
    od;
    lock();
#else
    lock();
#ifdef NO_RECHECK
    /* Waits at most once: trusts the wake-up instead of re-checking. */
    if
    :: slot == 0 -> wait_filled()
    :: else
    fi;
#elif defined(HOLD_LOCK_SPIN)
    /* Spins for the item with the lock held, instead of waiting. */
    do
    :: slot != 0 -> break
    :: else -> skip
    od;
#elif defined(WAIT_FIRST)
    /* Waits before the first check. */
    wait_filled();
    do
    :: slot != 0 -> break
    :: else -> wait_filled()
    od;
#else
    /* slot_filled.wait(lock, [] { return slot_value != 0; }) */
    do
    :: slot != 0 -> break
    :: else -> wait_filled()
    od;
#endif
#endif
    item = slot;
    /* The write of the line: it must be the next item, in order. */
    assert(item == written + 1);
    MARKED(WRITE, written = item);
    slot = 0;
    unlock();
    pass++
  :: else -> break
  od;
  returned = true
}

init {
  byte stored = 0;
#ifdef COUNT_MISMATCH
  /* The worker is told one item more than main stores. */
  MARKED(START, run consumer(ITEMS + 1));
#elif defined(COUNT_SHORT)
  /* The worker is told one item fewer than main stores: both threads end,
     and only the check after the join sees the item left in the slot. */
  MARKED(START, run consumer(ITEMS - 1));
#else
  MARKED(START, run consumer(ITEMS));
#endif
  do
  :: stored < ITEMS ->
#ifndef NO_POLL
    /* The poll without the lock; the skip is the yield. Its read may be
       stale (STALE): main's own last item, where the slot is already empty.
       Never an older 0, which would let main store over an item; and before
       main's first store the slot has held nothing but 0. */
    do
    :: slot != 0 -> MARKED(YIELD, skip)
    :: atomic { slot == 0 && stored > 0 && stale_left > 0 && !read_empty -> COUNT_STALE };
      MARKED(YIELD, skip)
    :: slot == 0 -> break
    od;
#endif
#ifdef STORE_UNLOCKED
    /* Stores and notifies without taking the lock. */
    assert(slot == 0);
    atomic { slot = stored + 1; read_empty = false };
    notify_filled();
#else
    lock();
    assert(slot == 0);
    atomic { slot = stored + 1; read_empty = false };
    notify_filled();
    unlock();
#endif
    stored++
  :: else -> break
  od;
  /* worker.join(): returns once run_consumer has. */
  MARKED(JOIN, returned);
  assert(slot == 0 && written == ITEMS);
  /* Where the model ends, so must a trace it follows. */
  MARKED(END, joined = true)
}

ltl completes { <> joined }
