// Times whole hand-offs of N items: the program's own slot (run_producer and
// run_consumer, the code main runs) against two slots written for comparison.
//   program: the producer polls for "emptied", yielding; the consumer waits
//            on slot_filled. One condition variable, one direction.
//   cond:    the usual two-signal slot: the producer also waits, on a second
//            condition variable that the consumer notifies after emptying.
//   spin:    no lock at all; both sides spin on one atomic. The floor.
// Every case starts its consumer thread inside the timed region, as the
// program does, and every consumer writes each item to std::cout, which each
// case points at a stream buffer that discards it (and points back before the
// results are reported on std::cout).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>

#include "consumer.h"
#include "producer.h"

namespace {

class discard_buffer : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char_type* /*s*/, std::streamsize n) override { return n; }
};

// Points std::cout at a discarding buffer for its lifetime.
class discarded_output {
 public:
  discarded_output() : saved_(std::cout.rdbuf(&discard_)) {}
  ~discarded_output() { std::cout.rdbuf(saved_); }
  discarded_output(const discarded_output&) = delete;
  discarded_output& operator=(const discarded_output&) = delete;

 private:
  discard_buffer discard_;
  std::streambuf* saved_;
};

// One timed hand-off of N items per iteration: start the consumer, produce,
// join, as main does.
void time_hand_off(benchmark::State& state, void (*consume)(std::int32_t),
                   void (*produce)(std::int32_t)) {
  const auto count = static_cast<std::int32_t>(state.range(0));
  const discarded_output discarded;
  for (auto _ : state) {
    std::thread consumer(consume, count);
    produce(count);
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void program(benchmark::State& state) { time_hand_off(state, run_consumer, run_producer); }

// The two-signal slot. Every access is under cond_mutex, so a plain int will do.
std::mutex cond_mutex;
std::condition_variable cond_filled;
std::condition_variable cond_emptied;
std::int32_t cond_value = 0;

void cond_consume(std::int32_t count) {
  for (std::int32_t pass = 0; pass < count; ++pass) {
    std::unique_lock lock(cond_mutex);
    cond_filled.wait(lock, [] { return cond_value != 0; });
    std::cout << cond_value << '\n';
    cond_value = 0;
    cond_emptied.notify_one();
  }
}

void cond_produce(std::int32_t count) {
  for (std::int32_t item = 1; item <= count; ++item) {
    std::unique_lock lock(cond_mutex);
    cond_emptied.wait(lock, [] { return cond_value == 0; });
    cond_value = item;
    cond_filled.notify_one();
  }
}

void cond(benchmark::State& state) { time_hand_off(state, cond_consume, cond_produce); }

// The spinning slot: acquire and release pair the item's store with its load
// and the consumer's write with the producer's next store.
std::atomic<std::int32_t> spin_value{0};

void spin_consume(std::int32_t count) {
  for (std::int32_t pass = 0; pass < count; ++pass) {
    std::int32_t item = 0;
    while ((item = spin_value.load(std::memory_order_acquire)) == 0) {
    }
    std::cout << item << '\n';
    spin_value.store(0, std::memory_order_release);
  }
}

void spin_produce(std::int32_t count) {
  for (std::int32_t item = 1; item <= count; ++item) {
    while (spin_value.load(std::memory_order_acquire) != 0) {
    }
    spin_value.store(item, std::memory_order_release);
  }
}

void spin(benchmark::State& state) { time_hand_off(state, spin_consume, spin_produce); }

// Every decade from 10 items, the program's own count as shipped, to 100,000, where the
// thread's start is spread thin: the plot of cost per item needs them all.
void item_counts(benchmark::internal::Benchmark* bench) {
  for (const std::int64_t count : {10, 100, 1'000, 10'000, 100'000}) bench->Arg(count);
  bench->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(program)->Name("hand_off/program")->Apply(item_counts);
BENCHMARK(cond)->Name("hand_off/cond")->Apply(item_counts);
BENCHMARK(spin)->Name("hand_off/spin")->Apply(item_counts);

}  // namespace

BENCHMARK_MAIN();
