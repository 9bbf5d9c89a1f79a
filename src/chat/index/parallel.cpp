#include "chat/index/parallel.h"

#include "core/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kb::chat {

namespace {

// One run_ranges_over call that helpers may join: its ranges, claimed one at a time.
struct Job {
  size_t items = 0, ranges = 0;
  const std::function<void(size_t, size_t, size_t)>* work = nullptr;
  const std::function<bool()>* welcome = nullptr;
  std::atomic<size_t> next{0};  // the next range nobody has claimed
  size_t seats = 0;             // guarded by the pool's lock: helpers that may still join
  std::mutex lock;
  std::condition_variable left;  // a helper left the job
  size_t helping = 0;            // guarded by lock: helpers inside the job
  std::exception_ptr failure;    // guarded by lock: the first one
  // The caller's, after each of its ranges (the offer of seats once the job has run long
  // enough); empty for none.
  std::function<void()> between;

  // Claims and runs ranges until none is left (or, for a helper, until it is no longer
  // welcome); the first exception is kept and ends this thread's part.
  void take_ranges(bool helper) {
    try {
      for (;;) {
        if (helper && welcome && *welcome && !(*welcome)()) return;
        const size_t r = next++;
        if (r >= ranges) return;
        (*work)(r, items * r / ranges, items * (r + 1) / ranges);
        if (!helper && between) between();
      }
    } catch (...) {
      next = ranges;
      std::lock_guard<std::mutex> guard(lock);
      if (!failure) failure = std::current_exception();
    }
  }
};

// The helper threads every search shares: one per usable core besides the caller's,
// started on first use and never ended; each sleeps until a job offers it a seat.
class HelperPool {
 public:
  static HelperPool& shared() {
    // Never destroyed: a request thread may still search while the process exits.
    static HelperPool& pool = *new HelperPool;
    return pool;
  }

  // Runs the job on the caller and on up to `helpers` free helpers, offered seats once the
  // caller has been at it for `after`; returns once every range is done and no helper is
  // inside the job any more.
  void run(Job& job, size_t helpers, std::chrono::steady_clock::duration after) {
    bool offered = false;
    auto offer = [&] {
      offered = true;
      size_t seats = 0;
      {
        std::lock_guard<std::mutex> guard(lock_);
        start_threads();
        job.seats = seats = std::min(helpers, threads_);
        if (seats > 0) jobs_.push_back(&job);
      }
      for (size_t k = 0; k < seats; ++k) offered_.notify_one();
    };
    if (after.count() <= 0) {
      offer();
    } else {
      const auto start = std::chrono::steady_clock::now();
      job.between = [&] {
        if (!offered && job.next < job.ranges && std::chrono::steady_clock::now() - start >= after) offer();
      };
    }
    job.take_ranges(false);
    {
      // Nobody joins once the ranges are all claimed; those inside finish their range.
      std::lock_guard<std::mutex> guard(lock_);
      job.seats = 0;
      std::erase(jobs_, &job);
    }
    std::unique_lock<std::mutex> inside(job.lock);
    job.left.wait(inside, [&] { return job.helping == 0; });
    if (job.failure) std::rethrow_exception(job.failure);
  }

 private:
  HelperPool() = default;

  // Guarded by lock_.
  void start_threads() {
    const size_t wanted = core::usable_cores() > 1 ? core::usable_cores() - 1 : 0;
    while (threads_ < wanted) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return;  // fewer helpers: the callers do more of the work themselves
      }
      ++threads_;
    }
  }

  void serve() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> guard(lock_);
        offered_.wait(guard, [&] { return !jobs_.empty(); });
        job = jobs_.front();
        if (--job->seats == 0) jobs_.pop_front();
        std::lock_guard<std::mutex> inside(job->lock);
        ++job->helping;
      }
      job->take_ranges(true);
      std::lock_guard<std::mutex> inside(job->lock);
      if (--job->helping == 0) job->left.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable offered_;
  std::deque<Job*> jobs_;  // guarded by lock_: jobs with seats left, oldest first
  size_t threads_ = 0;     // guarded by lock_: helpers started
};

}  // namespace

size_t ranges_for(size_t items, size_t grain) {
  static const size_t cores = core::usable_cores();
  return std::clamp<size_t>(items / std::max<size_t>(grain, 1), 1, cores);
}

void run_ranges(size_t items, size_t ranges, const std::function<void(size_t, size_t, size_t)>& work) {
  ranges = std::max<size_t>(ranges, 1);
  std::mutex failure_lock;
  std::exception_ptr failure;  // guarded by failure_lock: the first one
  auto one = [&](size_t r) {
    try {
      work(r, items * r / ranges, items * (r + 1) / ranges);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(ranges - 1);
  for (size_t r = 1; r < ranges; ++r) threads.emplace_back(one, r);
  one(0);
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

void run_ranges_over(size_t items, size_t ranges, size_t threads,
                     const std::function<void(size_t, size_t, size_t)>& work, const std::function<bool()>& welcome,
                     std::chrono::steady_clock::duration help_after) {
  ranges = std::max<size_t>(ranges, 1);
  if (threads <= 1 || ranges == 1) {
    for (size_t r = 0; r < ranges; ++r) work(r, items * r / ranges, items * (r + 1) / ranges);
    return;
  }
  Job job;
  job.items = items;
  job.ranges = ranges;
  job.work = &work;
  job.welcome = &welcome;
  HelperPool::shared().run(job, std::min(threads, ranges) - 1, help_after);
}

void run_blocks(size_t items, size_t block, size_t threads, const std::function<void(size_t, size_t, size_t)>& work) {
  block = std::max<size_t>(block, 1);
  const size_t blocks = (items + block - 1) / block;
  std::atomic<size_t> next{0};
  run_ranges(blocks, std::min(std::max<size_t>(threads, 1), std::max<size_t>(blocks, 1)), [&](size_t t, size_t, size_t) {
    for (size_t b = next++; b < blocks; b = next++) work(t, b * block, std::min(items, (b + 1) * block));
  });
}

}  // namespace kb::chat
