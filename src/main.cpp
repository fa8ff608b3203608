// hand_off: hands the integers 1 to 10 from the main thread to one worker
// thread through a one-item slot, and prints each as the worker takes it.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "consumer.h"
#include "producer.h"

namespace {

// Both how many items main stores and how many the worker takes: one constant,
// so the two always agree.
constexpr std::int32_t item_count = 10;

}  // namespace

// Arguments are ignored: the program reads no input of any kind.
int main() {
  // Nothing here catches: if the worker cannot start or a lock fails, the
  // exception ends the process through std::terminate. Until the join, the
  // worker's handle is joinable, and destroying it would terminate too, so no
  // path leaves main while the worker may still run.
  std::thread worker(run_consumer, item_count);
  run_producer(item_count);
  worker.join();

  // The worker writes without looking at the stream's state, so a lost write
  // shows only here. Output is buffered: most write errors surface only at
  // this flush, and errno then holds the reason. A failure the worker hit
  // earlier left errno on its own thread, so then we have no reason to give.
  errno = 0;
  std::cout.flush();
  // std::cout writes through the C stream stdout, which records every failed
  // write, so stdout is the one asked. The C++ stream's own state would add
  // nothing: with libstdc++ and libc++ alike it fails only where stdout has,
  // and libc++'s misses one that fails as a line is flushed.
  if (std::ferror(stdout) != 0) {
    const int error = errno;
    std::cerr << "hand_off: write error";
    if (error != 0) {
      std::cerr << ": " << std::generic_category().message(error);
    }
    std::cerr << '\n';
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
