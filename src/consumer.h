// The consumer side of the hand-off: the routine the worker thread runs.
#pragma once

#include <cstdint>

// Takes `count` items from the hand-off slot, one at a time, and writes each
// to std::cout as a line of its own; a count of 0 or less takes none and
// touches no lock. Returns once the last item is taken, leaving the slot empty.
//
// Call from exactly one thread at a time, the one consumer, while exactly one
// producer (run_producer) fills the slot. It is the program's only writer to
// std::cout, so the stream needs no lock of its own. It does not look at the
// stream's state: a lost write must not stall the hand-off, so it is left for
// the caller to notice once the worker is joined.
//
// Failures are not caught: a failing lock or wait throws std::system_error,
// which ends the process through std::terminate, since nothing may escape a
// thread's routine.
void run_consumer(std::int32_t count);
