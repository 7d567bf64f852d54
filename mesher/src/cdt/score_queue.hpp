#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/fail.hpp"

namespace tarnwick::cdt {

// Items by score, best first, for refinement's offers and edge splitting's
// candidates. An item has `score_bits`, the bits of a positive score that is
// never NaN (so the bits order like the scores), and `key()`: among equal
// scores the larger key comes first. Items are only added; the caller skips
// those gone stale when they come to the top.
//
// Each step takes out the best item, and the items it then adds nearly
// always score less: the scores taken out barely ever rise. So the items
// are kept in a radix heap on the score's bits (Ahuja, Mehlhorn, Orlin and
// Tarjan, 1990), read as 11 digits of 6 bits (the last of 4): bucket (l, d)
// holds the items whose bits first differ from the last score taken out in
// digit l (counted from the lowest), where they have the value d (below the
// last score's), and the items equal to it are a small binary heap by key.
// The best bucket is the one of the lowest level with the highest digit. An
// item is moved to a bucket of a lower level only when its bucket is the
// best one left, a few times at most, and items that never come near the
// top are never touched again. The rare item that scores above the last
// score taken out goes to a separate binary heap, which is ahead of all
// buckets.
//
// A bucket is a chain of fixed-size blocks from a pool shared by all
// buckets: a bucket moved down hands its blocks back as it goes, and the
// buckets it fills take them again, still in cache. (Growing one array per
// bucket instead copied the large ones over and over and kept touching
// fresh pages.) The order of the items within a bucket is of no account.
template <class Item>
class ScoreQueue {
 public:
  bool empty() const { return count_ == 0; }
  [[gnu::always_inline]] void put(const Item& x) {
    ++count_;
    if (x.score_bits > last_) {
      side_.push_back(x);
      std::push_heap(side_.begin(), side_.end(), Worse{});
      return;
    }
    file(x);
  }
  // The best item (the queue must not be empty); pop() removes it.
  const Item& top() {
    if (!side_.empty()) return side_.front();
    if (equal_.empty()) refill([](const Item&) { return false; });
    return equal_.front();
  }
  // The best item, or null when none is left, dropping on the way items
  // for which stale(x) holds (only while moving a bucket down, where they
  // would otherwise be moved again). Stale must mean "would be skipped at
  // the top": whatever it drops the caller never wanted, so the order of the
  // others is unchanged.
  template <class Stale>
  const Item* top_or_null(Stale&& stale) {
    for (;;) {
      if (!side_.empty()) return &side_.front();
      if (!equal_.empty()) return &equal_.front();
      if (count_ == 0) return nullptr;
      refill(stale);
    }
  }
  // Asks for the first items of the best bucket to be brought into the
  // cache, ahead of the refill that will read them (filed long before, they
  // are seldom still there). A hint only; changes nothing.
  void prefetch_best() const {
    unsigned level = 0;
    while (level < LEVELS && mask_[level] == 0) ++level;
    if (level == LEVELS) return;
    const unsigned digit = static_cast<unsigned>(std::bit_width(mask_[level])) - 1;
    const std::size_t b = std::size_t{level} * DIGITS + digit;
    const char* const first = reinterpret_cast<const char*>(buckets_[b]->items);
    const std::size_t bytes = std::size_t{fill_[b]} * sizeof(Item);
    for (std::size_t k = 0; k < bytes && k < 512; k += 64) __builtin_prefetch(first + k);
  }
  void pop() {
    --count_;
    std::vector<Item>& h = side_.empty() ? equal_ : side_;
    std::pop_heap(h.begin(), h.end(), Worse{});
    h.pop_back();
  }

 private:
  // Worse(x, y): x comes after y (highest score first; among equal scores
  // the larger key). Scores are positive numbers, never NaN.
  struct Worse {
    bool operator()(const Item& x, const Item& y) const {
      if (x.score_bits != y.score_bits) return x.score_bits < y.score_bits;
      return x.key() < y.key();
    }
  };
  // Six-bit digits, one 64-bit mask of nonempty buckets per level: fewer
  // levels for an item to be moved down through than with four.
  static constexpr unsigned DIGIT_BITS = 6;
  static constexpr unsigned LEVELS = (64 + DIGIT_BITS - 1) / DIGIT_BITS;
  static constexpr unsigned DIGITS = 1u << DIGIT_BITS;
  // The bucket (level · DIGITS + digit) of a score below the last one.
  std::size_t bucket_of(std::uint64_t bits) const {
    const unsigned level = static_cast<unsigned>(63 - std::countl_zero(bits ^ last_)) / DIGIT_BITS;
    const unsigned digit = static_cast<unsigned>(bits >> (level * DIGIT_BITS)) & (DIGITS - 1);
    return std::size_t{level} * DIGITS + digit;
  }
  // Moves the best nonempty bucket's items down, around its highest score
  // (they agree with it down to its level and digit, so all go lower), but
  // drops the stale ones. The last score becomes that highest one even when
  // its item is dropped: it stays at or above every score left.
  template <class Stale>
  void refill(Stale&& stale) {
    unsigned level = 0;
    while (mask_[level] == 0) {
      ++level;
      TW_CHECK(level < LEVELS, "score queue: no item left to refill from");
    }
    const unsigned digit = static_cast<unsigned>(std::bit_width(mask_[level])) - 1;
    mask_[level] &= ~(std::uint64_t{1} << digit);
    const std::size_t b = std::size_t{level} * DIGITS + digit;
    Block* block = buckets_[b];
    std::uint32_t n = fill_[b];  // in the first block; the others are full
    buckets_[b] = nullptr;
    fill_[b] = 0;
    last_ = best_[b];
    best_[b] = 0;
    while (block != nullptr) {
      for (std::uint32_t i = 0; i < n; ++i) {
        const Item& x = block->items[i];
        if (stale(x)) {
          --count_;
          continue;
        }
        file(x);
      }
      Block* const next = block->next;
      free_.push_back(block);
      block = next;
      n = BLOCK_ITEMS;
    }
  }
  // Puts an item at or below the last score into its bucket: those equal
  // to it into a heap, the others into buckets that keep their highest score.
  [[gnu::always_inline]] void file(const Item& x) {
    if (x.score_bits == last_) {
      equal_.push_back(x);
      std::push_heap(equal_.begin(), equal_.end(), Worse{});
      return;
    }
    const std::size_t b = bucket_of(x.score_bits);
    Block* block = buckets_[b];
    std::uint32_t n = fill_[b];
    if (block == nullptr || n == BLOCK_ITEMS) {
      if (block == nullptr) mask_[b / DIGITS] |= std::uint64_t{1} << (b % DIGITS);
      Block* const fresh = take_block();
      fresh->next = block;
      buckets_[b] = block = fresh;
      n = 0;
    }
    block->items[n] = x;
    fill_[b] = n + 1;
    best_[b] = std::max(best_[b], x.score_bits);
  }

  // About 2 KiB of items per block.
  static constexpr std::uint32_t BLOCK_ITEMS =
      static_cast<std::uint32_t>(std::max<std::size_t>(16, 2048 / sizeof(Item)));
  struct Block {
    Item items[BLOCK_ITEMS];
    Block* next;
  };
  // Blocks are made in runs, each twice the one before (up to 64 blocks),
  // so that a large queue costs a few allocations rather than thousands.
  Block* take_block() {
    if (!free_.empty()) {
      Block* const block = free_.back();
      free_.pop_back();
      return block;
    }
    if (run_left_ == 0) {
      run_size_ = std::min<std::size_t>(2 * run_size_ + 1, 64);
      runs_.push_back(std::make_unique_for_overwrite<Block[]>(run_size_));
      run_next_ = runs_.back().get();
      run_left_ = run_size_;
    }
    --run_left_;
    return run_next_++;
  }

  // The last score taken out, as bits; every score in the buckets is at or
  // below it. It starts above every score (all ones would be a NaN).
  std::uint64_t last_ = ~std::uint64_t{0};
  std::vector<Item> equal_;
  Block* buckets_[LEVELS * DIGITS] = {};  // the block being filled, or null
  // The items in the block being filled, kept here rather than in the block
  // so that filing an item reads nothing from the (often cold) block.
  std::uint32_t fill_[LEVELS * DIGITS] = {};
  std::vector<std::unique_ptr<Block[]>> runs_;  // every block made
  Block* run_next_ = nullptr;  // the next block of the last run not handed out
  std::size_t run_left_ = 0, run_size_ = 0;
  std::vector<Block*> free_;
  std::uint64_t mask_[LEVELS] = {};  // per level, the digits of its nonempty buckets
  // The highest score in each bucket (0 when empty), kept as items come in
  // so that a refill needs one pass over its bucket.
  std::uint64_t best_[LEVELS * DIGITS] = {};
  std::vector<Item> side_;
  std::size_t count_ = 0;
};

}  // namespace tarnwick::cdt
