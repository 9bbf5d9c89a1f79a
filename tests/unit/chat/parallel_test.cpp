// The shared helper pool of the search and concurrent searches over it.
#include "chat/index/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chat/index/bm25.h"
#include "chat/index/retrieval.h"
#include "core/process.h"

namespace kb::chat {
namespace {

// The threads of this process, from its status file.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The thread count once threads just joined are gone from it (at most a second).
int settled_thread_count(int expected) {
  for (int k = 0; k < 100 && thread_count() != expected; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return thread_count();
}

// Every range exactly once with its own bounds, from several jobs at once; a job that is
// not welcome to helpers, or ends before helpers are offered, runs whole on its caller; the
// first failure comes back to the caller; and after the pool has started, no job starts a
// thread of its own.
TEST(RunRangesOver, EveryRangeOnceFromConcurrentJobsOnThePoolsThreads) {
  struct Case {
    size_t items, ranges, threads;
  } cases[] = {{0, 1, 4}, {10, 1, 4}, {100, 7, 1}, {100, 16, 4}, {1000, 33, 8}, {5, 9, 3}};
  auto check = [](const Case& c, const std::function<bool()>& welcome) {
    std::vector<std::atomic<int>> seen(c.ranges);
    std::atomic<bool> bounds{true};
    run_ranges_over(c.items, c.ranges, c.threads, [&](size_t r, size_t begin, size_t end) {
      if (r >= c.ranges || begin != c.items * r / c.ranges || end != c.items * (r + 1) / c.ranges) bounds = false;
      else ++seen[r];
    }, welcome);
    EXPECT_TRUE(bounds) << c.items << "/" << c.ranges;
    for (size_t r = 0; r < c.ranges; ++r) EXPECT_EQ(seen[r], 1) << c.items << "/" << c.ranges << " range " << r;
  };
  for (const auto& c : cases) check(c, {});
  const int started = thread_count();

  std::vector<std::thread> callers;
  for (int k = 0; k < 8; ++k)
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
        for (const auto& c : cases) check(c, round % 2 ? std::function<bool()>{} : [] { return true; });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(settled_thread_count(started), started);

  // Not welcome: the caller does every range, in order.
  std::vector<size_t> order;
  const auto caller = std::this_thread::get_id();
  run_ranges_over(64, 16, 4, [&](size_t r, size_t, size_t) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    order.push_back(r);
  }, [] { return false; });
  ASSERT_EQ(order.size(), 16u);
  for (size_t r = 0; r < order.size(); ++r) EXPECT_EQ(order[r], r);

  // Welcome: slow ranges are shared with helpers (where there is a core for one).
  std::mutex ids_lock;
  std::set<std::thread::id> ids;
  run_ranges_over(64, 32, 4, [&](size_t, size_t, size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> lock(ids_lock);
    ids.insert(std::this_thread::get_id());
  });
  if (core::usable_cores() > 1) {
    EXPECT_GT(ids.size(), 1u);
  }
  EXPECT_LE(ids.size(), 4u);

  // Helpers offered only once the job has run a while: a job that ends sooner runs whole
  // on its caller; one that runs longer is shared from then on.
  std::set<std::thread::id> soon, later;
  run_ranges_over(64, 32, 4, [&](size_t, size_t, size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(ids_lock);
    soon.insert(std::this_thread::get_id());
  }, {}, std::chrono::hours(1));
  EXPECT_EQ(soon, std::set<std::thread::id>{caller});
  run_ranges_over(64, 32, 4, [&](size_t r, size_t, size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(r == 0 ? 30 : 5));
    std::lock_guard<std::mutex> lock(ids_lock);
    later.insert(std::this_thread::get_id());
  }, {}, std::chrono::milliseconds(10));
  if (core::usable_cores() > 1) {
    EXPECT_GT(later.size(), 1u);
  }

  std::atomic<int> ran{0};
  EXPECT_THROW(run_ranges_over(64, 16, 4, [&](size_t r, size_t, size_t) {
                 ++ran;
                 if (r == 3) throw std::runtime_error("range 3");
               }),
               std::runtime_error);
  EXPECT_GE(ran, 4);
  // The pool is whole after a failure.
  check({100, 16, 4}, {});
  EXPECT_EQ(settled_thread_count(started), started);
}

// Searches long enough to split over helpers, run alone and eight at once (helpers leaving
// a search as others start): each answer is the one a search alone gives.
TEST(RunRangesOver, ConcurrentSearchesRankLikeOneAlone) {
  const std::vector<std::string> words = {"電", "源", "規格", "power", "age", "package", "的", "42", "測試"};
  ChunkList chunks;
  uint64_t seed = 11;
  auto next = [&seed] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (int i = 0; i < 60000; ++i) {
    std::string text;
    for (int k = 0; k < 6 + static_cast<int>(next() % 10); ++k) text += words[next() % words.size()] + (next() % 3 ? "" : " ");
    WikiChunk c;
    c.title = "T" + std::to_string(i / 7);
    c.file = "summaries/" + c.title + ".md";
    c.kind = KIND_SUMMARY;
    c.text = std::move(text);
    chunks.push_back(std::move(c));
  }
  const SearchIndex index(chunks);
  const std::vector<std::set<std::string>> queries = {
      {"電", "源", "電源", "的"}, {"age", "42", "package"}, {"規格", "測試", "的"}, {"power", "電"}};
  ScoreParams params{0.5, ""};
  params.cut_off = true;
  std::vector<std::vector<std::pair<size_t, double>>> alone;
  for (const auto& q : queries) alone.push_back(index.score_live(q, params, 10));
  std::vector<std::vector<std::pair<size_t, double>>> every;
  for (const auto& q : queries) every.push_back(index.score_live(q, ScoreParams{0.5, ""}));

  std::atomic<int> wrong{0};
  std::vector<std::thread> searches;
  for (int k = 0; k < 8; ++k)
    searches.emplace_back([&, k] {
      for (int round = 0; round < 6; ++round) {
        const size_t q = static_cast<size_t>(k + round) % queries.size();
        if (index.score_live(queries[q], params, 10) != alone[q]) ++wrong;
        if (round == k % 6 && index.score_live(queries[q], ScoreParams{0.5, ""}) != every[q]) ++wrong;
      }
    });
  for (auto& t : searches) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kb::chat
