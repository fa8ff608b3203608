#include "consumer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "hand_off_slot.h"
#include "slot_fixture.h"

namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

using ConsumerTest = SlotTest;

class NonPositiveCount : public SlotTest, public ::testing::WithParamInterface<std::int32_t> {};

// It returns at once, without the lock, and writes nothing.
TEST_P(NonPositiveCount, ReturnsTouchingNothing) {
  set_slot(5);
  std::shared_future<void> consumer;
  {
    // Held for the whole call: a consumer that so much as tried the lock
    // would still be blocked when the bound runs out.
    const std::scoped_lock held(slot_mutex);
    consumer = start(run_consumer, GetParam());
    EXPECT_TRUE(finishes(consumer));
  }
  consumer.get();
  EXPECT_EQ(output(), "");
  EXPECT_EQ(slot(), 5) << "the item must stay in the slot, untaken";
}

// Each case is named for its count, and has no instantiation name: a ctest
// result line is as wide as the longest test name, so names stay short.
INSTANTIATE_TEST_SUITE_P(, NonPositiveCount, ::testing::Values(0, -1, int32_min),
                         [](const ::testing::TestParamInfo<std::int32_t>& count) {
                           return count.param == 0    ? "Zero"
                                  : count.param == -1 ? "MinusOne"
                                                      : "Int32Min";
                         });

TEST_F(ConsumerTest, TakesAnItemStoredBeforeItStarted) {
  set_slot(7);  // no notify: nobody is waiting yet
  auto consumer = start(run_consumer, 1);
  ASSERT_TRUE(finishes(consumer));
  EXPECT_EQ(output(), "7\n");
  EXPECT_EQ(slot(), 0);
}

// Wake-ups with the slot empty print nothing, and it waits on.
TEST_F(ConsumerTest, IgnoresWakeUpsWithTheSlotEmpty) {
  auto consumer = start(run_consumer, 1);
  // To the consumer a notify with the slot empty is a spurious wake-up.
  const auto until = std::chrono::steady_clock::now() + stay_bound;
  while (std::chrono::steady_clock::now() < until) {
    slot_filled.notify_all();
    std::this_thread::yield();
  }
  EXPECT_TRUE(stays_running(consumer));
  EXPECT_EQ(output(), "");

  store_item(42);
  ASSERT_TRUE(finishes(consumer));
  EXPECT_EQ(output(), "42\n");
  EXPECT_EQ(slot(), 0);
}

// With the lock held by the test, the consumer gets no further than taking
// it. One that checked the slot before taking the lock would already be past
// its check, holding a stale "empty", and would wait through the store and
// notify below, made while it was not yet waiting.
TEST_F(ConsumerTest, ChecksTheSlotOnlyUnderTheLock) {
  std::shared_future<void> consumer;
  {
    const std::scoped_lock held(slot_mutex);
    consumer = start(run_consumer, 1);
    EXPECT_TRUE(stays_running(consumer));
    slot_value.store(7);
    slot_filled.notify_one();
  }
  ASSERT_TRUE(finishes(consumer)) << "the item stored under the lock was never taken";
  EXPECT_EQ(output(), "7\n");
}

struct Items {
  const char* name;
  std::vector<std::int32_t> items;
};

class ItemSequence : public SlotTest, public ::testing::WithParamInterface<Items> {};

// It writes each item once, in order, and empties the slot after each.
TEST_P(ItemSequence, WritesEachOnceInOrder) {
  const std::vector<std::int32_t>& items = GetParam().items;
  auto consumer = start(run_consumer, static_cast<std::int32_t>(items.size()));
  std::vector<std::int32_t> taken;
  for (const std::int32_t item : items) {
    store_item(item);
    ASSERT_TRUE(wait_until_empty()) << "item " << item << " was never taken";
    taken.push_back(item);
    // The slot is emptied only after the line is written, under the same
    // lock, so by now the output holds this line and nothing more.
    EXPECT_EQ(output(), lines_of(taken));
  }
  ASSERT_TRUE(finishes(consumer));

  // It took exactly its count: a further item stays in the slot.
  store_item(99);
  EXPECT_EQ(slot(), 99);
  EXPECT_EQ(output(), lines_of(items));
}

INSTANTIATE_TEST_SUITE_P(, ItemSequence,
                         ::testing::Values(Items{"One", {1}},
                                           Items{"OneToTen", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                                           // equal items in a row are still two
                                           Items{"TenThreeTen", {10, 3, 10}}),
                         [](const ::testing::TestParamInfo<Items>& items) {
                           return items.param.name;
                         });

// A stream buffer that fails every write, as a full disk does.
class FailingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type /*ch*/) override { return traits_type::eof(); }
  std::streamsize xsputn(const char_type* /*s*/, std::streamsize /*n*/) override { return 0; }
};

class FailingStream : public SlotTest {
 protected:
  FailingBuffer failing_;  // outlives any consumer still writing to it
};

TEST_F(FailingStream, DoesNotStallTheHandOff) {
  std::cout.rdbuf(&failing_);
  auto consumer = start(run_consumer, 3);
  for (const std::int32_t item : {1, 2, 3}) {
    store_item(item);
    ASSERT_TRUE(wait_until_empty()) << "item " << item << " was never taken";
  }
  ASSERT_TRUE(finishes(consumer));
  EXPECT_EQ(slot(), 0);
  EXPECT_TRUE(std::cout.bad()) << "the loss is left in the stream for main to report";
}

}  // namespace
