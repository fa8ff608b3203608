#include "producer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "consumer.h"
#include "hand_off_slot.h"
#include "slot_fixture.h"

namespace {

class ProducerTest : public SlotTest {
 protected:
  // What a test's own consumer took; a member, so that a consumer played free
  // at the end of a failed test still has it to write to.
  std::vector<std::int32_t> taken_;
};

std::vector<std::int32_t> one_to(std::int32_t count) {
  std::vector<std::int32_t> items(static_cast<std::size_t>(std::max(count, 0)));
  std::iota(items.begin(), items.end(), 1);
  return items;
}

class HandOff : public SlotTest, public ::testing::WithParamInterface<std::int32_t> {};

// The producer and the consumer together pass 1 to the count, in order.
TEST_P(HandOff, PassesOneToCountInOrder) {
  const std::int32_t count = GetParam();
  auto consumer = start(run_consumer, count);
  auto producer = start(run_producer, count);
  ASSERT_TRUE(finishes(producer));
  ASSERT_TRUE(finishes(consumer));
  EXPECT_EQ(output(), lines_of(one_to(count)));
  EXPECT_EQ(slot(), 0) << "the last item is taken before the consumer returns";
}

// Each case is named for its count (HandOff.PassesOneToCountInOrder/1000).
INSTANTIATE_TEST_SUITE_P(, HandOff, ::testing::Values(0, 1, 10, 1000),
                         ::testing::PrintToStringParamName());

// What the cases above take for stuck: a run that stands still for the
// bound, not one that takes longer than it in all, as a thousand items do on
// a loaded machine. One that stores an item every 100 ms for 2 s, against a
// bound of 1 s, finishes; one that stores nothing for longer than the bound
// does not.
using Finishes = SlotTest;
TEST_F(Finishes, OnlyARunThatStandsStillForTheBoundIsStuck) {
  constexpr std::chrono::milliseconds bound{1000};
  constexpr std::chrono::milliseconds step{100};
  auto moving = start([step] {
    for (std::int32_t item = 1; item <= 20; ++item) {
      std::this_thread::sleep_for(step);
      set_slot(item);
    }
  });
  EXPECT_TRUE(finishes(moving, bound));
  auto still = start([bound] { std::this_thread::sleep_for(3 * bound); });
  EXPECT_FALSE(finishes(still, bound));
}

// With no consumer at all, the producer still makes its stores that need no
// empty slot and returns: it never waits for its last item to be taken.
TEST_F(ProducerTest, ReturnsRightAfterTheLastStore) {
  auto producer = start(run_producer, 1);
  ASSERT_TRUE(finishes(producer));
  EXPECT_EQ(slot(), 1);

  set_slot(0);
  for (const std::int32_t none : {0, -1}) {
    producer = start(run_producer, none);
    ASSERT_TRUE(finishes(producer));
    EXPECT_EQ(slot(), 0) << "a count of " << none << " stores nothing";
  }
}

// A store made without the lock could slip in between a consumer's check of
// the slot and its wait, and its notify would be lost: with the lock held by
// the test, the producer must store nothing.
TEST_F(ProducerTest, StoresOnlyUnderTheLock) {
  std::shared_future<void> producer;
  {
    const std::scoped_lock held(slot_mutex);
    producer = start(run_producer, 1);
    EXPECT_TRUE(stays_running(producer));
    EXPECT_EQ(slot_value.load(), 0) << "stored while the test held the lock";
  }
  ASSERT_TRUE(finishes(producer));
  EXPECT_EQ(slot(), 1);
}

// A consumer that lets go of the lock while it holds an item in view, so that
// a producer which does not wait for the slot to empty would overwrite it.
void take_slowly(std::int32_t count, std::vector<std::int32_t>& taken) {
  for (std::int32_t pass = 0; pass < count; ++pass) {
    std::unique_lock lock(slot_mutex);
    slot_filled.wait(lock, [] { return slot_value.load() != 0; });
    const std::int32_t item = slot_value.load();
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
    EXPECT_EQ(slot_value.load(), item) << "overwritten before it was taken";
    taken.push_back(item);
    slot_value.store(0);
  }
}

// Item 1 never taken, the producer polls on: one that does not wait for the
// slot to empty stores item 2 over it at its next turn of the CPU, however
// late a loaded machine gives it that turn. Then twenty items, each held in
// view a moment by a consumer that lets go of the lock.
TEST_F(ProducerTest, NeverOverwritesAnItemNotYetTaken) {
  auto first = start(run_producer, 2);
  const auto deadline = std::chrono::steady_clock::now() + finish_bound;
  while (slot_value.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(slot(), 1) << "item 1 was not stored, or was stored over";
  EXPECT_TRUE(stays_running(first));
  EXPECT_EQ(slot(), 1) << "item 1 was stored over before it was taken";
  set_slot(0);
  ASSERT_TRUE(finishes(first));
  set_slot(0);

  constexpr std::int32_t count = 20;
  auto consumer = start(take_slowly, count, std::ref(taken_));
  auto producer = start(run_producer, count);
  ASSERT_TRUE(finishes(producer));
  ASSERT_TRUE(finishes(consumer));
  EXPECT_EQ(taken_, one_to(count));
}

}  // namespace
