// dead_tty PROGRAM [ARG...]: runs PROGRAM with standard output on a terminal
// whose other side has been closed before it starts, so that every write to
// it fails with EIO, as on a terminal that has been hung up.
#define _GNU_SOURCE
#include <pty.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  if (argc < 2) {
    fprintf(stderr, "usage: dead_tty PROGRAM [ARG...]\n");
    return 2;
  }
  int controller, terminal;
  if (openpty(&controller, &terminal, NULL, NULL, NULL) != 0) {
    perror("dead_tty: openpty");
    return 2;
  }
  close(controller);
  if (dup2(terminal, STDOUT_FILENO) < 0) {
    perror("dead_tty: dup2");
    return 2;
  }
  close(terminal);
  execvp(argv[1], argv + 1);
  perror("dead_tty: exec");
  return 127;
}
