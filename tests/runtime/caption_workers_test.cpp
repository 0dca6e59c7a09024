// The runtime's fixed set of workers: tasks run in the order posted on at most the set's number of
// threads, and the set may be destroyed from one of its own tasks.
#include "caption_engine/runtime/caption_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/runtime/fake_speech_service.h"

namespace quorvel::testing {
namespace {

TEST(CaptionWorkers, AFloodOfTasksRunsOnNoMoreThreadsThanTheSetHas) {
  CaptionWorkers workers(2);
  auto hold = std::make_shared<Gate>();
  std::mutex m;
  std::vector<int> ran;
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  workers.post([hold] { hold->wait(); });  // one thread is kept busy
  for (int i = 0; i < 1000; ++i) {
    workers.post([&, i, finished] {
      std::lock_guard lock(m);
      ran.push_back(i);
      if (i == 999) finished->set_value();
    });
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(workers.threadsStarted(), 2);
  std::vector<int> expected(1000);
  for (int i = 0; i < 1000; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected) << "one free thread takes them in order";
  hold->open();
}

TEST(CaptionWorkers, TheSetMayGoAwayFromInsideOneOfItsTasks) {
  auto workers = std::make_shared<std::unique_ptr<CaptionWorkers>>(std::make_unique<CaptionWorkers>(2));
  auto gone = std::make_shared<std::promise<void>>();
  std::future<void> done = gone->get_future();
  (*workers)->post([workers, gone] {
    workers->reset();  // the set is destroyed on its own thread: that thread is not joined
    gone->set_value();
  });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace quorvel::testing
