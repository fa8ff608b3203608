// The raw trace: the file that the tracer (tracer.c) maps and fills as the
// program runs, and that its one reader (trace_read.h) reads afterwards, for
// the converter (trace_json.c) and the model's check. A header,
// then an array of records, one per call traced, claimed in the order the
// calls began. The file is sized to the whole array when it is made and stays
// sparse while the run goes on (only the records used take room); at a
// normal exit it is cut to the header and the records claimed (tracer.c's
// mark_exited), while a run killed or stopped full keeps the whole array.
//
// A record is published in two steps, each by a release store of its state
// that the reader pairs with an acquire load: started (the fields of its
// start are written), then done (those of its end too). So a reader, while
// the program runs or after it was killed, sees each record claimed as not
// yet started (the call was never made: skipped), started only (a call still
// in progress, or cut off by the kill), or whole.
#ifndef TRACE_RECORDS_H
#define TRACE_RECORDS_H

#include <stdatomic.h>
#include <stdint.h>

// "HOTRACE" and a byte of 0: stored last, once the rest of the header is in.
#define TRACE_MAGIC 0x0045434152544f48ULL
// Changed with any change of the layout below.
#define TRACE_VERSION 1u
// The most records a file holds; the tracer's default.
#define TRACE_CAPACITY_MAX (1u << 20)

// The kinds of call recorded, in one table that the tracer, the converter
// (trace_json.c) and the model's check (model/trace_follow.h) all take:
// X(kind, word, name): the enumerator trace_KIND, the word of the raw
// trace's text form (trace_text.c), and the event's name in the JSON and in
// the check's verdicts.
#define TRACE_KINDS(X)                                                                         \
  X(create, "start", "start worker")             /* pthread_create */                          \
  X(join, "join", "join worker")                 /* pthread_join */                            \
  X(lock, "lock", "lock slot_mutex")             /* of slot_mutex, from call to acquisition */ \
  X(try_lock, "try_lock", "try_lock slot_mutex") /* result: acquired */                        \
  X(unlock, "unlock", "unlock slot_mutex")                                                     \
  X(wait, "wait", "wait slot_filled")                   /* from call to return */              \
  X(timed_wait, "timed_wait", "timed wait slot_filled") /* or _clockwait; result: timed out */ \
  X(notify, "notify", "notify slot_filled")             /* pthread_cond_signal */              \
  X(notify_all, "notify_all", "notify_all slot_filled") /* pthread_cond_broadcast */           \
  X(yield, "yield", "yield")                            /* sched_yield */                      \
  X(line, "write",                                                                             \
    "write line") /* one line to stdout: its first stdio call to the one that ends it */

#define TRACE_KIND_ENUMERATOR(kind, word, name) trace_##kind,
enum trace_kind { TRACE_KINDS(TRACE_KIND_ENUMERATOR) trace_kinds };
#undef TRACE_KIND_ENUMERATOR

enum trace_state { trace_claimed, trace_started, trace_done };

// The bytes of a line that a record keeps; the rest are only counted.
enum { trace_text_kept = 32 };

// Aligned to a cache line, so that the two threads' records, which alternate
// in the array, never share one.
struct trace_record {
  _Alignas(64) _Atomic uint32_t state;  // enum trace_state
  uint8_t kind;                         // enum trace_kind
  uint8_t on_main;                      // made by the thread that runs main
  uint8_t result;                       // 1: a timed wait timed out, a try_lock acquired
  uint8_t unused;
  int32_t cpu_start, cpu_end;
  int32_t slot_start, slot_end;  // slot_value as the call began and as it ended
  uint32_t calls;                // a line's stdio calls
  uint32_t text_length;          // a line's bytes, all of them: text keeps the first
  int64_t start_ns, end_ns;      // CLOCK_MONOTONIC
  char text[trace_text_kept];
};

enum { trace_cpu_words = 1024 / 64 };

struct trace_header {
  _Atomic uint64_t magic;  // TRACE_MAGIC once the header is whole
  uint32_t version;        // TRACE_VERSION
  uint32_t header_size;    // sizeof (struct trace_header)
  uint32_t record_size;    // sizeof (struct trace_record)
  uint32_t capacity;       // records the file has room for
  int32_t pid;
  uint32_t unused;
  int64_t zero_ns;                 // the time the trace counts from
  uint64_t cpus[trace_cpu_words];  // the CPUs the run was allowed: bit c of word c / 64
  // The tracer claims a record, and marks the exit, each in one atomic step
  // on the two as one word (claims): so no record is claimed once the exit
  // is marked, and the count then is the last. The readers read the halves.
  union {
    struct {
      _Alignas(64) _Atomic uint32_t claimed;  // records claimed, capacity or not
      _Atomic uint32_t exited;                // 1 once the process ran its exit path
    };
    _Atomic uint64_t claims;
  };
};

// The value of claims, its halves by name, whichever end of the word each is.
union trace_claims {
  struct {
    uint32_t claimed, exited;
  };
  uint64_t word;
};

struct trace_file {
  struct trace_header header;
  struct trace_record records[];
};

static inline uint64_t trace_file_size(uint32_t capacity) {
  return sizeof(struct trace_header) + (uint64_t)capacity * sizeof(struct trace_record);
}

#endif
