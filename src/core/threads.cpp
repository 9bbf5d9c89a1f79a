#include "core/threads.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/process.h"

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

void split_over_cores(size_t items, size_t grain, size_t most, const std::function<void(size_t, size_t)>& work) {
  const size_t parts = items < grain ? 1 : std::min(std::max<size_t>(1, most), usable_cores());
  if (parts <= 1) {
    work(0, items);
    return;
  }
  const size_t step = (items + parts - 1) / parts;
  std::vector<std::exception_ptr> failures(parts);
  std::vector<std::thread> helpers;
  size_t started = 1;
  for (size_t p = 1; p < parts && p * step < items; ++p, ++started) {
    try {
      helpers.emplace_back([&, p] {
        try {
          work(p * step, std::min(items, (p + 1) * step));
        } catch (...) {
          failures[p] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      break;  // the ranges no helper took are done here
    }
  }
  try {
    work(0, std::min(items, step));
    if (started * step < items) work(started * step, items);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (auto& t : helpers) t.join();
  for (const auto& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace kb::core
