/*
 * Exercises a bounded queue that hands shared picture pointers from publish to acquire, in arrival
 * order, and then expects an acknowledge by sequence number. A table walks through the rules in
 * one thread, reference counts show who still owns a picture, and a last test has several
 * producers and consumers compete for one transport.
 */
#include "core/preview_frame_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrane::core {
namespace {

// Only the sequence is set; the tests tell pictures apart by it alone.
std::shared_ptr<PreviewFrame> picture(std::uint64_t sequence) {
  auto frame = std::make_shared<PreviewFrame>();
  frame->sequence = sequence;
  return frame;
}

TEST(PreviewFrameTransport, HandOverRules) {
  // Each step: an operation and what it answers.
  enum class Op { publish, publish_null, acquire, acknowledge };
  struct Step {
    Op op;
    std::uint64_t sequence;  // published, acknowledged, or expected from acquire (0: empty)
    // For acquire this says whether a picture is expected at all; when it is false, the sequence
    // is not compared.
    bool result;
  };
  struct Case {
    const char* what;
    std::uint64_t capacity;
    std::vector<Step> steps;
  };
  // In the first case picture 2 is refused rather than put in place of 1. Picture 3 then gets in
  // right after 1 is acquired, with no acknowledge, so the capacity counts waiting pictures and
  // not those still to be acknowledged.
  const Case cases[] = {
      {"capacity 1 refuses the newest picture while one waits", 1,
       {{Op::publish, 1, true}, {Op::publish, 2, false}, {Op::acquire, 1, true}, {Op::publish, 3, true},
        {Op::acquire, 3, true}, {Op::acquire, 0, false}}},
      {"capacity 0 refuses everything", 0, {{Op::publish, 1, false}, {Op::acquire, 0, false}}},
      {"a null picture is refused", 2, {{Op::publish_null, 0, false}, {Op::acquire, 0, false}}},
      {"arrival order", 3,
       {{Op::publish, 5, true}, {Op::publish, 6, true}, {Op::publish, 7, true}, {Op::acquire, 5, true},
        {Op::acquire, 6, true}, {Op::acquire, 7, true}}},
      {"acknowledged once, only after acquire", 2,
       {{Op::publish, 9, true}, {Op::acknowledge, 9, false}, {Op::acquire, 9, true}, {Op::acknowledge, 9, true},
        {Op::acknowledge, 9, false}, {Op::acknowledge, 4, false}}},
      {"one outstanding entry for two pictures of one sequence", 2,
       {{Op::publish, 8, true}, {Op::publish, 8, true}, {Op::acquire, 8, true}, {Op::acquire, 8, true},
        {Op::acknowledge, 8, true}, {Op::acknowledge, 8, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewFrameTransport transport(c.capacity);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      switch (step.op) {
        case Op::publish: EXPECT_EQ(transport.publish(picture(step.sequence)), step.result); break;
        case Op::publish_null: EXPECT_EQ(transport.publish(nullptr), step.result); break;
        case Op::acknowledge: EXPECT_EQ(transport.acknowledge(step.sequence), step.result); break;
        case Op::acquire: {
          const auto got = transport.acquire();
          // A wrong answer ends the whole test, since the later steps build on the queue as this
          // one leaves it.
          ASSERT_EQ(got != nullptr, step.result);
          if (got) {
            EXPECT_EQ(got->sequence, step.sequence);
          }
          break;
        }
      }
    }
  }
}

TEST(PreviewFrameTransport, ReleasesWhatItHolds) {
  auto kept = picture(1);
  auto refused = picture(2);
  {
    PreviewFrameTransport transport(1);
    ASSERT_TRUE(transport.publish(kept));
    EXPECT_FALSE(transport.publish(refused));
    // A refused picture leaves no reference behind, while the accepted one has two owners: this
    // test and the queue. Destroying the transport must release a picture nobody acquired, which
    // brings the count back to 1.
    EXPECT_EQ(refused.use_count(), 1);
    EXPECT_EQ(kept.use_count(), 2);
  }
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(PreviewFrameTransport, ManyProducersAndConsumers) {
  // Eight places for 2000 pictures, so producers can find the queue full and have to retry.
  PreviewFrameTransport transport(8);
  constexpr int producers = 4;
  constexpr int per_producer = 500;
  std::atomic<int> consumed{0};
  std::mutex seen_mutex;
  std::map<std::uint64_t, int> acknowledged;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        // Gives each picture its own number from 1 (p 0, i 0) to 2000 (p 3, i 499), so a lost or
        // doubled one shows up in the map.
        const auto frame = picture(static_cast<std::uint64_t>(p * per_producer + i + 1));
        while (!transport.publish(frame)) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      // The count rises only after a picture has been acquired and acknowledged, so no consumer
      // leaves while one is still waiting in the queue. It is atomic because it is read here
      // without the mutex.
      while (consumed.load() < producers * per_producer) {
        const auto frame = transport.acquire();
        if (!frame) {
          std::this_thread::yield();
          continue;
        }
        // Called outside the lock, so that the consumers really do meet inside the transport; the
        // mutex guards only the map.
        const bool ok = transport.acknowledge(frame->sequence);
        std::lock_guard lock(seen_mutex);
        if (ok) ++acknowledged[frame->sequence];
        ++consumed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(producers * per_producer));
  for (const auto& [sequence, count] : acknowledged) EXPECT_EQ(count, 1) << sequence;
  EXPECT_EQ(transport.acquire(), nullptr);
}

}  // namespace
}  // namespace veltrane::core
