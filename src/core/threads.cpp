#include "core/threads.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kb::core {

namespace {

// How long a thread waits for its next task before it ends, and how many may wait.
constexpr auto kIdleFor = std::chrono::seconds(20);
constexpr size_t kMostWaiting = 64;

// One waiting thread's mailbox.
struct Waiting {
  std::condition_variable handed;
  std::function<void()> task;  // guarded by Spare::lock
};

class Spare {
 public:
  static Spare& shared() {
    // Never destroyed: detached threads may still wait on it while the process exits.
    static Spare& spare = *new Spare;
    return spare;
  }

  void run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!waiting_.empty()) {
        Waiting* w = waiting_.back();  // the most recent: its stack is likeliest in cache
        waiting_.pop_back();
        w->task = std::move(task);
        w->handed.notify_one();
        return;
      }
    }
    std::thread([this, first = std::move(task)]() mutable { serve(std::move(first)); }).detach();
  }

 private:
  Spare() = default;

  void serve(std::function<void()> task) {
    Waiting me;
    for (;;) {
      try {
        task();
      } catch (...) {
      }
      task = nullptr;  // what the task holds goes before the wait
      std::unique_lock<std::mutex> guard(lock_);
      if (waiting_.size() >= kMostWaiting) return;
      waiting_.push_back(&me);
      if (!me.handed.wait_for(guard, kIdleFor, [&] { return static_cast<bool>(me.task); })) {
        std::erase(waiting_, &me);
        return;
      }
      task = std::move(me.task);
      me.task = nullptr;
    }
  }

  std::mutex lock_;
  std::vector<Waiting*> waiting_;  // guarded by lock_: threads without a task
};

}  // namespace

void run_detached(std::function<void()> task) { Spare::shared().run(std::move(task)); }

void side_by_side(const std::function<void()>& beside, const std::function<void()>& here) {
  std::exception_ptr beside_failure;
  std::thread other([&] {
    try {
      beside();
    } catch (...) {
      beside_failure = std::current_exception();
    }
  });
  try {
    here();
  } catch (...) {
    other.join();
    throw;
  }
  other.join();
  if (beside_failure) std::rethrow_exception(beside_failure);
}

}  // namespace kb::core
