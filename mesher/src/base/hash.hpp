// Hash maps and sets with one fixed, platform-independent hash, so that
// iteration order is the same on every run. One place to swap the container.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarnwick {

inline std::uint64_t mix64(std::uint64_t x) {
  // splitmix64 finalizer
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct Hash {
  template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  std::size_t operator()(T x) const noexcept {
    return static_cast<std::size_t>(mix64(static_cast<std::uint64_t>(x)));
  }
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& p) const noexcept {
    std::uint64_t h = mix64(static_cast<std::uint64_t>((*this)(p.first)));
    return static_cast<std::size_t>(mix64(h ^ static_cast<std::uint64_t>((*this)(p.second))));
  }
  template <class T, std::size_t N>
  std::size_t operator()(const std::array<T, N>& a) const noexcept {
    std::uint64_t h = 0x243f6a8885a308d3ull;
    for (const T& x : a) h = mix64(h ^ static_cast<std::uint64_t>((*this)(x)));
    return static_cast<std::size_t>(h);
  }
};

template <class K, class V>
using HashMap = std::unordered_map<K, V, Hash>;
template <class K>
using HashSet = std::unordered_set<K, Hash>;

// An open-addressing hash table, the one every hand-made map and set of the
// library is built on: slots in an array of a power-of-two size, linear
// probing from a home slot taken from the key's 64-bit hash, at most half
// full (it doubles before passing that), deletion by backward shift (no
// tombstones, so a look-up never walks past the run of slots its key is in;
// Knuth, TAOCP vol. 3, 6.4, Algorithm R).
//
// What a slot holds is the caller's choice: the key itself, a key and its
// value, or only a reference (an index) from which the caller reads the key.
// So the table never compares keys: a look-up takes the key's hash and a
// predicate `match(const Slot&)` that says whether a used slot holds the key.
// `Traits` tells the table the rest:
//   Slot empty() const                     the content of an unused slot
//   bool is_empty(const Slot&) const
//   std::uint64_t hash(const Slot&) const  the hash its key was placed by
//                                          (growing and deleting move slots)
// and optionally
//   static constexpr bool home_from_high_bits  home slot from the top bits of
//                                          the hash (default: the bottom ones)
//   static constexpr bool journal          clear() in time proportional to the
//                                          insertions since the last clear
//   static constexpr std::size_t min_capacity  (a power of two; default 16)
//
// A position (an index into the slots, npos for none) stays valid until the
// next insertion, deletion or clear. The slots' order depends on the hashes
// and on the history of insertions, so no result may depend on it: for_each
// serves only work whose outcome does not depend on the order (rebuilding a
// filter, collecting keys to sort). Reading from many threads at once is
// safe while nobody writes.
template <class Slot, class Traits>
class OpenTable {
 public:
  static constexpr std::size_t npos = ~std::size_t{0};

  // Room for `expected` keys before the first growth; with none, no memory
  // is taken until the first insertion.
  explicit OpenTable(std::size_t expected = 0, Traits traits = Traits{}) : traits_(std::move(traits)) {
    if (expected > 0) rebuild(capacity_for(expected));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return slots_.size(); }
  // Whether one more key makes the table grow.
  bool full() const { return 2 * (size_ + 1) > slots_.size(); }

  Slot& operator[](std::size_t pos) { return slots_[pos]; }
  const Slot& operator[](std::size_t pos) const { return slots_[pos]; }
  Traits& traits() { return traits_; }
  const Traits& traits() const { return traits_; }

  // The position of the slot holding the key with hash h (the first used
  // slot from its home on that `match` accepts), or npos.
  template <class Match>
  std::size_t find(std::uint64_t h, Match&& match) const {
    if (size_ == 0) return npos;
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (traits_.is_empty(s)) return npos;
      if (match(s)) return i;
    }
  }
  template <class Match>
  bool contains(std::uint64_t h, Match&& match) const {
    return find(h, std::forward<Match>(match)) != npos;
  }

  // The position of the key's slot and whether the key is new; a new key's
  // slot is filled with `make()` (called once, after any growth).
  template <class Match, class Make>
  std::pair<std::size_t, bool> insert(std::uint64_t h, Match&& match, Make&& make) {
    if (!slots_.empty()) {
      std::size_t i = home(h);
      for (;; i = (i + 1) & mask_) {
        if (traits_.is_empty(slots_[i])) break;
        if (match(slots_[i])) return {i, false};
      }
      if (!full()) return {put(i, make()), true};
    }
    reserve(size_ + 1);
    return {put(free_slot(h), make()), true};
  }
  // Inserts slot s, whose key the caller knows is not in the table.
  std::size_t insert_new(std::uint64_t h, const Slot& s) {
    if (full()) reserve(size_ + 1);
    return put(free_slot(h), s);
  }

  // Removes the slot at pos; the later slots of its run move back so that
  // every key stays reachable from its home.
  void erase_at(std::size_t pos) {
    std::size_t i = pos;
    for (std::size_t j = i;;) {
      j = (j + 1) & mask_;
      if (traits_.is_empty(slots_[j])) break;
      // Slot j may fill the hole at i unless its home lies cyclically in (i, j].
      const std::size_t k = home(traits_.hash(slots_[j]));
      const bool stays = i <= j ? (k > i && k <= j) : (k > i || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = traits_.empty();
    --size_;
  }
  template <class Match>
  bool erase(std::uint64_t h, Match&& match) {
    const std::size_t pos = find(h, std::forward<Match>(match));
    if (pos == npos) return false;
    erase_at(pos);
    return true;
  }

  void clear() {
    if constexpr (kJournal) {
      for (std::size_t i : journal_) slots_[i] = traits_.empty();
      journal_.clear();
    } else {
      std::fill(slots_.begin(), slots_.end(), traits_.empty());
    }
    size_ = 0;
  }

  // Room for n keys without growing.
  void reserve(std::size_t n) {
    if (2 * n > slots_.size()) rebuild(capacity_for(n));
  }

  // Empties the table, makes room for n keys and puts back the slots that
  // `refill(put)` hands to put(hash, slot): for an owner that keeps its
  // keys in a list of its own, from which they are re-placed in the list's
  // order, faster than by visiting the old slots and reading each one's key.
  template <class Refill>
  void rebuild_from(std::size_t n, Refill&& refill) {
    slots_.clear();
    size_ = 0;
    rebuild(capacity_for(n));
    refill([this](std::uint64_t h, const Slot& s) { put(free_slot(h), s); });
  }

  // Calls f(slot) for every used slot, in the table's order (see above).
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (!traits_.is_empty(s)) f(s);
  }

  // A hint that the key with hash h is looked up soon.
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + home(h));
  }

 private:
  static constexpr bool kHigh = [] {
    if constexpr (requires { Traits::home_from_high_bits; }) return bool{Traits::home_from_high_bits};
    return false;
  }();
  static constexpr bool kJournal = [] {
    if constexpr (requires { Traits::journal; }) return bool{Traits::journal};
    return false;
  }();
  static constexpr std::size_t kMinCapacity = [] {
    if constexpr (requires { Traits::min_capacity; }) return std::size_t{Traits::min_capacity};
    return std::size_t{16};
  }();
  static_assert(std::has_single_bit(kMinCapacity));

  static std::size_t capacity_for(std::size_t n) {
    if (n > (std::numeric_limits<std::size_t>::max() >> 2)) throw std::bad_alloc();
    return std::max(kMinCapacity, std::bit_ceil(2 * n));
  }
  std::size_t home(std::uint64_t h) const {
    if constexpr (kHigh) return static_cast<std::size_t>(h >> shift_);
    return static_cast<std::size_t>(h) & mask_;
  }
  // The first unused slot from the home of hash h (the table has one).
  std::size_t free_slot(std::uint64_t h) const {
    std::size_t i = home(h);
    while (!traits_.is_empty(slots_[i])) i = (i + 1) & mask_;
    return i;
  }
  std::size_t put(std::size_t i, const Slot& s) {
    slots_[i] = s;
    ++size_;
    if constexpr (kJournal) journal_.push_back(i);
    return i;
  }
  void rebuild(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, traits_.empty());
    mask_ = capacity - 1;
    shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
    size_ = 0;
    if constexpr (kJournal) journal_.clear();
    for (const Slot& s : old)
      if (!traits_.is_empty(s)) put(free_slot(traits_.hash(s)), s);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
  [[no_unique_address]] Traits traits_;
  [[no_unique_address]] std::conditional_t<kJournal, std::vector<std::size_t>, std::tuple<>> journal_;
};

// A set of fixed-length id arrays, sized once for the number of keys it will
// hold, for hot membership tests where a node per key would cost too much.
// The ids must not be the largest size_t (an array of those marks an empty
// entry).
template <std::size_t N>
class FlatKeySet {
 public:
  using Key = std::array<std::size_t, N>;
  static constexpr std::size_t EMPTY = static_cast<std::size_t>(-1);

  explicit FlatKeySet(std::size_t expected) : table_(expected) {}

  void insert(const Key& k) {
    table_.insert(hash(k), [&k](const Key& s) { return same(s, k); }, [&k] { return k; });
  }
  bool contains(const Key& k) const {
    return table_.contains(hash(k), [&k](const Key& s) { return same(s, k); });
  }

 private:
  // Element by element: the compiler would otherwise call memcmp for each probe.
  static bool same(const Key& x, const Key& y) {
    bool eq = true;
    for (std::size_t i = 0; i < N; ++i) eq &= x[i] == y[i];
    return eq;
  }
  static std::uint64_t hash(const Key& k) {
    std::uint64_t h = 0x243f6a8885a308d3ull;
    for (std::size_t x : k) h = (h ^ static_cast<std::uint64_t>(x)) * 0x9e3779b97f4a7c15ull;
    return mix64(h);
  }
  struct Traits {
    static Key empty() {
      Key k;
      k.fill(EMPTY);
      return k;
    }
    static bool is_empty(const Key& k) { return k[0] == EMPTY; }
    static std::uint64_t hash(const Key& k) { return FlatKeySet::hash(k); }
  };
  OpenTable<Key, Traits> table_;
};

}  // namespace tarnwick

namespace tw = tarnwick;
