#include "hand_off_slot.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Constant-initialised: the slot is empty before any code runs.
std::atomic<std::int32_t> slot_value{0};

// Defined in this order on purpose: constructed lock first, condition variable
// second, so exit destroys the condition variable before the lock it pairs
// with.
std::mutex slot_mutex;
std::condition_variable slot_filled;
