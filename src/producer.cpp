#include "producer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "hand_off_slot.h"

void run_producer(std::int32_t count) {
  // Counts stores rather than items, so that the last item can be the
  // largest int32 without the loop overflowing.
  for (std::int32_t stored = 0; stored < count; ++stored) {
    // Nothing signals "emptied", so poll without the lock, yielding the CPU
    // to the consumer between reads; the first item finds the slot empty.
    // relaxed: seeing 0 only tells us when to lock. The consumer stored that 0
    // while holding slot_mutex, so the lock we take next cannot be granted
    // before the consumer's unlock, and it orders us after all the consumer did.
    while (slot_value.load(std::memory_order_relaxed) != 0) {
      std::this_thread::yield();
    }
    const std::scoped_lock lock(slot_mutex);
    // The lock's release publishes the store to the consumer; the store is
    // sequentially consistent only for valgrind's sake (see slot_value).
    slot_value.store(stored + 1);
    // Notified under the lock: the consumer is either inside its wait, where
    // this wakes it, or has not checked yet and will see the item first.
    slot_filled.notify_one();
  }
}
