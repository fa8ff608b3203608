// stress -n RUNS -i ITEMS [-j JOBS] [-t HANG_SECONDS] [-l LABEL] COMMAND [ARG...]
//
// Runs COMMAND RUNS times, JOBS at a time, and requires of every run exactly
// what the program must do: the lines "1\n" to "ITEMS\n" on stdout (ITEMS
// the program's item_count, which the build hands on), byte for byte,
// nothing on stderr, and exit status 0. The first few failures are
// reported with all there is to explain them, and then the driver stops with
// status 1 (at the first hang, which the next run would repeat); misuse gives
// a usage line and status 2.
//
// A run hangs when it has not ended within HANG_SECONDS, a bound far above
// any honest run on a loaded machine (a run takes a millisecond). What it
// wrote, and its exit, are taken in first, as the driver may have been the
// one kept from the CPU; a run still going then is killed, with everything
// it started. The last lines give the runs and their times.
//
// COMMAND carries each run's placement: `taskset --cpu-list 0 hand_off`,
// `chrt --fifo 1 taskset --cpu-list 0 hand_off`, an emulator in front of a
// program built for another CPU. The driver itself is never run under chrt or
// taskset: it stays at normal priority on every CPU the machine gives it, so
// that a run at real-time priority that spins on CPU 0 can never starve the
// process that is to bound it and kill it.
//
// Built for the machine that runs the tests, also in a cross build, with
// nothing but C11 and POSIX.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum {
  max_failures = 3,
  max_jobs = 1024,
  // Enough of a wrong stdout to see what went wrong; a sanitizer's report
  // on stderr is kept whole up to far more than one ever takes.
  stdout_kept = 64 * 1024,
  stderr_kept = 1024 * 1024,
  progress_ms = 2000,
  max_items = 1000000,
};

struct capture {
  char* bytes;
  size_t kept, total, limit;
  int fd;  // -1 once it has reached end of file
};

struct run {
  long number;
  pid_t pid;
  struct timespec start;
  struct capture out, err;
  bool exited;
  siginfo_t info;
};

static const char* program_name = "stress";
static const char* label = "stress";
static long runs;
static long hang_seconds = 10;
static int jobs = 1;
// What every run must write: "1\n" to "ITEMS\n", made once from -i.
static long items;
static char* expected;
static size_t expected_size;

// SIGCHLD, and a signal that ends the driver, wake the loop through this
// pipe: poll() then wakes for them as for output.
static int signal_pipe[2] = {-1, -1};
static volatile sig_atomic_t stop_signal = 0;

static void usage(void) {
  fprintf(stderr,
          "usage: %s -n RUNS -i ITEMS [-j JOBS] [-t HANG_SECONDS] [-l LABEL] COMMAND [ARG...]\n"
          "  RUNS, ITEMS (at most %d), JOBS (at most %d) and HANG_SECONDS (default 10)\n"
          "  are positive integers\n",
          program_name, max_items, max_jobs);
  exit(2);
}

static long parse_count(const char* text, const char* what, long max) {
  char* end;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > max) {
    fprintf(stderr, "%s: %s must be an integer from 1 to %ld, not '%s'\n", program_name, what, max,
            text);
    usage();
  }
  return value;
}

static void on_signal(int signal_number) {
  int saved = errno;
  if (signal_number != SIGCHLD) stop_signal = signal_number;
  // A full pipe already holds a wake-up: this byte may be lost.
  unsigned char byte = 0;
  ssize_t ignored = write(signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

static void die(const char* what) {
  fprintf(stderr, "%s: %s: %s\n", program_name, what, strerror(errno));
  exit(2);
}

static long ms_between(const struct timespec* from, const struct timespec* to) {
  return (long)(to->tv_sec - from->tv_sec) * 1000 + (to->tv_nsec - from->tv_nsec) / 1000000;
}

static struct timespec now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

static void capture_start(struct capture* c, int fd, size_t limit) {
  c->bytes = NULL;
  c->kept = c->total = 0;
  c->limit = limit;
  c->fd = fd;
}

static void capture_close(struct capture* c) {
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
}

// One read, of a descriptor that never blocks; the bytes past the limit are
// counted and dropped, so that a runaway run cannot fill the memory. True
// when it took bytes.
static bool capture_read(struct capture* c) {
  char chunk[16384];
  ssize_t got = read(c->fd, chunk, sizeof chunk);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  if (got <= 0) {
    capture_close(c);
    return false;
  }
  size_t room = c->limit - c->kept, take = (size_t)got < room ? (size_t)got : room;
  if (take > 0) {
    char* grown = realloc(c->bytes, c->kept + take);
    if (grown == NULL) die("realloc");
    c->bytes = grown;
    memcpy(c->bytes + c->kept, chunk, take);
    c->kept += take;
  }
  c->total += (size_t)got;
  return true;
}

// All there is to read now, up to end of file if the writers are gone.
static void capture_drain(struct capture* c) {
  while (c->fd >= 0 && capture_read(c)) {
  }
}

static bool stdout_exact(const struct run* r) {
  return r->out.total == expected_size && memcmp(r->out.bytes, expected, r->out.total) == 0;
}

// The bytes as od -c shows them: printable ones as they are, the others as
// C escapes, so that a missing newline or a stray "\r" is plain to see.
static void print_escaped(const char* bytes, size_t count) {
  for (size_t k = 0; k < count; k++) {
    unsigned char b = (unsigned char)bytes[k];
    switch (b) {
      case '\n':
        fputs("\\n", stdout);
        break;
      case '\r':
        fputs("\\r", stdout);
        break;
      case '\t':
        fputs("\\t", stdout);
        break;
      case '\0':
        fputs("\\0", stdout);
        break;
      case '\\':
        fputs("\\\\", stdout);
        break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          putchar(b);
        } else {
          printf("\\%03o", b);
        }
    }
  }
}

static void print_free_disk(const char* name, const char* path) {
  struct statvfs fs;
  if (statvfs(path, &fs) == 0) {
    printf("  free disk in %s (%s): %llu MiB\n", name, path,
           (unsigned long long)fs.f_bavail * fs.f_frsize / (1024 * 1024));
  } else {
    printf("  free disk in %s (%s): unknown, %s\n", name, path, strerror(errno));
  }
}

// A run whose output cannot be written, or whose sanitizer cannot map its
// shadow memory, fails for want of room: say how much there was.
static void print_resources(void) {
  const char* tmpdir = getenv("TMPDIR");
  print_free_disk("the temporary directory", tmpdir != NULL && *tmpdir != '\0' ? tmpdir : "/tmp");
  print_free_disk("the working directory", ".");
  FILE* meminfo = fopen("/proc/meminfo", "r");
  char line[256];
  bool found = false;
  while (meminfo != NULL && fgets(line, sizeof line, meminfo) != NULL) {
    if (strncmp(line, "MemAvailable:", 13) == 0) {
      printf("  memory %s", line);
      found = true;
    }
  }
  if (meminfo != NULL) fclose(meminfo);
  if (!found) printf("  memory available: unknown (no MemAvailable in /proc/meminfo)\n");
}

static void report(const struct run* r, bool hung) {
  printf("%s: run %ld of %ld failed:", label, r->number, runs);
  if (hung) {
    printf(" hang, not ended in %ld s, killed", hang_seconds);
  } else if (r->info.si_code == CLD_EXITED) {
    printf(" exit status %d", r->info.si_status);
  } else {
    printf(" killed by signal %d (%s)%s", r->info.si_status, strsignal(r->info.si_status),
           r->info.si_code == CLD_DUMPED ? ", core dumped" : "");
  }
  if (r->err.total > 0) printf(", stderr not empty");
  if (!stdout_exact(r)) printf(", stdout not the %ld lines", items);
  printf("\n  stdout, %zu bytes: ", r->out.total);
  print_escaped(r->out.bytes, r->out.kept);
  if (r->out.kept < r->out.total) printf("... (%zu more bytes)", r->out.total - r->out.kept);
  printf("\n  expected, %zu bytes: ", expected_size);
  print_escaped(expected, expected_size);
  printf("\n  stderr, %zu bytes:%s", r->err.total, r->err.total > 0 ? "\n" : " (none)\n");
  if (r->err.kept > 0) {
    fwrite(r->err.bytes, 1, r->err.kept, stdout);
    if (r->err.bytes[r->err.kept - 1] != '\n') putchar('\n');
    if (r->err.kept < r->err.total) printf("  ... (%zu more bytes)\n", r->err.total - r->err.kept);
    printf("  (end of stderr)\n");
  }
  print_resources();
  fflush(stdout);
}

static void set_up_spawn(posix_spawnattr_t* attributes) {
  sigset_t none, defaults;
  sigemptyset(&none);
  // A disposition the driver was started with (an ignored SIGPIPE, say)
  // must not reach the runs: each starts as from a plain shell.
  sigemptyset(&defaults);
  int reset[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};
  for (size_t k = 0; k < sizeof reset / sizeof reset[0]; k++) sigaddset(&defaults, reset[k]);
  // A process group of its own, so that a hang is killed with all it has
  // started: the launcher's child, an emulator's threads.
  if (posix_spawnattr_init(attributes) != 0 || posix_spawnattr_setpgroup(attributes, 0) != 0 ||
      posix_spawnattr_setsigmask(attributes, &none) != 0 ||
      posix_spawnattr_setsigdefault(attributes, &defaults) != 0 ||
      posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                               POSIX_SPAWN_SETSIGDEF) != 0) {
    die("posix_spawnattr");
  }
}

static void start(struct run* r, long number, char* command[],
                  const posix_spawnattr_t* attributes) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe2");
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0 ||
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO) != 0) {
    die("posix_spawn_file_actions");
  }
  // The driver reads only what is there: a run that ended while the driver
  // was kept from the CPU is taken in whole before it is judged.
  if (fcntl(out[0], F_SETFL, O_NONBLOCK) != 0 || fcntl(err[0], F_SETFL, O_NONBLOCK) != 0) {
    die("fcntl");
  }
  r->number = number;
  r->exited = false;
  r->start = now();
  int failed = posix_spawnp(&r->pid, command[0], &actions, attributes, command, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (failed != 0) {
    printf("%s: run %ld of %ld: cannot start %s: %s\n", label, number, runs, command[0],
           strerror(failed));
    print_resources();
    exit(1);
  }
  capture_start(&r->out, out[0], stdout_kept);
  capture_start(&r->err, err[0], stderr_kept);
}

static void finish(struct run* r) {
  capture_close(&r->out);
  capture_close(&r->err);
  // Reaped only now: until then the zombie holds its process ID, so that
  // the group killed at a hang can be no one else's.
  while (waitpid(r->pid, NULL, 0) < 0 && errno == EINTR) {
  }
  free(r->out.bytes);
  free(r->err.bytes);
}

static void kill_group(struct run* r) {
  if (kill(-r->pid, SIGKILL) != 0 && errno != ESRCH) die("kill");
}

static void check_exit(struct run* r) {
  if (r->exited) return;
  memset(&r->info, 0, sizeof r->info);
  if (waitid(P_PID, (id_t)r->pid, &r->info, WEXITED | WNOHANG | WNOWAIT) != 0) die("waitid");
  r->exited = r->info.si_pid == r->pid;
}

static bool ended(const struct run* r) { return r->exited && r->out.fd < 0 && r->err.fd < 0; }

// A run past the bound: what it wrote and whether it exited are taken in
// first, and only a run still going then hangs.
static bool hangs(struct run* r) {
  capture_drain(&r->out);
  capture_drain(&r->err);
  check_exit(r);
  return !ended(r);
}

int main(int argc, char* argv[]) {
  if (argc > 0 && argv[0][0] != '\0') program_name = argv[0];
  bool runs_given = false;
  int option;
  // "+": the options end at COMMAND, whose own options are its business.
  while ((option = getopt(argc, argv, "+n:i:j:t:l:")) != -1) {
    switch (option) {
      case 'n':
        runs = parse_count(optarg, "RUNS", LONG_MAX);
        runs_given = true;
        break;
      case 'i':
        items = parse_count(optarg, "ITEMS", max_items);
        break;
      case 'j':
        jobs = (int)parse_count(optarg, "JOBS", max_jobs);
        break;
      case 't':
        hang_seconds = parse_count(optarg, "HANG_SECONDS", 24 * 3600);
        break;
      case 'l':
        label = optarg;
        break;
      default:
        usage();
    }
  }
  if (!runs_given) {
    fprintf(stderr, "%s: -n RUNS is missing\n", program_name);
    usage();
  }
  if (items == 0) {
    fprintf(stderr, "%s: -i ITEMS is missing\n", program_name);
    usage();
  }
  // Each line at most 7 digits and its newline, and the final NUL.
  const size_t capacity = (size_t)items * 8 + 1;
  expected = malloc(capacity);
  if (expected == NULL) die("malloc");
  for (long k = 1; k <= items; ++k)
    expected_size +=
        (size_t)snprintf(expected + expected_size, capacity - expected_size, "%ld\n", k);
  if (optind >= argc) {
    fprintf(stderr, "%s: COMMAND is missing\n", program_name);
    usage();
  }
  char** command = argv + optind;
  // Fully buffered, and flushed after each progress line and each failure's
  // report: several drivers may share one stdout (one a CPU), and a report
  // written whole is not cut into by another driver's lines.
  static char stdout_buffer[4 * 1024 * 1024];
  setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);

  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) die("pipe2");
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  int handled[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP};
  for (size_t k = 0; k < sizeof handled / sizeof handled[0]; k++) {
    if (sigaction(handled[k], &action, NULL) != 0) die("sigaction");
  }
#ifdef __linux__
  // CTest kills a test that outlives its TIMEOUT, but not the test's
  // children: a driver whose script was killed must stop too, and stop its
  // runs, rather than go on with a soak nobody waits for.
  pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die("prctl");
  if (getppid() != parent) raise(SIGTERM);
#endif
  posix_spawnattr_t attributes;
  set_up_spawn(&attributes);

  struct run* active = calloc((size_t)jobs, sizeof *active);
  struct pollfd* polled = calloc((size_t)jobs * 2 + 1, sizeof *polled);
  struct capture** readable = calloc((size_t)jobs * 2 + 1, sizeof *readable);
  if (active == NULL || polled == NULL || readable == NULL) die("calloc");
  int active_count = 0, failures = 0;
  // A hang stops the runs: each further run of a program that hangs would
  // cost the bound again.
  bool hang_seen = false;
  long started = 0, passed = 0, longest_ms = 0;
  const long hang_ms = hang_seconds * 1000;
  const struct timespec began = now();
  struct timespec last_progress = began;

  while (stop_signal == 0 && (active_count > 0 || (started < runs && failures < max_failures))) {
    while (active_count < jobs && started < runs && failures < max_failures) {
      started++;
      start(&active[active_count++], started, command, &attributes);
    }

    // Wait for output, an exit, a hang's deadline or the next progress line.
    struct timespec t = now();
    long timeout = progress_ms - ms_between(&last_progress, &t);
    int count = 0;
    polled[count++] = (struct pollfd){.fd = signal_pipe[0], .events = POLLIN};
    for (int k = 0; k < active_count; k++) {
      struct run* r = &active[k];
      struct capture* both[] = {&r->out, &r->err};
      for (int c = 0; c < 2; c++) {
        if (both[c]->fd < 0) continue;
        readable[count] = both[c];
        polled[count++] = (struct pollfd){.fd = both[c]->fd, .events = POLLIN};
      }
      long left = hang_ms - ms_between(&r->start, &t);
      if (left < timeout) timeout = left;
    }
    if (timeout < 0) timeout = 0;
    if (poll(polled, (nfds_t)count, (int)(timeout + 1)) < 0 && errno != EINTR) die("poll");

    unsigned char wake_ups[64];
    while (read(signal_pipe[0], wake_ups, sizeof wake_ups) > 0) {
    }
    for (int k = 1; k < count; k++) {
      if (polled[k].revents != 0) capture_read(readable[k]);
    }
    for (int k = 0; k < active_count; k++) check_exit(&active[k]);

    t = now();
    for (int k = 0; k < active_count;) {
      struct run* r = &active[k];
      const long elapsed_ms = ms_between(&r->start, &t);
      if (!ended(r) && elapsed_ms < hang_ms) {
        k++;
        continue;
      }
      const bool hung = !ended(r) && hangs(r);
      if (hung) {
        kill_group(r);
        hang_seen = true;
      }
      if (hung || r->info.si_code != CLD_EXITED || r->info.si_status != 0 || r->err.total > 0 ||
          !stdout_exact(r)) {
        report(r, hung);
        failures++;
      } else {
        passed++;
        if (elapsed_ms > longest_ms) longest_ms = elapsed_ms;
      }
      finish(r);
      active[k] = active[--active_count];
    }
    if (failures >= max_failures || hang_seen) break;
    if (ms_between(&last_progress, &t) >= progress_ms) {
      printf("%s: %ld of %ld runs, each exact\n", label, passed, runs);
      fflush(stdout);
      last_progress = t;
    }
  }

  // Stopped early: nothing of these runs may outlive the driver.
  for (int k = 0; k < active_count; k++) {
    kill_group(&active[k]);
    finish(&active[k]);
  }
  if (stop_signal != 0) {
    int signal_number = stop_signal;
    printf("%s: stopped by signal %d (%s) after %ld of %ld runs\n", label, signal_number,
           strsignal(signal_number), passed, runs);
    return 128 + signal_number;
  }
  if (failures > 0) {
    printf("%s: %d failed runs (see above) in the first %ld of %ld runs\n", label, failures,
           started, runs);
    return 1;
  }
  const struct timespec ended_at = now();
  printf("%s: %ld runs in %.1f s, the longest %ld ms\n", label, passed,
         (double)ms_between(&began, &ended_at) / 1000, longest_ms);
  printf("%ld runs, each exact\n", passed);
  return 0;
}
