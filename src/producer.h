// The producer side of the hand-off: the production loop that main runs.
#pragma once

#include <cstdint>

// Stores the items 1, 2, ... `count` into the hand-off slot in ascending order,
// each only once the consumer has emptied the slot again, and notifies the
// consumer after each store; a count of 0 or less stores none. Returns right
// after the last store, without waiting for that item to be taken: join the
// consumer for that.
//
// Call from exactly one thread at a time, the one producer, while exactly one
// consumer (run_consumer) takes `count` items; with fewer, this never returns.
//
// Failures are not caught: a failing lock throws std::system_error.
void run_producer(std::int32_t count);
