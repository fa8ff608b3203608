// What the libraries preloaded in front of the program (LD_PRELOAD) share:
// the fault injector and the tracer, both beside this file. Each stand-in
// reaches the real function through REAL, and tells main's calls from the
// worker's with on_main. Each library defines PRELOADED, its name, first:
// a misuse names the library that refused.
#ifndef INTERPOSE_H
#define INTERPOSE_H

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

// Status 99, so that a test whose library was never armed as meant cannot
// pass by accident.
static _Noreturn void misuse(const char* what, const char* value) {
  fprintf(stderr, "%s: %s: '%s'\n", PRELOADED, what, value ? value : "");
  _exit(99);
}

// Set before main runs, on the thread that runs it; pthread_self is a
// register read, where gettid would be a system call on every call.
static pthread_t main_self;
__attribute__((constructor)) static void note_main_thread(void) { main_self = pthread_self(); }
static int on_main(void) { return pthread_equal(pthread_self(), main_self); }

static void* real(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (function == NULL) misuse("no real function behind", name);
  return function;
}

// Each stand-in looks up the real function on its first call; a racing
// second lookup finds the same pointer, so the store needs no lock.
#define REAL(name, type)            \
  static _Atomic(type) real_##name; \
  if (real_##name == NULL) real_##name = (type)real(#name)

typedef int (*join_fn)(pthread_t, void**);
typedef int (*mutex_fn)(pthread_mutex_t*);
typedef int (*wait_fn)(pthread_cond_t*, pthread_mutex_t*);
typedef int (*signal_fn)(pthread_cond_t*);

#endif
