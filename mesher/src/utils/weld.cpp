#include "utils/weld.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

#include "base/fail.hpp"
#include "base/hash.hpp"
#include "base/nan.hpp"

namespace tarnwick::utils {
namespace {

using u64 = std::uint64_t;

constexpr double kDblMax = std::numeric_limits<double>::max();

// Sum of three squares in the fixed order (x + y) + z.
inline double dist2(const Point3& a, const Point3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return (dx * dx + dy * dy) + dz * dz;
}

inline bool finite3(const Point3& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

inline u64 mix(u64 h) {
  h ^= h >> 31;
  h *= 0x7fb5d329728ea185ull;
  h ^= h >> 27;
  h *= 0x81dadef4bc2dd44dull;
  h ^= h >> 33;
  return h;
}

// A grid cell: three signed 64-bit cell coordinates held as their two's
// complement bits, so that neighbour arithmetic wraps instead of overflowing.
struct Key3 {
  u64 x, y, z;
  bool operator==(const Key3&) const = default;
};

inline u64 hash_key(const Key3& k) {
  return mix(k.x * 0x9e3779b97f4a7c15ull ^ k.y * 0xc2b2ae3d27d4eb4full ^ k.z * 0x165667b19e3779f9ull);
}

// Open-addressing map from cell to the vertices kept in it, in the order they
// were kept. Each cell record holds its key and the position of its first
// kept vertex (most cells keep exactly one), so that a probe that finds its
// cell usually needs no further memory. With face tags, a cell's list is a
// chain of runs of equal tag, so a scan that must pass over the vertices of
// its own face skips a whole run at once instead of walking it: coincident
// vertices of one face never weld, and would otherwise pile up in one cell.
// The map is only probed, never iterated, so nothing depends on its layout.
template <class Idx, bool kTagged>
class CellGrid {
 public:
  static constexpr Idx kNone = std::numeric_limits<Idx>::max();

  // `next_` is left uninitialised: an entry is written when its vertex joins
  // a list, before any walk can reach it.
  explicit CellGrid(std::size_t n_vertices)
      : next_(new Idx[n_vertices]), table_(initial_cells(n_vertices), CellTraits{&cells_}) {
    cells_.reserve(n_vertices);  // address space only until used
    // Most probes look for neighbour cells that hold nothing. A bit per hash
    // value (at most 2 MiB, so that it stays in cache) answers most of them
    // without touching the table.
    unsigned bits = 16;
    while (bits < 24 && (std::size_t{1} << bits) < 16 * n_vertices) ++bits;
    filter_.assign((std::size_t{1} << bits) / 64, 0);
    filter_shift_ = 64 - bits;
  }
  CellGrid(const CellGrid&) = delete;
  CellGrid& operator=(const CellGrid&) = delete;

  Idx find(const Key3& k) const {
    const u64 h = hash_key(k);
    const u64 bit = h >> filter_shift_;
    if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return kNone;
    const std::size_t pos = table_.find(h, [&](Idx c) { return cells_[c].key == k; });
    return pos == Table::npos ? kNone : table_[pos];
  }

  // Position of the first vertex kept in cell c.
  const Point3& first_pos(Idx c) const { return cells_[c].first_pos; }
  // Without tags: the vertices of cell c, head(c) then next(v) until kNone.
  Idx head(Idx c) const { return cells_[c].head; }
  Idx next(Idx v) const { return next_[v]; }
  // With tags: the runs of cell c, and the vertices of each run.
  Idx first_run(Idx c) const { return cells_[c].head; }
  Idx next_run(Idx r) const { return runs_[r].next; }
  std::size_t run_tag(Idx r) const { return runs_[r].tag; }
  Idx run_head(Idx r) const { return runs_[r].head; }

  // Appends kept vertex v (at p, with face tag `tag`) to cell k; `cell` is
  // its id when it exists already, else kNone.
  void append(const Key3& k, Idx cell, Idx v, const Point3& p, std::size_t tag) {
    next_[v] = kNone;
    if (cell == kNone) {
      cell = insert(k, p);
      if constexpr (kTagged) {
        const Idx r = new_run(tag, v);
        cells_[cell].head = cells_[cell].tail = r;
      } else {
        cells_[cell].head = cells_[cell].tail = v;
      }
      return;
    }
    Cell& c = cells_[cell];
    if constexpr (kTagged) {
      Run& last = runs_[c.tail];
      if (last.tag != tag) {
        const Idx r = new_run(tag, v);
        runs_[c.tail].next = r;
        c.tail = r;
      } else {
        next_[last.tail] = v;
        last.tail = v;
      }
    } else {
      next_[c.tail] = v;
      c.tail = v;
    }
  }

 private:
  struct Cell {
    Key3 key;
    Point3 first_pos;
    Idx head, tail;  // vertices, or runs with tags
  };
  struct Run {
    std::size_t tag;
    Idx head, tail, next;
  };

  // The table holds cell ids; a cell's key is read from its record.
  struct CellTraits {
    const std::vector<Cell>* cells;
    static Idx empty() { return kNone; }
    static bool is_empty(Idx c) { return c == kNone; }
    u64 hash(Idx c) const { return hash_key((*cells)[c].key); }
  };
  using Table = OpenTable<Idx, CellTraits>;
  // Room for half as many cells as vertices (at least 512) before growing.
  static std::size_t initial_cells(std::size_t n_vertices) {
    std::size_t cap = 1024;
    while (cap < n_vertices / 2) cap <<= 1;
    return cap / 2;
  }

  Idx new_run(std::size_t tag, Idx v) {
    runs_.push_back(Run{tag, v, v, kNone});
    return static_cast<Idx>(runs_.size() - 1);
  }
  Idx insert(const Key3& k, const Point3& p) {
    if (table_.full()) {
      // Re-placed in cell order: reading the cells' keys in table order
      // would miss the cache once per cell.
      table_.rebuild_from(cells_.size() + 1, [this](auto&& put) {
        for (std::size_t c = 0; c < cells_.size(); ++c) put(hash_key(cells_[c].key), static_cast<Idx>(c));
      });
    }
    const Idx c = static_cast<Idx>(cells_.size());
    cells_.push_back(Cell{k, p, kNone, kNone});
    const u64 h = hash_key(k);
    const u64 bit = h >> filter_shift_;
    filter_[bit >> 6] |= u64{1} << (bit & 63);
    table_.insert_new(h, c);
    return c;
  }

  std::vector<Cell> cells_;
  std::vector<Run> runs_;
  std::unique_ptr<Idx[]> next_;
  Table table_;
  std::vector<u64> filter_;
  unsigned filter_shift_ = 0;
};

// Cell coordinate of one axis for inverse cell size inv: truncate c * inv
// toward zero (saturating; NaN gives 0), then step one cell down when c is
// below zero, so that no cell is wider than one unit. The step wraps; `wrapped`
// reports it (the coordinate is then no longer monotone in c).
inline u64 cell_coord(double c, double inv, bool& wrapped) {
  const double s = c * inv;
  // Well inside the range, truncation is all that saturation would do.
  const std::int64_t k = std::fabs(s) < 0x1p62 ? static_cast<std::int64_t>(s) : nan::sat_i64(s);
  u64 u = static_cast<u64>(k);
  if (c < 0.0 || std::isnan(c)) {
    if (k == std::numeric_limits<std::int64_t>::min()) wrapped = true;
    u -= 1;
  }
  return u;
}

// Which of the neighbour offsets -1, 0, +1 on one axis can hold a vertex
// within r of coordinate c. Any vertex j closer than r to i (d^2 < r^2
// implies |x_j - x_i| < r on each axis, also after rounding) has
// fl(c - r) <= x_j <= fl(c + r), and the cell coordinate is monotone in x,
// so a neighbour outside [cell(c - r), cell(c + r)] holds no candidate and
// skipping it cannot change which candidate is met first.
struct AxisCells {
  u64 k;
  int lo, hi;
};
inline AxisCells axis_cells(double c, double inv, double r) {
  bool wrapped = false;
  const u64 k = cell_coord(c, inv, wrapped);
  bool wlo = false, whi = false;
  const u64 klo = cell_coord(c - r, inv, wlo);
  const u64 khi = cell_coord(c + r, inv, whi);
  if (wrapped || wlo || whi) return {k, -1, 1};
  return {k, klo == k ? 0 : -1, khi == k ? 0 : 1};
}
// axis_cells for a coordinate whose cell k = cell_coord(c, inv) is known.
inline AxisCells axis_cells(double c, u64 k, double inv, double r) {
  // Only the lowest cell coordinate can come from a wrapped step down.
  const bool wrapped = c < 0.0 && k == static_cast<u64>(std::numeric_limits<std::int64_t>::max());
  bool wlo = false, whi = false;
  const u64 klo = cell_coord(c - r, inv, wlo);
  const u64 khi = cell_coord(c + r, inv, whi);
  if (wrapped || wlo || whi) return {k, -1, 1};
  return {k, klo == k ? 0 : -1, khi == k ? 0 : 1};
}

WeldResult identity_weld(std::span<const Point3> vertices) {
  WeldResult out;
  out.vertices.assign(vertices.begin(), vertices.end());
  out.remap.resize(vertices.size());
  std::iota(out.remap.begin(), out.remap.end(), std::size_t{0});
  return out;
}

// Turns a remap onto kept input vertices (remap[i] = i for kept i, else the
// kept representative r < i) into the compacted list and compact indices.
WeldResult compact(std::span<const Point3> vertices, std::vector<std::size_t> rep, std::size_t kept) {
  WeldResult out;
  out.vertices.reserve(kept);
  for (std::size_t i = 0; i < rep.size(); ++i) {
    if (rep[i] == i) {
      rep[i] = out.vertices.size();
      out.vertices.push_back(vertices[i]);
    } else {
      rep[i] = rep[rep[i]];  // rep[i] < i, already compacted
    }
  }
  out.remap = std::move(rep);
  return out;
}

// The cell of a point: the cell coordinates of its three axes.
inline Key3 cell_of(const Point3& p, double inv) {
  bool wrapped = false;
  return Key3{cell_coord(p[0], inv, wrapped), cell_coord(p[1], inv, wrapped), cell_coord(p[2], inv, wrapped)};
}

// The kept vertices of the weld without face tags, by cell. Vertices are
// named by their compact index (the order in which they were kept), and
// their positions are read from the output list being built. A table slot
// holds the compact index of the first vertex kept in a cell and the top
// bits of the cell's hash (its tag, as wide as the index): a probe passes over the slots of other
// cells without reading their vertices, and the cell of a slot whose tag
// matches is confirmed from its vertex's position, which a lookup reads
// anyway. The rest of a cell's vertices hang off its first one in keeping
// order through `next_`. A bit per tag value (at least 16 bits per cell, so
// that few empty cells pass) answers most lookups of empty neighbour cells
// without touching the table. The slot of a cell and its filter bit are
// taken from its tag, so growing rebuilds both without visiting a vertex.
// The table is only probed, never iterated, so nothing depends on its
// layout.
template <class Idx>
class KeptCells {
 public:
  static constexpr Idx kNone = std::numeric_limits<Idx>::max();

  KeptCells(std::size_t n_vertices, double inv, const std::vector<Point3>& kept) : inv_(inv), kept_(kept) {
    unsigned bits = 10;
    while (bits < kTagBits - 1 && (std::size_t{1} << bits) < n_vertices / 2) ++bits;
    table_.reserve((std::size_t{1} << bits) / 2);
    rebuild_filter();
    next_.reserve(n_vertices);
  }

  // False when cell (with hash h) surely holds no kept vertex.
  bool may_hold(u64 h) const {
    const Tag f = tag(h) & filter_mask_;
    return filter_[f >> 6] >> (f & 63) & 1;
  }

  // First vertex kept in cell k (whose hash_key is h), or kNone.
  Idx find(const Key3& k, u64 h) const { return may_hold(h) ? find_listed(k, h) : kNone; }
  // find for a cell that passed may_hold.
  Idx find_listed(const Key3& k, u64 h) const {
    const Tag t = tag(h);
    const std::size_t pos =
        table_.find(h, [&](const Slot& slot) { return slot.tag == t && cell_of(kept_[slot.v], inv_) == k; });
    return pos == Table::npos ? kNone : table_[pos].v;
  }
  // The lookup of the cell k (hash h) of a vertex at p, which also settles
  // whether a vertex is kept at exactly p: returns (first vertex kept in the
  // cell or kNone, the vertex kept at p or kNone). A vertex at p is in cell
  // k, so a slot naming one needs no cell comparison.
  std::pair<Idx, Idx> find_at(const Key3& k, u64 h, const Point3& p) const {
    std::pair<Idx, Idx> out{kNone, kNone};
    if (!may_hold(h)) return out;
    const Tag t = tag(h);
    table_.find(h, [&](const Slot& slot) {
      if (slot.tag != t) return false;
      const Point3& q = kept_[slot.v];
      if (q[0] == p[0] && q[1] == p[1] && q[2] == p[2]) {
        out = {slot.v, slot.v};
        return true;
      }
      if (!(cell_of(q, inv_) == k)) return false;
      out.first = slot.v;
      for (Idx j = next_[slot.v]; j != kNone; j = next_[j]) {
        const Point3& r = kept_[j];
        if (r[0] == p[0] && r[1] == p[1] && r[2] == p[2]) {
          out.second = j;
          break;
        }
      }
      return true;
    });
    return out;
  }
  // The vertex kept after v in v's cell, or kNone.
  Idx next(Idx v) const { return next_[v]; }

  // Records kept vertex v (the next compact index) in the cell with hash h,
  // whose first vertex is `head` (kNone when v opens the cell).
  void add(u64 h, Idx head, Idx v) {
    next_.push_back(kNone);
    if (head != kNone) {
      Idx last = head;
      while (next_[last] != kNone) last = next_[last];
      next_[last] = v;
      return;
    }
    if (table_.full()) {
      // Slots are named by tags: never more of them than a tag can tell apart.
      TW_CHECK(std::countr_zero(table_.capacity()) < static_cast<int>(kTagBits), "weld grid: too many cells");
      table_.reserve(table_.size() + 1);
      rebuild_filter();
    }
    const Slot slot{v, tag(h)};
    set_filter(slot.tag);
    table_.insert_new(h, slot);
  }
  // Records kept vertex v without a cell (a vertex that never welds).
  void add_outside() { next_.push_back(kNone); }

  // Hints for the lookup of the cell with hash h a few vertices ahead: first
  // the filter word and the slot, then, once those have arrived, the
  // position of the vertex the cell's slot names. Only hints: the table may
  // change before the lookup, which then simply meets colder memory.
  void prefetch_slot(u64 h) const {
    __builtin_prefetch(&filter_[(tag(h) & filter_mask_) >> 6]);
    table_.prefetch(h);
  }
  void prefetch_head(u64 h) const {
    if (!may_hold(h)) return;
    const Tag t = tag(h);
    int probes = 0;
    table_.find(h, [&](const Slot& slot) {
      if (slot.tag == t) {
        __builtin_prefetch(kept_.data() + slot.v);
        return true;
      }
      return ++probes == 4;  // only the first few slots: a hint
    });
  }

 private:
  // 32-bit tags for 32-bit indices (fewer than 2^31 vertices, so that the
  // table never needs more slots than a tag can name), full hashes else.
  using Tag = std::conditional_t<sizeof(Idx) < sizeof(u64), std::uint32_t, u64>;
  static constexpr unsigned kTagBits = 8 * sizeof(Tag);
  struct Slot {
    Idx v;
    Tag tag;
  };
  static Tag tag(u64 h) { return static_cast<Tag>(h >> (64 - kTagBits)); }
  // A slot is placed by its tag, the top bits of its cell's hash, so that
  // growing moves slots without visiting a vertex.
  struct SlotTraits {
    static constexpr bool home_from_high_bits = true;
    static Slot empty() { return Slot{kNone, 0}; }
    static bool is_empty(const Slot& s) { return s.v == kNone; }
    static u64 hash(const Slot& s) { return static_cast<u64>(s.tag) << (64 - kTagBits); }
  };
  using Table = OpenTable<Slot, SlotTraits>;

  // An empty filter for the table's size, then a bit for every slot.
  void rebuild_filter() {
    const unsigned bits = static_cast<unsigned>(std::countr_zero(table_.capacity()));
    const unsigned filter_bits = std::min(bits + 3, kTagBits == 32 ? 32u : 48u);
    filter_.assign((std::size_t{1} << filter_bits) / 64, 0);
    filter_mask_ = filter_bits == kTagBits ? ~Tag{0} : static_cast<Tag>((Tag{1} << filter_bits) - 1);
    table_.for_each([this](const Slot& s) { set_filter(s.tag); });
  }
  void set_filter(Tag t) {
    const Tag f = t & filter_mask_;
    filter_[f >> 6] |= u64{1} << (f & 63);
  }

  double inv_;
  const std::vector<Point3>& kept_;
  Table table_;
  std::vector<u64> filter_;
  Tag filter_mask_ = 0;
  std::vector<Idx> next_;
};

// The weld without face tags (outside the small-negative-tolerance case),
// writing the compact index of each vertex's representative to rep[i] and
// returning the kept vertices in input order. Vertices are visited in input
// order and kept vertices get their compact index when they are kept, so no
// compaction pass is needed.
//
// A kept vertex at exactly the visited position is the only kept vertex
// within reach: another kept one within reach of this spot would have
// welded onto it, or it onto that one, whichever came first (being within
// reach, in a scanned cell and closer than tol, is symmetric). So such a
// vertex is the representative whatever the scan order, and only the first
// visit of each position needs the scan.
template <class Idx, class Rep>
std::vector<Point3> plain_weld(std::span<const Point3> vertices, double tolerance, Rep* rep) {
  const std::size_t n = vertices.size();
  const double limit = tolerance * tolerance;
  const double cell = 2.0 * tolerance;
  const double inv = cell > 0.0 ? 1.0 / cell : 1.0;
  const double r = std::fabs(tolerance);
  using Grid = KeptCells<Idx>;
  constexpr Idx kNone = Grid::kNone;

  std::vector<Point3> kept;
  kept.reserve(n);  // address space only until used
  Grid grid(n, inv, kept);

  // Lookahead: the cell of vertex i + 2 * kAhead is computed and its slot
  // fetched, the first vertex of the cell of i + kAhead is fetched, so that
  // the cache misses of many vertices overlap instead of queueing up.
  constexpr std::size_t kAhead = 16;
  constexpr std::size_t kRing = 4 * kAhead;
  struct Ahead {
    Key3 key;
    u64 hash;
  };
  std::array<Ahead, kRing> ahead;
  auto stage = [&](std::size_t j) {
    Ahead& a = ahead[j % kRing];
    a.key = cell_of(vertices[j], inv);
    a.hash = hash_key(a.key);
    grid.prefetch_slot(a.hash);
  };
  for (std::size_t j = 0; j < std::min(n, 2 * kAhead); ++j) stage(j);
  for (std::size_t j = 0; j < std::min(n, kAhead); ++j) grid.prefetch_head(ahead[j % kRing].hash);

  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) stage(i + 2 * kAhead);
    if (i + kAhead < n) grid.prefetch_head(ahead[(i + kAhead) % kRing].hash);
    const Point3& p = vertices[i];
    // A vertex with a NaN or infinite coordinate is at a NaN or infinite
    // distance from every vertex: it never welds and never takes a weld, so
    // it stays out of the grid.
    if (!finite3(p)) {
      rep[i] = static_cast<Rep>(kept.size());
      kept.push_back(p);
      grid.add_outside();
      continue;
    }
    const Ahead& a = ahead[i % kRing];
    auto [own, found] = grid.find_at(a.key, a.hash, p);
    if (found == kNone) {
      const AxisCells ax = axis_cells(p[0], a.key.x, inv, r);
      const AxisCells ay = axis_cells(p[1], a.key.y, inv, r);
      const AxisCells az = axis_cells(p[2], a.key.z, inv, r);
      if (ax.hi - ax.lo < 2 && ay.hi - ay.lo < 2 && az.hi - az.lo < 2) {
        // The usual case: at most two cells per axis. The eight cells
        // (lo | hi, lo | hi, lo | hi) in scan order (a cell met twice where
        // an axis has one: the second visit finds what the first found,
        // nothing) are tested against the filter all at once, and only the
        // few that may hold vertices are looked up: no branch on the bounds,
        // which vary from vertex to vertex.
        Key3 keys[8];
        u64 hashes[8];
        unsigned may = 0;
        for (unsigned b = 0; b < 8; ++b) {
          const int dx = (b >> 2 & 1) ? ax.hi : ax.lo;
          const int dy = (b >> 1 & 1) ? ay.hi : ay.lo;
          const int dz = (b & 1) ? az.hi : az.lo;
          keys[b] = Key3{ax.k + static_cast<u64>(static_cast<std::int64_t>(dx)),
                         ay.k + static_cast<u64>(static_cast<std::int64_t>(dy)),
                         az.k + static_cast<u64>(static_cast<std::int64_t>(dz))};
          hashes[b] = hash_key(keys[b]);
          may |= static_cast<unsigned>(grid.may_hold(hashes[b])) << b;
        }
        for (; may != 0 && found == kNone; may &= may - 1) {
          const unsigned b = static_cast<unsigned>(std::countr_zero(may));
          for (Idx j = grid.find_listed(keys[b], hashes[b]); j != kNone; j = grid.next(j)) {
            if (dist2(p, kept[j]) < limit) {
              found = j;
              break;
            }
          }
        }
      } else {
        for (int dx = ax.lo; dx <= ax.hi && found == kNone; ++dx) {
          for (int dy = ay.lo; dy <= ay.hi && found == kNone; ++dy) {
            for (int dz = az.lo; dz <= az.hi && found == kNone; ++dz) {
              const Key3 k{ax.k + static_cast<u64>(static_cast<std::int64_t>(dx)),
                           ay.k + static_cast<u64>(static_cast<std::int64_t>(dy)),
                           az.k + static_cast<u64>(static_cast<std::int64_t>(dz))};
              for (Idx j = grid.find(k, hash_key(k)); j != kNone; j = grid.next(j)) {
                if (dist2(p, kept[j]) < limit) {
                  found = j;
                  break;
                }
              }
            }
          }
        }
      }
    }
    if (found != kNone) {
      rep[i] = static_cast<Rep>(found);
    } else {
      const Idx v = static_cast<Idx>(kept.size());
      rep[i] = static_cast<Rep>(v);
      kept.push_back(p);
      grid.add(a.hash, own, v);
    }
  }
  return kept;
}

// The grid weld of merge_vertices_between_faces: a candidate is considered
// only when its face tag differs from the visited vertex's tag.
template <class Idx>
WeldResult tagged_weld(std::span<const Point3> vertices, double tolerance, const std::vector<std::size_t>& tags) {
  const std::size_t n = vertices.size();
  const double limit = tolerance * tolerance;
  // Nothing is closer than a limit that is not > 0 (zero, underflowed or NaN
  // tolerance): every vertex stays, and scanning would only cost time.
  if (!(limit > 0.0)) return identity_weld(vertices);
  const double cell = 2.0 * tolerance;
  const double inv = cell > 0.0 ? 1.0 / cell : 1.0;
  const double r = std::fabs(tolerance);
  using Grid = CellGrid<Idx, true>;
  constexpr Idx kNone = Grid::kNone;

  Grid grid(n);
  std::vector<std::size_t> rep(n);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    rep[i] = i;
    const Point3& p = vertices[i];
    // A vertex with a NaN or infinite coordinate is at a NaN or infinite
    // distance from every vertex: it never welds and never takes a weld, so
    // it stays out of the grid.
    if (!finite3(p)) {
      ++kept;
      continue;
    }
    const std::size_t tag = tags[i];
    const AxisCells ax = axis_cells(p[0], inv, r);
    const AxisCells ay = axis_cells(p[1], inv, r);
    const AxisCells az = axis_cells(p[2], inv, r);
    const Key3 own_key{ax.k, ay.k, az.k};
    const Idx own = grid.find(own_key);
    Idx found = kNone;
    for (int dx = ax.lo; dx <= ax.hi && found == kNone; ++dx) {
      for (int dy = ay.lo; dy <= ay.hi && found == kNone; ++dy) {
        for (int dz = az.lo; dz <= az.hi && found == kNone; ++dz) {
          const Idx c = dx == 0 && dy == 0 && dz == 0
                            ? own
                            : grid.find(Key3{ax.k + static_cast<u64>(static_cast<std::int64_t>(dx)),
                                             ay.k + static_cast<u64>(static_cast<std::int64_t>(dy)),
                                             az.k + static_cast<u64>(static_cast<std::int64_t>(dz))});
          if (c == kNone) continue;
          for (Idx run = grid.first_run(c); run != kNone && found == kNone; run = grid.next_run(run)) {
            if (grid.run_tag(run) == tag) continue;
            for (Idx j = grid.run_head(run); j != kNone; j = grid.next(j)) {
              if (dist2(p, vertices[j]) < limit) {
                found = j;
                break;
              }
            }
          }
        }
      }
    }
    if (found != kNone) {
      rep[i] = found;
    } else {
      grid.append(own_key, own, static_cast<Idx>(i), p, tag);
      ++kept;
    }
  }
  return compact(vertices, std::move(rep), kept);
}

// The weld for a negative tolerance below 0.5 in magnitude. The cells that
// fix the scan order are then of size 1, much wider than the weld distance,
// and a cell can fill with any number of kept vertices that all have to be
// walked: a dense cloud would cost the square of its size. So the candidates
// are found on a second grid of cells of size 2|tol| instead, and the winner
// is the one the scan of the unit cells would meet first: the smallest unit
// cell offset (x, then y, then z), then the earliest kept. Only valid while
// every coordinate times the fine inverse cell size stays below 2^50, so
// that rounding cannot push a vertex within |tol| two fine cells away.
template <class Idx, bool kTagged>
WeldResult fine_weld(std::span<const Point3> vertices, double tolerance, const std::vector<std::size_t>* tags) {
  const std::size_t n = vertices.size();
  const double limit = tolerance * tolerance;
  const double r = std::fabs(tolerance);
  const double inv = 1.0 / (2.0 * r);
  using Grid = CellGrid<Idx, kTagged>;
  constexpr Idx kNone = Grid::kNone;
  auto unit_key = [](const Point3& q) {
    bool w = false;
    return Key3{cell_coord(q[0], 1.0, w), cell_coord(q[1], 1.0, w), cell_coord(q[2], 1.0, w)};
  };
  // Position of a unit-cell offset in the scan order, or -1 when the cell is
  // not among the 27 scanned.
  auto offset_rank = [](const Key3& from, const Key3& to) {
    int rank = 0;
    for (u64 d : {to.x - from.x, to.y - from.y, to.z - from.z}) {
      const int off = d == 0 ? 1 : d == 1 ? 2 : d == ~u64{0} ? 0 : -1;
      if (off < 0) return -1;
      rank = rank * 3 + off;
    }
    return rank;
  };

  Grid grid(n);
  std::vector<std::size_t> rep(n);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    rep[i] = i;
    const Point3& p = vertices[i];
    if (!finite3(p)) {
      ++kept;
      continue;
    }
    const std::size_t tag = kTagged ? (*tags)[i] : 0;
    const AxisCells ax = axis_cells(p[0], inv, r);
    const AxisCells ay = axis_cells(p[1], inv, r);
    const AxisCells az = axis_cells(p[2], inv, r);
    const Key3 own_key{ax.k, ay.k, az.k};
    const Key3 unit = unit_key(p);
    Idx own = kNone;
    Idx best = kNone;
    int best_rank = 27;
    auto consider = [&](Idx j) {
      if (!(dist2(p, vertices[j]) < limit)) return;
      const int rank = offset_rank(unit, unit_key(vertices[j]));
      if (rank < 0) return;
      if (rank < best_rank || (rank == best_rank && j < best)) {
        best_rank = rank;
        best = j;
      }
    };
    for (int dx = ax.lo; dx <= ax.hi; ++dx) {
      for (int dy = ay.lo; dy <= ay.hi; ++dy) {
        for (int dz = az.lo; dz <= az.hi; ++dz) {
          const Idx c = grid.find(Key3{ax.k + static_cast<u64>(static_cast<std::int64_t>(dx)),
                                       ay.k + static_cast<u64>(static_cast<std::int64_t>(dy)),
                                       az.k + static_cast<u64>(static_cast<std::int64_t>(dz))});
          if (c == kNone) continue;
          if (dx == 0 && dy == 0 && dz == 0) own = c;
          if constexpr (kTagged) {
            for (Idx run = grid.first_run(c); run != kNone; run = grid.next_run(run)) {
              if (grid.run_tag(run) == tag) continue;
              for (Idx j = grid.run_head(run); j != kNone; j = grid.next(j)) consider(j);
            }
          } else {
            for (Idx j = grid.head(c); j != kNone; j = grid.next(j)) consider(j);
          }
        }
      }
    }
    if (best != kNone) {
      rep[i] = best;
    } else {
      grid.append(own_key, own, static_cast<Idx>(i), p, tag);
      ++kept;
    }
  }
  return compact(vertices, std::move(rep), kept);
}

// True when a negative tolerance should weld on the fine grid (see fine_weld).
bool use_fine_grid(std::span<const Point3> vertices, double tolerance) {
  const double r = std::fabs(tolerance);
  if (!(tolerance < 0.0 && r < 0.5 && tolerance * tolerance > 0.0)) return false;
  const double inv = 1.0 / (2.0 * r);
  double m = 0.0;
  for (const Point3& p : vertices)
    if (finite3(p)) m = std::max({m, std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
  return (m + r) * inv <= 0x1p50;
}

// The weld of merge_vertices_between_faces.
WeldResult weld_tagged(std::span<const Point3> vertices, double tolerance, const std::vector<std::size_t>& tags) {
  const bool small = vertices.size() < std::numeric_limits<std::uint32_t>::max();
  if (use_fine_grid(vertices, tolerance))
    return small ? fine_weld<std::uint32_t, true>(vertices, tolerance, &tags)
                 : fine_weld<std::size_t, true>(vertices, tolerance, &tags);
  return small ? tagged_weld<std::uint32_t>(vertices, tolerance, tags)
               : tagged_weld<std::size_t>(vertices, tolerance, tags);
}

// The weld without face tags of a non-empty vertex list: writes the compact
// index of each vertex's representative to rep[0 .. n) and returns the kept
// vertices.
template <class Rep>
std::vector<Point3> weld_into(std::span<const Point3> vertices, double tolerance, Rep* rep) {
  const std::size_t n = vertices.size();
  // Nothing is closer than a limit that is not > 0 (zero, underflowed or NaN
  // tolerance): every vertex stays, and scanning would only cost time.
  if (!(tolerance * tolerance > 0.0)) {
    for (std::size_t i = 0; i < n; ++i) rep[i] = static_cast<Rep>(i);
    return {vertices.begin(), vertices.end()};
  }
  const bool small = n < std::numeric_limits<std::uint32_t>::max();
  if (use_fine_grid(vertices, tolerance)) {
    WeldResult w = small ? fine_weld<std::uint32_t, false>(vertices, tolerance, nullptr)
                         : fine_weld<std::size_t, false>(vertices, tolerance, nullptr);
    for (std::size_t i = 0; i < n; ++i) rep[i] = static_cast<Rep>(w.remap[i]);
    return std::move(w.vertices);
  }
  return n < (std::size_t{1} << 31) ? plain_weld<std::uint32_t>(vertices, tolerance, rep)
                                    : plain_weld<std::size_t>(vertices, tolerance, rep);
}

// Flat set of sorted index triples (the first entry of an empty slot is the
// largest index, which no non-degenerate sorted triple can start with).
class TripleSet {
 public:
  explicit TripleSet(std::size_t n) : table_(n) {}
  // True when the triple was not there yet.
  bool insert(const Tri& t) {
    return table_.insert(hash(t), [&t](const Tri& s) { return s == t; }, [&t] { return t; }).second;
  }

 private:
  static u64 hash(const Tri& t) {
    return mix(t[0] * 0x9e3779b97f4a7c15ull ^ t[1] * 0xc2b2ae3d27d4eb4full ^ t[2] * 0x165667b19e3779f9ull);
  }
  struct Traits {
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    static Tri empty() { return Tri{kEmpty, 0, 0}; }
    static bool is_empty(const Tri& t) { return t[0] == kEmpty; }
    static u64 hash(const Tri& t) { return TripleSet::hash(t); }
  };
  OpenTable<Tri, Traits> table_;
};

inline Tri sorted3(std::size_t a, std::size_t b, std::size_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return {a, b, c};
}

// remap_tris over a remap of any unsigned entry type.
template <class R>
std::vector<Tri> remap_with(std::span<const Tri> triangles, std::span<const R> remap, bool dedup, bool flip) {
  std::vector<Tri> out;
  out.reserve(triangles.size());
  const std::size_t m = remap.size();
  const R* to = remap.data();
  std::optional<TripleSet> seen;
  if (dedup) seen.emplace(triangles.size());
  for (const Tri& tri : triangles) {
    // Each index is read exactly once, so that the bound test holds for the
    // value used even when the triangles lie in an array of the caller's
    // that some other thread writes meanwhile.
    const Tri t{__atomic_load_n(&tri[0], __ATOMIC_RELAXED), __atomic_load_n(&tri[1], __ATOMIC_RELAXED),
                __atomic_load_n(&tri[2], __ATOMIC_RELAXED)};
    // One test for the usual case; a bad index is then reported corner by
    // corner, the first one in order.
    if (std::max({t[0], t[1], t[2]}) >= m) [[unlikely]] {
      for (std::size_t c : t) checked_index(c, m, "triangle index");
    }
    const std::size_t ra = to[t[0]], rb = to[t[1]], rc = to[t[2]];
    if (ra == rb || rb == rc || ra == rc) continue;
    if (dedup && !seen->insert(sorted3(ra, rb, rc))) continue;
    out.push_back(flip ? Tri{ra, rc, rb} : Tri{ra, rb, rc});
  }
  return out;
}

}  // namespace

double default_weld_tolerance(std::span<const Point3> vertices) {
  if (vertices.empty()) return 1e-10;
  // Only a strictly smaller (larger) value is taken, so NaN never is. Two
  // vertices a step, on independent lanes merged at the end (which lane a
  // zero's sign comes from cannot change a difference squared below).
  double mn[6] = {kDblMax, kDblMax, kDblMax, kDblMax, kDblMax, kDblMax};
  double mx[6] = {-kDblMax, -kDblMax, -kDblMax, -kDblMax, -kDblMax, -kDblMax};
  const std::size_t n = vertices.size();
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Point3& p = vertices[i];
    const Point3& q = vertices[i + 1];
    for (int a = 0; a < 3; ++a) {
      mn[a] = p[a] < mn[a] ? p[a] : mn[a];
      mx[a] = p[a] > mx[a] ? p[a] : mx[a];
      mn[a + 3] = q[a] < mn[a + 3] ? q[a] : mn[a + 3];
      mx[a + 3] = q[a] > mx[a + 3] ? q[a] : mx[a + 3];
    }
  }
  for (int a = 0; a < 3; ++a) {
    if (i < n) {
      mn[a + 3] = vertices[i][a] < mn[a + 3] ? vertices[i][a] : mn[a + 3];
      mx[a + 3] = vertices[i][a] > mx[a + 3] ? vertices[i][a] : mx[a + 3];
    }
    mn[a] = mn[a + 3] < mn[a] ? mn[a + 3] : mn[a];
    mx[a] = mx[a + 3] > mx[a] ? mx[a + 3] : mx[a];
  }
  const double dx = mx[0] - mn[0], dy = mx[1] - mn[1], dz = mx[2] - mn[2];
  const double t = 1e-8 * std::sqrt((dx * dx + dy * dy) + dz * dz);
  if (std::isnan(t)) return 1e-10;
  return t > 1e-10 ? t : 1e-10;
}

WeldResult merge_vertices_with_remap(std::span<const Point3> vertices, std::optional<double> tol) {
  if (vertices.empty()) return {};
  const double tolerance = tol ? *tol : default_weld_tolerance(vertices);
  WeldResult out;
  out.remap.resize(vertices.size());
  out.vertices = weld_into(vertices, tolerance, out.remap.data());
  return out;
}

std::pair<std::vector<Point3>, std::vector<Tri>> merge_vertices(std::span<const Point3> vertices,
                                                                std::span<const Tri> triangles,
                                                                std::optional<double> tol) {
  const std::size_t n = vertices.size();
  if (n == 0 || n >= std::numeric_limits<std::uint32_t>::max()) {
    WeldResult w = merge_vertices_with_remap(vertices, tol);
    std::vector<Tri> tris = remap_tris(triangles, w.remap, false, false);
    return {std::move(w.vertices), std::move(tris)};
  }
  // The remap only lives until the triangles are rewritten: half-width
  // entries halve its memory traffic.
  const double tolerance = tol ? *tol : default_weld_tolerance(vertices);
  std::unique_ptr<std::uint32_t[]> remap(new std::uint32_t[n]);
  std::vector<Point3> welded = weld_into(vertices, tolerance, remap.get());
  std::vector<Tri> tris = remap_with(triangles, std::span<const std::uint32_t>(remap.get(), n), false, false);
  return {std::move(welded), std::move(tris)};
}

WeldResult merge_vertices_between_faces(std::span<const Point3> vertices,
                                        std::span<const std::pair<std::size_t, std::size_t>> face_ranges,
                                        std::optional<double> tol) {
  const std::size_t n = vertices.size();
  if (n == 0) return {};
  const double tolerance = tol ? *tol : default_weld_tolerance(vertices);
  const double limit = tolerance * tolerance;
  if (!(limit > 0.0) || face_ranges.empty()) return identity_weld(vertices);

  // Face tags: a vertex carries the last range that covers it. Painting the
  // ranges from the last to the first and skipping painted runs through a
  // next-unpainted pointer (path halving) keeps this near O(n + ranges) even
  // when many ranges overlap.
  constexpr std::size_t kNoFace = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> tag(n, kNoFace);
  std::vector<std::size_t> next_free(n + 1);
  std::iota(next_free.begin(), next_free.end(), std::size_t{0});
  auto find = [&](std::size_t i) {
    while (next_free[i] != i) {
      next_free[i] = next_free[next_free[i]];
      i = next_free[i];
    }
    return i;
  };
  for (std::size_t f = face_ranges.size(); f-- > 0;) {
    const std::size_t start = face_ranges[f].first;
    const std::size_t end = std::min(face_ranges[f].second, n);
    if (start >= end) continue;
    for (std::size_t i = find(start); i < end; i = find(i)) {
      tag[i] = f;
      next_free[i] = i + 1;
    }
  }
  return weld_tagged(vertices, tolerance, tag);
}

WeldResult merge_boundary_only_3d(std::span<const Point3> vertices, std::size_t n_boundary) {
  const std::size_t n = vertices.size();
  if (n == 0) return {};
  if (n_boundary < 2) return identity_weld(vertices);
  const std::size_t b = std::min(n, n_boundary);

  double mn[3] = {kDblMax, kDblMax, kDblMax};
  double mx[3] = {-kDblMax, -kDblMax, -kDblMax};
  for (std::size_t i = 0; i < b; ++i) {
    for (int a = 0; a < 3; ++a) {
      if (vertices[i][a] < mn[a]) mn[a] = vertices[i][a];
      if (vertices[i][a] > mx[a]) mx[a] = vertices[i][a];
    }
  }
  double extent = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double d = mx[a] - mn[a];
    if (d > extent) extent = d;  // a NaN difference is passed over
  }
  const double r = 1e-6 * extent;
  const double limit = r * r;
  if (!(limit > 0.0)) return identity_weld(vertices);

  // Each boundary vertex maps onto the earliest kept vertex closer than r.
  // Kept vertices sit on a grid of cells of size 2h, keyed from the minimum
  // corner (so every key is small and exact); every kept vertex within r of
  // a query lies in its own or a neighbouring cell, so the earliest one
  // among those cells is the earliest overall. With an infinite limit any
  // pair whose squared distance does not overflow qualifies, which needs
  // every axis difference below sqrt(max double) < 1.35e154.
  const double h = std::isfinite(limit) ? r : 1.35e154;
  const double inv = 1.0 / (2.0 * h);
  auto key_of = [&](const Point3& p) {
    return Key3{nan::sat_u64((p[0] - mn[0]) * inv), nan::sat_u64((p[1] - mn[1]) * inv),
                nan::sat_u64((p[2] - mn[2]) * inv)};
  };

  using Idx = std::size_t;
  using Grid = CellGrid<Idx, false>;
  Grid grid(b);
  std::vector<std::size_t> compact_of(b, 0);  // compact index of each kept boundary vertex
  WeldResult out;
  out.remap.resize(n);
  out.vertices.reserve(n);
  for (std::size_t i = 0; i < b; ++i) {
    const Point3& p = vertices[i];
    if (!finite3(p)) {  // never within any finite limit of anything
      out.remap[i] = out.vertices.size();
      out.vertices.push_back(p);
      continue;
    }
    const Key3 k = key_of(p);
    Idx own = Grid::kNone;
    std::size_t best = std::numeric_limits<std::size_t>::max();
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dz = -1; dz <= 1; ++dz) {
          const Key3 key{k.x + static_cast<u64>(static_cast<std::int64_t>(dx)),
                         k.y + static_cast<u64>(static_cast<std::int64_t>(dy)),
                         k.z + static_cast<u64>(static_cast<std::int64_t>(dz))};
          const Idx c = grid.find(key);
          if (c == Grid::kNone) continue;
          if (dx == 0 && dy == 0 && dz == 0) own = c;
          // Lists are in kept order: the first qualifying one is the cell's earliest.
          for (Idx j = grid.head(c); j != Grid::kNone; j = grid.next(j)) {
            if (compact_of[j] >= best) break;
            if (dist2(p, vertices[j]) < limit) {
              best = compact_of[j];
              break;
            }
          }
        }
      }
    }
    if (best != std::numeric_limits<std::size_t>::max()) {
      out.remap[i] = best;
    } else {
      compact_of[i] = out.vertices.size();
      out.remap[i] = out.vertices.size();
      out.vertices.push_back(p);
      grid.append(k, own, i, p, 0);
    }
  }
  for (std::size_t i = b; i < n; ++i) {
    out.remap[i] = out.vertices.size();
    out.vertices.push_back(vertices[i]);
  }
  return out;
}

std::vector<Tri> remap_tris(std::span<const Tri> triangles, std::span<const std::size_t> remap, bool dedup,
                            bool flip) {
  return remap_with(triangles, remap, dedup, flip);
}

std::vector<std::vector<Tri>> remap_tris_many(std::span<const std::vector<Tri>> buckets,
                                              std::span<const std::size_t> remap, bool dedup, bool flip) {
  std::vector<std::vector<Tri>> out;
  out.reserve(buckets.size());
  for (const auto& bucket : buckets) out.push_back(remap_tris(bucket, remap, dedup, flip));
  return out;
}

}  // namespace tarnwick::utils
