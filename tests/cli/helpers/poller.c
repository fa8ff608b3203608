// poller: polls for ever with yields, as a producer hangs whose poll never
// sees the slot emptied. It is given the CPU and hands it back, in many
// short turns, and goes nowhere: the stress driver's test runs it on a busy
// CPU, as a hang that a busy machine must not pass for one it was too busy
// to judge. No output, no end: the driver kills it.
#include <sched.h>

int main(void) {
  for (;;) sched_yield();
}
