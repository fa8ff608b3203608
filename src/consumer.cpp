#include "consumer.h"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <mutex>

#include "hand_off_slot.h"

void run_consumer(std::int32_t count) {
  for (std::int32_t pass = 0; pass < count; ++pass) {
    std::unique_lock lock(slot_mutex);
    // The predicate runs before the first wait, so an item stored before we
    // got here is taken without waiting, and its unheard notify is not needed;
    // it runs again after every wake-up, so a spurious one just waits again.
    // relaxed: slot_mutex is held, and it orders every access we make here.
    slot_filled.wait(lock, [] { return slot_value.load(std::memory_order_relaxed) != 0; });
    const std::int32_t item = slot_value.load(std::memory_order_relaxed);
    // Written before the slot is emptied and under the lock: the producer
    // cannot store the next item until this line is in the stream, so lines
    // come out in the order the items were stored.
    std::cout << item << '\n';
    slot_value.store(0);  // sequentially consistent for valgrind: see slot_value
  }
}
