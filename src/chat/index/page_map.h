// An ordered map from names to values whose copies share their storage.
//
// The entries are kept in name order in blocks of a few hundred, each block held by
// pointer; a copy of the map copies only the pointers, and a change copies the one block
// it touches when another map still holds it. So an index entry made from the one before
// it costs in proportion to the pages that changed, not to the pages there are.
//
// Thread-safety: a map is changed by one thread at a time; maps sharing blocks may be
// read and copied by any number of threads, since a block still held elsewhere is never
// changed in place.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::chat {

template <typename V>
class PageMap {
 public:
  using Item = std::pair<std::string, V>;

 private:
  struct Block {
    std::vector<Item> items;  // in name order, never empty once in a map
  };

 public:
  class const_iterator {
   public:
    const_iterator() = default;
    const Item& operator*() const { return (*blocks_)[block_]->items[item_]; }
    const Item* operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++item_ == (*blocks_)[block_]->items.size()) {
        ++block_;
        item_ = 0;
      }
      return *this;
    }
    bool operator==(const const_iterator& o) const { return block_ == o.block_ && item_ == o.item_; }

   private:
    friend class PageMap;
    const_iterator(const std::vector<std::shared_ptr<Block>>* blocks, size_t block, size_t item)
        : blocks_(blocks), block_(block), item_(item) {}
    const std::vector<std::shared_ptr<Block>>* blocks_ = nullptr;
    size_t block_ = 0, item_ = 0;
  };

  // The map of these entries, which are in name order, each name once.
  static PageMap sorted(std::vector<Item> items) {
    PageMap map;
    for (size_t at = 0; at < items.size(); at += kBlock) {
      auto block = std::make_shared<Block>();
      const auto from = items.begin() + static_cast<std::ptrdiff_t>(at);
      const auto to = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + kBlock));
      block->items.assign(std::make_move_iterator(from), std::make_move_iterator(to));
      map.blocks_.push_back(std::move(block));
    }
    map.size_ = items.size();
    return map;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {&blocks_, 0, 0}; }
  const_iterator end() const { return {&blocks_, blocks_.size(), 0}; }

  // The first entry whose name is not before key.
  const_iterator lower_bound(std::string_view key) const {
    const size_t b = block_for(key);
    if (b == blocks_.size()) return end();
    const auto& items = blocks_[b]->items;
    const size_t i = static_cast<size_t>(std::lower_bound(items.begin(), items.end(), key, before) - items.begin());
    return i == items.size() ? const_iterator(&blocks_, b + 1, 0) : const_iterator(&blocks_, b, i);
  }
  const V* find(std::string_view key) const {
    const auto it = lower_bound(key);
    return it != end() && it->first == key ? &it->second : nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The value of key, added made without a value when absent; its block is this map's own
  // afterwards.
  V& put(const std::string& key) {
    if (blocks_.empty()) {
      blocks_.push_back(std::make_shared<Block>());
      blocks_.back()->items.emplace_back(key, V());
      size_ = 1;
      return blocks_.back()->items.back().second;
    }
    const size_t b = std::min(block_for(key), blocks_.size() - 1);
    Block& block = own(b);
    auto it = std::lower_bound(block.items.begin(), block.items.end(), std::string_view(key), before);
    if (it != block.items.end() && it->first == key) return it->second;
    const size_t at = static_cast<size_t>(it - block.items.begin());
    block.items.insert(it, Item(key, V()));
    ++size_;
    if (block.items.size() < 2 * kBlock) return block.items[at].second;
    // A full block splits in two halves.
    auto upper = std::make_shared<Block>();
    upper->items.assign(std::make_move_iterator(block.items.begin() + kBlock), std::make_move_iterator(block.items.end()));
    block.items.erase(block.items.begin() + kBlock, block.items.end());
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, upper);
    return at < kBlock ? block.items[at].second : upper->items[at - kBlock].second;
  }

  // Removes key; answers whether it was there.
  bool erase(std::string_view key) {
    const size_t b = block_for(key);
    if (b == blocks_.size()) return false;
    const auto& items = blocks_[b]->items;
    const auto found = std::lower_bound(items.begin(), items.end(), key, before);
    if (found == items.end() || found->first != key) return false;
    const size_t at = static_cast<size_t>(found - items.begin());
    Block& block = own(b);
    block.items.erase(block.items.begin() + static_cast<std::ptrdiff_t>(at));
    --size_;
    if (block.items.empty()) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
    return true;
  }

  // Calls f(name, value) for every entry in name order, with the value to change (every
  // block becomes this map's own).
  template <typename F>
  void each_value(F f) {
    for (size_t b = 0; b < blocks_.size(); ++b)
      for (auto& [name, value] : own(b).items) f(std::as_const(name), value);
  }

 private:
  static constexpr size_t kBlock = 256;
  static bool before(const Item& item, std::string_view key) { return std::string_view(item.first) < key; }

  // The first block whose last name is not before key (blocks_.size() when none).
  size_t block_for(std::string_view key) const {
    const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), key, [](const std::shared_ptr<Block>& b, std::string_view k) {
      return std::string_view(b->items.back().first) < k;
    });
    return static_cast<size_t>(it - blocks_.begin());
  }
  // Block b as this map's own: copied first when another map holds it too.
  Block& own(size_t b) {
    if (blocks_[b].use_count() > 1) blocks_[b] = std::make_shared<Block>(*blocks_[b]);
    else std::atomic_thread_fence(std::memory_order_acquire);  // after the reads of maps that let it go
    return *blocks_[b];
  }

  std::vector<std::shared_ptr<Block>> blocks_;
  size_t size_ = 0;
};

}  // namespace kb::chat
