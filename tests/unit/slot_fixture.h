// A fixture for driving one side of the hand-off directly from a test.
//
// Each test starts from an empty slot, with std::cout captured in a buffer.
// The consumer writes to that buffer only while holding slot_mutex, so the
// test reads it under slot_mutex too, even while a consumer runs. Each side
// under test runs on a thread of its own (start); one that a fault leaves
// stuck is played free at the end of the test, so that the fault shows as a
// failed check rather than a hung test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hand_off_slot.h"

// Long enough for a loaded or sanitized machine: a step that should finish
// at once and has not by then is stuck; so is a run of many steps in which
// the hand-off stood still that long.
inline constexpr std::chrono::seconds finish_bound{10};
// A run of many steps that moves all along but never ends (a fault that
// hands items on for ever) is stopped after this.
inline constexpr std::chrono::seconds run_cap{120};
// How long a step that must not finish is watched before we believe it:
// many turns of the CPU for its thread even on a loaded machine, where a
// faulty step that had no turn in a tenth of a second would pass.
inline constexpr std::chrono::milliseconds stay_bound{1000};

class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_slot(0);
    saved_ = std::cout.rdbuf(&captured_);
  }

  void TearDown() override {
    // Plays the other side for whatever is still running: an item for a
    // waiting consumer, an empty slot for a polling producer.
    const auto deadline = std::chrono::steady_clock::now() + finish_bound;
    for (const std::shared_future<void>& task : running_) {
      while (task.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline) {
        const std::scoped_lock lock(slot_mutex);
        slot_value.store(slot_value.load() == 0 ? -1 : 0);
        slot_filled.notify_all();
      }
    }
    std::cout.rdbuf(saved_);
    std::cout.clear();
  }

  static void set_slot(std::int32_t value) {
    const std::scoped_lock lock(slot_mutex);
    slot_value.store(value);
  }

  // What the producer does for one item, without its poll for an empty slot.
  static void store_item(std::int32_t item) {
    const std::scoped_lock lock(slot_mutex);
    slot_value.store(item);
    slot_filled.notify_one();
  }

  static std::int32_t slot() {
    const std::scoped_lock lock(slot_mutex);
    return slot_value.load();
  }

  static bool wait_until_empty() {
    const auto deadline = std::chrono::steady_clock::now() + finish_bound;
    while (slot_value.load() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::string output() {
    const std::scoped_lock lock(slot_mutex);
    return captured_.str();
  }

  template <typename Function, typename... Args>
  std::shared_future<void> start(Function function, Args... args) {
    return running_.emplace_back(std::async(std::launch::async, function, args...));
  }

  // Whether the task ends. On a loaded machine each item of a long run can
  // wait milliseconds for its thread's turn, and a thousand of them take
  // longer than finish_bound in all: what is stuck is a run in which, for
  // the bound, no item was stored or taken, the slot's value the same at
  // every look, once a millisecond. It is read unlocked, as an atomic may
  // be: a fault that holds the lock for ever must fail here, not hang.
  static bool finishes(const std::shared_future<void>& task,
                       std::chrono::milliseconds bound = finish_bound) {
    const auto cap = std::chrono::steady_clock::now() + run_cap;
    auto moved = std::chrono::steady_clock::now();
    std::int32_t seen = slot_value.load();
    while (task.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      const auto now = std::chrono::steady_clock::now();
      if (const std::int32_t value = slot_value.load(); value != seen) {
        seen = value;
        moved = now;
      } else if (now - moved > bound || now > cap) {
        return false;
      }
    }
    return true;
  }

  static bool stays_running(const std::shared_future<void>& task) {
    return task.wait_for(stay_bound) == std::future_status::timeout;
  }

  std::stringbuf captured_;
  std::streambuf* saved_ = nullptr;
  std::vector<std::shared_future<void>> running_;
};

// The lines the consumer writes for these items, in this order.
template <typename Items>
std::string lines_of(const Items& items) {
  std::string lines;
  for (const std::int32_t item : items) lines += std::to_string(item) + '\n';
  return lines;
}
