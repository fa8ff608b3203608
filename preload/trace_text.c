// trace_text: a raw trace (trace_records.h) as text, a line for its header
// and one for each record claimed, and back: how the model's check keeps a
// real run as a fixture that its tests can change by hand (model/).
//
// usage: trace_text RAW          the raw trace as text, on stdout
//        trace_text --raw RAW    text on stdin made a raw trace, RAW
// Exit status 0; 2 on misuse, or a RAW that the tracer cannot have written
// (read by trace_read.h, as trace_json reads it) or text that is not in the
// form below; 1 when RAW cannot be written.
//
// The text, its fields separated by tabs:
//   header VERSION CAPACITY PID ZERO_NS CLAIMED EXITED CPUS   (CPUS: 0,2,3)
//   STATE THREAD KIND RESULT CPU_START CPU_END SLOT_START SLOT_END CALLS
//       TEXT_LENGTH START END TEXT                           (one line each)
// STATE claimed, started or done; THREAD main or worker; KIND a word of
// TRACE_KINDS; START and END in ns from ZERO_NS; TEXT the bytes kept, with
// \n, \t, \\ and \xHH for the rest. Made back, each field is written as it
// stands, a number in place of a word too: so a test can write what the
// tracer never would, and see it refused.
#define _GNU_SOURCE
#include "trace_read.h"

static _Noreturn void usage(void) {
  fprintf(stderr, "usage: trace_text RAW   |   trace_text --raw RAW <TEXT\n");
  exit(2);
}

static const char* const state_words[] = {"claimed", "started", "done"};

static void print_text(const struct trace_record* r) {
  const uint32_t kept = r->text_length < trace_text_kept ? r->text_length : trace_text_kept;
  for (uint32_t i = 0; i < kept; ++i) {
    const unsigned char c = (unsigned char)r->text[i];
    if (c == '\n')
      fputs("\\n", stdout);
    else if (c == '\t')
      fputs("\\t", stdout);
    else if (c == '\\')
      fputs("\\\\", stdout);
    else if (c < 0x20 || c >= 0x7f)
      printf("\\x%02x", c);
    else
      putchar(c);
  }
}

static int to_text(const char* path) {
  struct trace_run run;
  struct trace_refusal refusal;
  if (trace_read(path, &run, &refusal) != 0) {
    fprintf(stderr, "trace_text: %s: %s\n", path, refusal.why);
    return 2;
  }
  const struct trace_header* h = &run.file->header;
  printf("header\t%u\t%u\t%d\t%lld\t%u\t%u\t", h->version, h->capacity, h->pid,
         (long long)h->zero_ns, atomic_load(&h->claimed), atomic_load(&h->exited));
  for (int cpu = 0, listed = 0; cpu < trace_cpu_words * 64; ++cpu)
    if (trace_cpu_allowed(h, cpu)) printf("%s%d", listed++ ? "," : "", cpu);
  putchar('\n');
  for (uint32_t i = 0; i < run.records; ++i) {
    const struct trace_record* r = &run.file->records[i];
    const uint32_t state = atomic_load(&r->state);
    printf("%s\t%s\t%s\t%u\t%d\t%d\t%d\t%d\t%u\t%u\t%lld\t%lld\t", state_words[state],
           r->on_main ? "main" : "worker", state ? trace_kind_words[r->kind] : "create", r->result,
           r->cpu_start, r->cpu_end, r->slot_start, r->slot_end, r->calls, r->text_length,
           (long long)(r->start_ns - h->zero_ns),
           (long long)(r->end_ns ? r->end_ns - h->zero_ns : 0));
    print_text(r);
    putchar('\n');
  }
  return ferror(stdout) || fflush(stdout) != 0;
}

static int line_number;

static _Noreturn void bad(const char* what) {
  fprintf(stderr, "trace_text: line %d of the text: %s\n", line_number, what);
  exit(2);
}

static long long number(const char* field, const char* what) {
  char* end;
  errno = 0;
  const long long value = strtoll(field, &end, 10);
  if (!*field || *end || errno) bad(what);
  return value;
}

// A word of `words`, or a number in its place.
static long long word(const char* field, const char* const* words, int count, const char* what) {
  for (int i = 0; i < count; ++i)
    if (words[i] && strcmp(field, words[i]) == 0) return i;
  return number(field, what);
}

static void unescape(const char* field, char* text, uint32_t room) {
  uint32_t length = 0;
  for (const char* c = field; *c; ++c) {
    char byte = *c;
    if (byte == '\\') {
      ++c;
      if (*c == 'n')
        byte = '\n';
      else if (*c == 't')
        byte = '\t';
      else if (*c == '\\')
        byte = '\\';
      else if (*c == 'x' && c[1] && c[2]) {
        const char hex[3] = {c[1], c[2], 0};
        byte = (char)strtol(hex, NULL, 16);
        c += 2;
      } else {
        bad("a text with an escape of no byte");
      }
    }
    if (length == room) bad("a text longer than a record keeps");
    text[length++] = byte;
  }
}

static int split(char* line, char** fields, int most) {
  line[strcspn(line, "\n")] = '\0';
  int count = 0;
  for (char* field = line; count < most; ++count) {
    fields[count] = field;
    char* tab = strchr(field, '\t');
    if (!tab) return count + 1;
    *tab = '\0';
    field = tab + 1;
  }
  return most + 1;
}

static int to_raw(const char* path) {
  static char line[4096];
  char* f[16];
  line_number = 1;
  if (!fgets(line, sizeof line, stdin) || split(line, f, 8) != 8 || strcmp(f[0], "header") != 0)
    bad("not a header of 8 fields");
  const uint32_t capacity = (uint32_t)number(f[2], "a capacity not a number");
  if (capacity < 1 || capacity > TRACE_CAPACITY_MAX) bad("a capacity the tracer never has");
  const uint64_t size = trace_file_size(capacity);
  struct trace_file* file = calloc(1, size);
  if (!file) bad("a trace too large to make");
  struct trace_header* h = &file->header;
  h->version = (uint32_t)number(f[1], "a version not a number");
  h->header_size = sizeof(struct trace_header);
  h->record_size = sizeof(struct trace_record);
  h->capacity = capacity;
  h->pid = (int32_t)number(f[3], "a pid not a number");
  h->zero_ns = number(f[4], "a zero not a number");
  atomic_store(&h->claimed, (uint32_t)number(f[5], "a count not a number"));
  atomic_store(&h->exited, (uint32_t)number(f[6], "an exit mark not a number"));
  for (char* cpu = strtok(f[7], ","); cpu; cpu = strtok(NULL, ",")) {
    const long long c = number(cpu, "a CPU not a number");
    if (c < 0 || c >= trace_cpu_words * 64) bad("a CPU out of the header's range");
    h->cpus[c / 64] |= 1ULL << (c % 64);
  }
  uint32_t i = 0;
  while (fgets(line, sizeof line, stdin)) {
    ++line_number;
    const int fields = split(line, f, 13);
    if (fields != 13) bad("a record not of 13 fields");
    if (i == capacity) bad("more records than the capacity");
    struct trace_record* r = &file->records[i++];
    static const char* const threads[] = {"worker", "main"};
    atomic_store(&r->state, (uint32_t)word(f[0], state_words, 3, "no state"));
    r->on_main = (uint8_t)word(f[1], threads, 2, "no thread");
    r->kind = (uint8_t)word(f[2], trace_kind_words, trace_kinds, "no kind");
    r->result = (uint8_t)number(f[3], "a result not a number");
    r->cpu_start = (int32_t)number(f[4], "a CPU not a number");
    r->cpu_end = (int32_t)number(f[5], "a CPU not a number");
    r->slot_start = (int32_t)number(f[6], "a slot not a number");
    r->slot_end = (int32_t)number(f[7], "a slot not a number");
    r->calls = (uint32_t)number(f[8], "a count of calls not a number");
    r->text_length = (uint32_t)number(f[9], "a length not a number");
    r->start_ns = h->zero_ns + number(f[10], "a start not a number");
    const long long end = number(f[11], "an end not a number");
    r->end_ns = end ? h->zero_ns + end : 0;
    unescape(f[12], r->text, trace_text_kept);
  }
  atomic_store(&h->magic, TRACE_MAGIC);
  // Sparse, as the tracer's: only the records written take room.
  FILE* out = fopen(path, "w");
  const size_t used = (size_t)trace_file_size(i);
  if (!out || fwrite(file, 1, used, out) != used || fflush(out) != 0 ||
      ftruncate(fileno(out), (off_t)size) != 0 || fclose(out) != 0) {
    fprintf(stderr, "trace_text: %s cannot be written (%s)\n", path, strerror(errno));
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && argv[1][0] && strcmp(argv[1], "--raw") != 0) return to_text(argv[1]);
  if (argc == 3 && strcmp(argv[1], "--raw") == 0 && argv[2][0]) return to_raw(argv[2]);
  usage();
}
