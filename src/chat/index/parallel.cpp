#include "chat/index/parallel.h"

#include "core/process.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kb::chat {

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
                     const std::function<void(size_t, size_t, size_t)>& work) {
  ranges = std::max<size_t>(ranges, 1);
  auto bounds = [&](size_t r) { work(r, items * r / ranges, items * (r + 1) / ranges); };
  if (threads <= 1) {
    for (size_t r = 0; r < ranges; ++r) bounds(r);
    return;
  }
  std::atomic<size_t> next{0};
  run_ranges(threads, std::min(threads, ranges), [&](size_t, size_t, size_t) {
    for (size_t r = next++; r < ranges; r = next++) bounds(r);
  });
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
