// The hand-off slot: the one item in transit from the producer (the main
// thread) to the consumer (the worker thread), the lock that guards it, and the
// condition variable on which the consumer waits for it.
//
// The protocol, for exactly one producer and one consumer:
//   - 0 means empty. Only the producer fills the slot, with a non-zero item,
//     and only once it has seen the slot empty; only the consumer empties it,
//     and only once it has written the item out. So at most one item is ever
//     in transit, and none is overwritten before it is taken.
//   - Every store into the slot is made while slot_mutex is held. A consumer
//     that found the slot empty under the lock is therefore inside its wait
//     before the producer can store, and cannot miss the notify that follows.
//   - Signals run one way: the producer notifies slot_filled after each store.
//     Nothing announces "emptied"; the producer polls slot_value for that.
//
// Lifetime: all three have static storage duration and are defined in one
// file, the lock before the condition variable, so the condition variable is
// destroyed first at exit. Both outlive main, and main joins the worker before
// it returns, so nobody holds the lock or waits on it when they go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// The item in transit, 0 while the slot is empty.
// Stores: the producer's (empty -> item) and the consumer's (item -> 0), each
// made only while holding slot_mutex. Loads: the consumer's, under slot_mutex;
// and the producer's poll for an empty slot, without it. That unlocked load is
// why this is atomic: it may overlap the consumer's store of 0, and it must be
// made afresh on every pass. Loads are relaxed, because no thread learns
// anything from this variable that slot_mutex does not already order for it.
// Stores are sequentially consistent, which the lock does not need either:
// on x86 that makes them locked instructions, which valgrind's race checkers
// (helgrind, DRD) know to be atomic, where a plain relaxed store looks to them
// like a write racing the poll. It costs one locked instruction per store.
extern std::atomic<std::int32_t> slot_value;

// Guards slot_value; the program's only lock, so there is no lock order.
// The consumer holds it for one whole take (check, write, empty) except while
// it is blocked in slot_filled's wait; the producer holds it only to store one
// item and notify.
extern std::mutex slot_mutex;

// "The slot holds an item." Waited on by the consumer alone, with slot_mutex
// held; notified by the producer alone, once after each store, with
// slot_mutex still held.
extern std::condition_variable slot_filled;
