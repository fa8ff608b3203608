// The one reader of a raw trace (trace_records.h): trace_json.c, which turns
// it into JSON, and the model's check (model/trace_follow.h, compiled into
// its verifier) both take the calls from here, so that what either sees is
// what the tracer wrote, read and judged once.
//
// trace_read maps the file and refuses it, with one line saying why, unless
// it is something the tracer (tracer.c) can have written:
//   - the file: a header of this version and layout, whole, and a size that
//     is its capacity's (a run killed, full, or still going), or, in a run
//     that exited, that of the records it claimed, to which the tracer cuts
//     it at exit; no other;
//   - the header: a pid, a list of CPUs, and a count of calls claimed that
//     exceeds the capacity by at most one for each of the two threads (each
//     stops at the first record it finds no room for) and only in a run
//     that did not exit (the first to find no room ends it, status 99, with
//     no exit path);
//   - each record: a state, a kind, a thread (main or the worker) and a
//     result that the tracer writes; times from the trace's zero on, an end
//     no earlier than its start; a line's count of
//     stdio calls, each of at least a byte, its bytes kept and none after,
//     and a newline among them once it is done; no line's fields in another
//     call; CPUs the machine can have (a run may be moved off those it was
//     allowed as it began); at most one record claimed and never begun for each thread
//     (killed between the two);
//   - each thread's calls one after another, as it made them: each begins
//     once the one before has returned (a line, which spans stdio calls, may
//     hold others of its thread, all returned by its end), and one still in
//     progress is its thread's last; both times are read by the thread
//     itself from CLOCK_MONOTONIC, kept in whole nanoseconds, so they may be
//     equal but never the wrong way round; and, once the run exited, no
//     record past the count claimed holds a call;
//   - the worker's calls within its life: each begins no earlier than main's
//     start of it, and every one has returned, by then, where main's join of
//     it has.
// And counts, as trace_json has always written them, each call's item: a
// lock's and an acquired try_lock's count of acquisitions on its thread (one
// that failed, or is in progress, the next), an unlock's and a wait's the
// count they belong to; a notify's count of notifies of either kind, a
// line's of lines; 0 for the rest.
#ifndef TRACE_READ_H
#define TRACE_READ_H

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

// One call, a record begun: its place in the raw trace, and its item.
struct trace_call {
  const struct trace_record* record;
  uint32_t index;
  int item;
  int done;
};

struct trace_run {
  const struct trace_file* file;
  int32_t pid;
  long long zero_ns;
  int exited, full;             // full: the run made more calls than the trace holds
  uint32_t capacity;            // records the trace holds
  uint32_t records;             // records read: those claimed, up to the capacity
  struct trace_call* calls[2];  // each thread's, in the order it made them: [0] main
  uint32_t count[2];
};

static const char* const trace_kind_names[trace_kinds] = {
#define TRACE_KIND_NAME(kind, word, name) name,
    TRACE_KINDS(TRACE_KIND_NAME)
#undef TRACE_KIND_NAME
};
static const char* const trace_kind_words[trace_kinds] = {
#define TRACE_KIND_WORD(kind, word, name) word,
    TRACE_KINDS(TRACE_KIND_WORD)
#undef TRACE_KIND_WORD
};

struct trace_refusal {
  char why[256];
};

__attribute__((format(printf, 2, 3))) static int trace_refused(struct trace_refusal* refusal,
                                                               const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(refusal->why, sizeof refusal->why, format, arguments);
  va_end(arguments);
  return -1;
}

static inline int trace_cpu_allowed(const struct trace_header* header, int32_t cpu) {
  return cpu >= 0 && cpu < trace_cpu_words * 64 && (header->cpus[cpu / 64] >> (cpu % 64) & 1);
}

// The header and the file's size; its exit mark and count claimed, read
// once, for the rest of the read.
static int trace_read_header(const struct trace_file* file, uint64_t size, uint32_t* exited,
                             uint32_t* claimed, struct trace_refusal* refusal) {
  const struct trace_header* header = &file->header;
  // acquire: pairs with the tracer's release once the header is whole.
  if (atomic_load_explicit(&header->magic, memory_order_acquire) != TRACE_MAGIC)
    return trace_refused(refusal, "is not a raw trace of the tracer's: no magic");
  if (header->version != TRACE_VERSION)
    return trace_refused(refusal, "is a raw trace of version %u, not %u", header->version,
                         TRACE_VERSION);
  if (header->header_size != sizeof(struct trace_header) ||
      header->record_size != sizeof(struct trace_record))
    return trace_refused(
        refusal,
        "is a raw trace of another layout: a header of %u bytes and records of %u, not %zu and %zu",
        header->header_size, header->record_size, sizeof(struct trace_header),
        sizeof(struct trace_record));
  if (header->capacity < 1 || header->capacity > TRACE_CAPACITY_MAX)
    return trace_refused(refusal, "is a raw trace with room for %u records, not 1 to %u",
                         header->capacity, TRACE_CAPACITY_MAX);
  // acquire, and first: a run seen exited has every record it claimed in
  // the count read next, which is then its last, and its file is cut to it,
  // or about to be.
  *exited = atomic_load_explicit(&header->exited, memory_order_acquire);
  *claimed = atomic_load_explicit(&header->claimed, memory_order_relaxed);
  const uint32_t held = *claimed < header->capacity ? *claimed : header->capacity;
  const uint64_t whole = trace_file_size(header->capacity), cut = trace_file_size(held);
  const unsigned long long bytes = (unsigned long long)size;
  if (size > whole)
    return trace_refused(refusal,
                         "is longer than a raw trace: %llu bytes, where its %u records take %llu",
                         bytes, header->capacity, (unsigned long long)whole);
  if (size < cut)
    return trace_refused(refusal,
                         "is cut short: %llu bytes, where the %u records claimed in it take %llu",
                         bytes, held, (unsigned long long)cut);
  if (size != whole && !*exited)
    return trace_refused(
        refusal, "is cut to %llu bytes, in a run that did not exit, where its %u records take %llu",
        bytes, header->capacity, (unsigned long long)whole);
  if (size != whole && size != cut)
    return trace_refused(
        refusal,
        "is cut to %llu bytes, in a run that exited with %u records claimed, which take %llu",
        bytes, held, (unsigned long long)cut);
  if (header->pid <= 0 || header->unused != 0 || header->zero_ns < 0)
    return trace_refused(refusal, "has a header the tracer does not write: pid %d, zero %lld",
                         header->pid, (long long)header->zero_ns);
  int cpus = 0;
  for (int word = 0; word < trace_cpu_words; ++word) cpus += header->cpus[word] != 0;
  if (cpus == 0) return trace_refused(refusal, "has a header that allows the run no CPU");
  if (*exited > 1) return trace_refused(refusal, "has a header whose exit mark is %u", *exited);
  if (*claimed > header->capacity && (*exited || *claimed - header->capacity > 2))
    return trace_refused(refusal,
                         "claims %u calls in a trace of %u, more than its two threads can "
                         "claim%s",
                         *claimed, header->capacity,
                         *exited ? ", in a run that exited" : " before they stop");
  return 0;
}

// One record begun, on its own.
static int trace_read_record(const struct trace_header* header, const struct trace_record* r,
                             uint32_t i, int done, struct trace_refusal* refusal) {
  if (r->kind >= trace_kinds)
    return trace_refused(refusal, "record %u is of no kind the tracer records: %u", i, r->kind);
  const char* name = trace_kind_names[r->kind];
  if (r->on_main > 1 || r->unused != 0)
    return trace_refused(refusal, "record %u, %s, is of no thread the tracer names: %u", i, name,
                         r->on_main);
  const int resulted = r->kind == trace_try_lock || r->kind == trace_timed_wait;
  if (r->result > (done && resulted))
    return trace_refused(refusal, "record %u, %s, has a result the tracer does not give it: %u", i,
                         name, r->result);
  if (r->start_ns < header->zero_ns || (done && r->end_ns < r->start_ns))
    return trace_refused(refusal,
                         "record %u, %s, has times the tracer cannot read: %lld to %lld ns from "
                         "the trace's zero",
                         i, name, (long long)(r->start_ns - header->zero_ns),
                         (long long)(r->end_ns - header->zero_ns));
  // Any CPU the machine can have: the run's are those it was allowed as the
  // trace began, but a run may be moved as it goes (taskset -p).
  const int start_ok = r->cpu_start >= 0 && r->cpu_start < trace_cpu_words * 64;
  if (!start_ok || (done && (r->cpu_end < 0 || r->cpu_end >= trace_cpu_words * 64)))
    return trace_refused(refusal, "record %u, %s, is on no CPU: %d", i, name,
                         start_ok ? r->cpu_end : r->cpu_start);
  const uint32_t kept = r->text_length < trace_text_kept ? r->text_length : trace_text_kept;
  for (uint32_t k = kept; k < trace_text_kept; ++k)
    if (r->text[k] != 0)
      return trace_refused(refusal, "record %u, %s, has bytes past its text's %u", i, name, kept);
  if (r->kind != trace_line) {
    if (r->calls != 0 || r->text_length != 0)
      return trace_refused(refusal, "record %u, %s, has the stdio calls of a line", i, name);
  } else if (done && r->calls < 1) {
    return trace_refused(refusal, "record %u, a line, has no stdio call behind it", i);
  } else if (done && r->text_length < r->calls) {
    return trace_refused(refusal,
                         "record %u, a line, has %u bytes from %u stdio calls of a byte or more", i,
                         r->text_length, r->calls);
  } else if (done && r->text_length <= trace_text_kept && !memchr(r->text, '\n', kept)) {
    return trace_refused(refusal, "record %u, a line, ended with no newline among its %u bytes", i,
                         r->text_length);
  }
  return 0;
}

// Each thread's calls one after another, and the items.
static int trace_read_thread(struct trace_run* run, int t, struct trace_refusal* refusal) {
  const struct trace_call *previous = NULL, *line = NULL;
  int locks = 0, notifies = 0, lines = 0;
  for (uint32_t c = 0; c < run->count[t]; ++c) {
    struct trace_call* call = &run->calls[t][c];
    const struct trace_record* r = call->record;
    const char* name = trace_kind_names[r->kind];
    if (c > 0 && r->start_ns < run->calls[t][c - 1].record->start_ns)
      return trace_refused(refusal, "record %u, %s, begins before record %u of its thread",
                           call->index, name, run->calls[t][c - 1].index);
    if (previous && !previous->done)
      return trace_refused(refusal,
                           "record %u, %s, begins after record %u of its thread, %s, "
                           "which never returned",
                           call->index, name, previous->index,
                           trace_kind_names[previous->record->kind]);
    if (previous && r->start_ns < previous->record->end_ns)
      return trace_refused(refusal,
                           "record %u, %s, begins before record %u of its thread, %s, "
                           "returned",
                           call->index, name, previous->index,
                           trace_kind_names[previous->record->kind]);
    if (r->kind == trace_line) {
      if (line && (!line->done || r->start_ns < line->record->end_ns))
        return trace_refused(refusal, "record %u, a line, begins before line record %u ended",
                             call->index, line->index);
      line = call;
    } else {
      if (line && line->done && r->start_ns < line->record->end_ns &&
          (!call->done || r->end_ns > line->record->end_ns))
        return trace_refused(refusal,
                             "record %u, %s, begins inside line record %u and returns "
                             "after it ended",
                             call->index, name, line->index);
      previous = call;
    }
    const int done = call->done;
    switch ((enum trace_kind)r->kind) {
      case trace_lock:
        call->item = done ? ++locks : locks + 1;
        break;
      case trace_try_lock:
        call->item = done && r->result ? ++locks : locks + 1;
        break;
      case trace_unlock:
      case trace_wait:
      case trace_timed_wait:
        call->item = locks;
        break;
      case trace_notify:
      case trace_notify_all:
        call->item = done ? ++notifies : notifies + 1;
        break;
      case trace_line:
        call->item = done ? ++lines : lines + 1;
        break;
      case trace_create:
      case trace_join:
      case trace_yield:
      case trace_kinds:
        call->item = 0;
        break;
    }
  }
  return 0;
}

// The worker's calls within its life.
static int trace_read_life(const struct trace_run* run, struct trace_refusal* refusal) {
  const struct trace_call *started = NULL, *joined = NULL;
  for (uint32_t c = 0; c < run->count[0]; ++c) {
    const struct trace_call* call = &run->calls[0][c];
    if (!started && call->record->kind == trace_create) started = call;
    if (!joined && call->record->kind == trace_join && call->done) joined = call;
  }
  for (uint32_t c = 0; c < run->count[1]; ++c) {
    const struct trace_call* call = &run->calls[1][c];
    const struct trace_record* r = call->record;
    if (!started || r->start_ns < started->record->start_ns)
      return trace_refused(
          refusal, "record %u of the worker, %s, begins before main's start of it%s", call->index,
          trace_kind_names[r->kind], started ? "" : ", which it has none of");
    if (joined && (!call->done || r->end_ns > joined->record->end_ns))
      return trace_refused(refusal,
                           "record %u of the worker, %s, %s after main's join of it, "
                           "record %u, returned",
                           call->index, trace_kind_names[r->kind],
                           call->done ? "returns" : "is still in progress", joined->index);
  }
  return 0;
}

// Reads `path` into `run`: 0, or -1 with the refusal's words (to follow the
// path and a colon).
static int trace_read(const char* path, struct trace_run* run, struct trace_refusal* refusal) {
  memset(run, 0, sizeof *run);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return trace_refused(refusal, "cannot be read (%s)", strerror(errno));
  struct stat status;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return trace_refused(refusal, "cannot be read (%s)", strerror(errno));
  }
  if (!S_ISREG(status.st_mode) || (uint64_t)status.st_size < sizeof(struct trace_header)) {
    close(fd);
    return trace_refused(refusal, "is not a raw trace of the tracer's: %s",
                         S_ISREG(status.st_mode) ? "too short for its header" : "not a file");
  }
  const void* mapped = mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    close(fd);
    return trace_refused(refusal, "cannot be mapped (%s)", strerror(errno));
  }
  const struct trace_file* file = mapped;
  uint32_t exited = 0, claimed = 0;
  if (trace_read_header(file, (uint64_t)status.st_size, &exited, &claimed, refusal) != 0) {
    close(fd);
    return -1;
  }
  const struct trace_header* header = &file->header;
  // The state of the record after the count, which in an exited run holds
  // no call. Read from the file, not the mapping: a run that exits as it is
  // read cuts its file to the count, under this mapping, where a read past
  // the cut is a SIGBUS; from the file it reads nothing.
  uint32_t past = 0;
  if (exited && claimed < header->capacity &&
      pread(fd, &past, sizeof past, (off_t)trace_file_size(claimed)) < 0) {
    close(fd);
    return trace_refused(refusal, "cannot be read (%s)", strerror(errno));
  }
  close(fd);
  run->exited = exited != 0;
  run->file = file;
  run->pid = header->pid;
  run->zero_ns = header->zero_ns;
  run->capacity = header->capacity;
  run->full = claimed > header->capacity;
  run->records = run->full ? header->capacity : claimed;
  for (int t = 0; t < 2; ++t) {
    run->calls[t] = calloc(run->records ? run->records : 1, sizeof *run->calls[t]);
    if (!run->calls[t]) return trace_refused(refusal, "cannot be read: out of memory");
  }
  uint32_t unbegun = 0;
  for (uint32_t i = 0; i < run->records; ++i) {
    const struct trace_record* r = &file->records[i];
    // acquire: pairs with the tracer's release of each step.
    const uint32_t state = atomic_load_explicit(&r->state, memory_order_acquire);
    if (state > trace_done)
      return trace_refused(refusal, "record %u is in no state the tracer writes: %u", i, state);
    if (state == trace_claimed) {
      if (++unbegun > 2)
        return trace_refused(refusal, "record %u is a third record claimed and never begun", i);
      continue;
    }
    if (trace_read_record(header, r, i, state == trace_done, refusal) != 0) return -1;
    const int t = !r->on_main;
    run->calls[t][run->count[t]++] =
        (struct trace_call){.record = r, .index = i, .done = state == trace_done};
  }
  // The tracer claims records in turn: none after its count holds a call. A
  // run that goes on as it is read claims more meanwhile; one that exited
  // cannot.
  if (past != 0)
    return trace_refused(refusal, "record %u holds a call, past the %u that the header claims",
                         run->records, claimed);
  // Read while the run goes on, a call seen in progress may have returned by
  // the time a later one of its thread, or main's join, is seen: its state
  // read again then.
  const struct trace_call* joined = NULL;
  for (uint32_t c = 0; c < run->count[0]; ++c)
    if (run->calls[0][c].record->kind == trace_join && run->calls[0][c].done)
      joined = &run->calls[0][c];
  for (int t = 0; t < 2; ++t)
    for (uint32_t c = 0; c < run->count[t]; ++c) {
      struct trace_call* call = &run->calls[t][c];
      if (call->done || (c + 1 == run->count[t] && !(t == 1 && joined))) continue;
      call->done = atomic_load_explicit(&call->record->state, memory_order_acquire) == trace_done;
      if (call->done && trace_read_record(header, call->record, call->index, 1, refusal) != 0)
        return -1;
    }
  if (trace_read_thread(run, 0, refusal) != 0 || trace_read_thread(run, 1, refusal) != 0 ||
      trace_read_life(run, refusal) != 0)
    return -1;
  return 0;
}

#endif
