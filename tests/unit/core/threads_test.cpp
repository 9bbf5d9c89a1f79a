#include "core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kb::core {
namespace {

using namespace std::chrono_literals;

// A task that came after another had finished runs on the thread that ran it, so tasks
// one after another start no thread; tasks at the same time each have a thread (none waits
// for another's end); a task that throws ends only itself; what a task holds is let go
// before its thread waits for the next.
TEST(RunDetached, TasksOneAfterAnotherShareAThreadTasksAtOnceEachHaveOne) {
  auto run = [](std::function<void()> task) {
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto done = ran->get_future();
    run_detached([ran, task = std::move(task)] {
      task();
      ran->set_value(std::this_thread::get_id());
    });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
  };
  const auto first = run([] {});
  // The thread sets the promise from inside the task: give it the moment to go back to wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run([] {}), first);

  // Eight tasks that all wait for each other: done only if each has a thread of its own.
  constexpr int kAtOnce = 8;
  std::mutex lock;
  std::condition_variable all_in;
  int in = 0;
  std::set<std::thread::id> threads;
  std::atomic<int> met{0};
  for (int k = 0; k < kAtOnce; ++k)
    run_detached([&] {
      std::unique_lock<std::mutex> guard(lock);
      threads.insert(std::this_thread::get_id());
      ++in;
      all_in.notify_all();
      if (all_in.wait_for(guard, 10s, [&] { return in == kAtOnce; })) ++met;
    });
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(all_in.wait_for(guard, 10s, [&] { return in == kAtOnce; }));
  }
  for (int k = 0; k < 100 && met < kAtOnce; ++k) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(met, kAtOnce);
  EXPECT_EQ(threads.size(), static_cast<size_t>(kAtOnce));

  run_detached([] { throw std::runtime_error("a failing task"); });
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  run_detached([held = std::move(held)] {});
  for (int k = 0; k < 100 && !watch.expired(); ++k) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
  std::this_thread::sleep_for(50ms);
  run([] {});
}

// The two tasks run at the same time (each waits for the other to start); a failure is
// thrown only once both have ended, the calling thread's first.
TEST(SideBySide, BothRunAtOnceAndAFailureComesAfterBoth) {
  std::promise<void> beside_started, here_started;
  auto beside_seen = beside_started.get_future().share();
  auto here_seen = here_started.get_future().share();
  std::thread::id beside_thread;
  side_by_side(
      [&] {
        beside_thread = std::this_thread::get_id();
        beside_started.set_value();
        ASSERT_EQ(here_seen.wait_for(10s), std::future_status::ready);
      },
      [&] {
        here_started.set_value();
        ASSERT_EQ(beside_seen.wait_for(10s), std::future_status::ready);
      });
  EXPECT_NE(beside_thread, std::this_thread::get_id());

  struct Case {
    const char* name;
    bool beside_fails, here_fails;
    const char* thrown;
  };
  for (const Case& c : {Case{"beside", true, false, "beside"}, Case{"here", false, true, "here"},
                        Case{"both", true, true, "here"}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> beside_ended{false};
    try {
      side_by_side(
          [&] {
            std::this_thread::sleep_for(50ms);
            beside_ended = true;
            if (c.beside_fails) throw std::runtime_error("beside");
          },
          [&] {
            if (c.here_fails) throw std::runtime_error("here");
          });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.thrown);
      EXPECT_TRUE(beside_ended.load());
    }
  }
}

}  // namespace
}  // namespace kb::core
