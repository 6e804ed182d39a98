#include "orvane_engine/src/image/pack_build.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "base/src/edge_id.hpp"
#include "orvane_engine/src/image/fat_writer.hpp"
#include "orvane_engine/src/image/container_pass.hpp"
#include "orvane_engine/src/image/hub_runs.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::image {

namespace {

constexpr uint64_t kRecord = 40;

uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
bool is_edge(const uint8_t* c) { return (c[0] & 0xF1) == 0x20; }
bool is_tomb(const uint8_t* c) { return (c[0] & 0xF1) == 0x01; }


void pack_header(uint8_t* h, uint8_t flags, uint64_t nodes, uint64_t x, uint64_t edges, uint64_t stride,
                 uint64_t residue) {
  std::memset(h, 0, 64);
  h[0] = flags;
  h[2] = 1;
  h[6] = 1;
  wr64(h + 8, kFatMagicWord);
  wr64(h + 16, nodes);
  wr64(h + 24, x);
  wr64(h + 32, edges);
  wr64(h + 40, stride);
  wr64(h + 48, residue);
  wr64(h + 56, 64);
}

struct Residue {
  uint64_t n;
  bool set = false;
  uint64_t value = 0;
  IoStatus check(uint64_t src) {
    const uint64_t r = src % n;
    if (!set) {
      set = true;
      value = r;
      return {};
    }
    if (r == value) return {};
    return IoError::msg("coloc source log mixes shard residues: src=" + std::to_string(src) + " src%" +
                            std::to_string(n) + "=" + std::to_string(r) + " != established shard_index=" +
                            std::to_string(value) + " (a shard log must hold ONE residue class)",
                        IoError::Kind::kInvalidData);
  }
};

struct Entry {
  uint64_t rank, dst, rel;
  uint32_t pos;
  std::array<uint8_t, 16> payload;
};

// Orders a partition's entries by (rank, dst, rel, pos). Positions are
// unique, so the order is total and any sort gives the same one: when the
// ranks are few beside the entries, a counting pass by rank (stable, so each
// rank keeps its positions ascending) leaves only each node's own edges to
// sort, which is most of the work a whole comparison sort would do again.
void sort_entries(std::vector<Entry>& es, uint64_t lo, uint64_t hi) {
  auto by_dst = [](const Entry& a, const Entry& b) {
    if (a.dst != b.dst) return a.dst < b.dst;
    if (a.rel != b.rel) return a.rel < b.rel;
    return a.pos < b.pos;
  };
  const uint64_t ranks = hi - lo + 1;
  if (hi < lo || ranks == 0 || ranks > 4 * es.size() + 1024) {
    std::sort(es.begin(), es.end(), [&](const Entry& a, const Entry& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      return by_dst(a, b);
    });
    return;
  }
  std::vector<uint32_t> start(ranks + 1, 0);
  for (const Entry& e : es) ++start[e.rank - lo + 1];
  for (uint64_t r = 1; r <= ranks; ++r) start[r] += start[r - 1];
  std::vector<Entry> out(es.size());
  std::vector<uint32_t> cursor(start.begin(), start.end() - 1);
  for (const Entry& e : es) out[cursor[e.rank - lo]++] = e;
  for (uint64_t r = 0; r < ranks; ++r) {
    if (start[r + 1] - start[r] > 1) std::sort(out.begin() + start[r], out.begin() + start[r + 1], by_dst);
  }
  es = std::move(out);
}

// The spill of a build whose records fit a quarter of the merge budget,
// held in memory: the same 256 partitions over the same key range as the
// partition files, each partition's records in log order, so that the merge
// sees what it would read back from the files. A partition answers an empty
// path: it has no file to remove.
class MemoryPartitions {
 public:
  static constexpr uint32_t kParts = PartitionSpillSet::kParts;
  MemoryPartitions(uint64_t lo, uint64_t hi, uint64_t expected_records)
      : lo_(lo), span_(hi > lo ? hi - lo : 1), bytes_(kParts) {
    min_.fill(~uint64_t{0});
    const uint64_t share = expected_records / kParts * kRecord;
    for (auto& b : bytes_) b.reserve(share);
  }
  // As PartitionSpillSet::partition_of.
  uint32_t partition_of(uint64_t key) const noexcept {
    const uint64_t d = key - lo_;
    if (d < (uint64_t{1} << 56)) {
      const uint64_t q = d * kParts / span_;
      return q > kParts - 1 ? kParts - 1 : static_cast<uint32_t>(q);
    }
    unsigned __int128 q = static_cast<unsigned __int128>(d) * kParts / span_;
    return q > kParts - 1 ? kParts - 1 : static_cast<uint32_t>(q);
  }
  void append(uint64_t key, const uint8_t* record) {
    const uint32_t p = partition_of(key);
    bytes_[p].insert(bytes_[p].end(), record, record + kRecord);
    min_[p] = std::min(min_[p], key);
    max_[p] = std::max(max_[p], key);
    ++count_[p];
  }
  // The non-empty partitions in order.
  std::vector<SpillFile> sealed() const {
    std::vector<SpillFile> out;
    for (uint32_t n = 0; n < kParts; ++n) {
      if (count_[n] > 0) out.push_back(SpillFile{std::string(), min_[n], max_[n], count_[n]});
    }
    return out;
  }
  // The records of the k-th non-empty partition.
  std::span<const uint8_t> records(size_t k) const { return bytes_[index_of(k)]; }
  // Frees the k-th non-empty partition's records once merged.
  void release(size_t k) { std::vector<uint8_t>().swap(bytes_[index_of(k)]); }

 private:
  size_t index_of(size_t k) const {
    for (uint32_t n = 0; n < kParts; ++n) {
      if (count_[n] > 0 && k-- == 0) return n;
    }
    return kParts - 1;
  }
  uint64_t lo_, span_;
  std::vector<std::vector<uint8_t>> bytes_;
  std::array<uint64_t, kParts> min_{}, max_{}, count_{};
};

class Packer {
 public:
  Packer(int fd, uint64_t stride, uint64_t residue, bool edge8b, uint64_t budget, std::string co)
      : out_(fd, 0), stride_(stride), residue_(residue), edge8b_(edge8b), budget_(budget), co_(std::move(co)) {}

  IoStatus begin() {
    uint8_t h[64];
    pack_header(h, 0x60, 0, 0, 0, 0, 0);
    return out_.put(0, h, 64);
  }

  IoStatus slot(const uint8_t* c) {
    auto st = out_.put(next_slot_ * 64, c, 64);
    if (st.ok()) ++next_slot_;
    return st;
  }

  // The node container of `rank` with its degree; its edges follow.
  IoStatus open_node(uint64_t rank, uint64_t degree) {
    node_id_ = residue_ + rank * stride_;
    node_at_ = next_slot_;
    uint8_t c[64] = {};
    c[0] = 0x10;
    c[2] = 1;
    c[6] = 1;
    wr64(c + 8, node_id_);
    wr64(c + 24, degree);
    std::memset(block_, 0, 64);
    fill_ = 0;
    return slot(c);
  }

  IoStatus edge(uint64_t dst, uint64_t rel, const uint8_t* payload) {
    if (edge8b_) {
      wr64(block_ + 8 * fill_, dst);
      if (++fill_ < 8) return {};
      fill_ = 0;
      auto st = slot(block_);
      std::memset(block_, 0, 64);
      return st;
    }
    uint8_t ec[64] = {};
    ec[0] = 0x20;
    ec[2] = 1;
    ec[6] = 1;
    wr64(ec + 8, base::edge_id(node_id_, dst, rel));
    wr64(ec + 16, node_id_);
    wr64(ec + 24, dst);
    wr64(ec + 32, rel);
    std::memcpy(ec + 40, payload, 16);
    return slot(ec);
  }

  IoStatus close_node(uint64_t rank, uint64_t degree) {
    if (fill_ > 0) {
      auto st = slot(block_);
      if (!st.ok()) return st;
      fill_ = 0;
    }
    places.emplace_back(rank, node_at_);
    ++fig.nodes;
    fig.edges += degree;
    return {};
  }

  // One node and the kept entries `keep` of `es`, in that order.
  IoStatus node(uint64_t rank, const std::vector<Entry>& es, const std::vector<uint32_t>& keep) {
    fig.duplicates += es.size() - keep.size();
    auto st = open_node(rank, keep.size());
    for (size_t i = 0; st.ok() && i < keep.size(); ++i) {
      const Entry& e = es[keep[i]];
      st = edge(e.dst, e.rel, e.payload.data());
    }
    return st.ok() ? close_node(rank, keep.size()) : st;
  }

  // A node too large for the budget: judged run by run and streamed in log
  // order.
  IoStatus super_hub(const SpillFile& p) {
    const uint64_t rank = p.min_key;
    auto hub = hub_runs_build(p, co_, q_, budget_, "coloc build");
    if (!hub.ok()) return hub.error();
    fig.duplicates += hub.value().dropped;
    const uint64_t d = hub.value().total;
    auto merge = HubRunMerge::open(std::move(hub.value().runs), budget_);
    if (!merge.ok()) return merge.error();
    auto st = open_node(rank, d);
    if (!st.ok()) return st;
    uint64_t merged = 0;
    for (;;) {
      auto rec = merge.value().next();
      if (!rec.ok()) return rec.error();
      if (rec.value() == nullptr) break;
      ++merged;
      st = edge(rd64(rec.value()), rd64(rec.value() + 16), rec.value() + 24);
      if (!st.ok()) return st;
    }
    if (merged != d) {
      return IoError::msg("coloc build: super-hub rank " + std::to_string(rank) + " merged " +
                              std::to_string(merged) + " records, its runs hold " + std::to_string(d) +
                              " (a build defect, refused by name)",
                          IoError::Kind::kInvalidData);
    }
    merge.value().close();
    return close_node(rank, d);
  }

  template <class F>
  IoStatus for_records(const SpillFile& p, F f) {
    const auto mem = std::exchange(preloaded_, {});
    if (!mem.empty() && preloaded_path_ == p.path && mem.size() == p.count * kRecord) {
      for (uint64_t at = 0; at < mem.size(); at += kRecord) {
        auto st = f(mem.data() + at);
        if (!st.ok()) return st;
      }
      return {};
    }
    return each_spill_record(p.path, p.count * kRecord, kRecord, f);
  }

  IoStatus build(const SpillFile& p, uint64_t depth) {
    ++fig.merged;
    const bool single = p.min_key == p.max_key;
    const uint64_t per = single ? 40 : 52;
    const bool over = p.count > budget_ / per;
    if (!single && over) {
      const std::string base = derived_run_path(co_, "d" + std::to_string(depth) + "s" + std::to_string(++q_));
      auto subs = partition_respill(p.path, p.count * kRecord, p.min_key, p.max_key + 1, base);
      if (!subs.ok()) return subs.error();
      drop(p);
      for (const SpillFile& s : subs.value()) {
        auto st = build(s, depth + 1);
        if (!st.ok()) return st;
      }
      return {};
    }
    if (single && over) {
      auto st = super_hub(p);
      drop(p);
      return st;
    }
    if (p.count >= (1ull << 32)) {
      return IoError::msg("coloc build: a " + std::to_string(p.count) +
                              "-record partition exceeds the u32 spill position (refused, never emitted out of order)",
                          IoError::Kind::kInvalidInput);
    }
    std::vector<Entry> es;
    es.reserve(p.count);
    auto read = for_records(p, [&](const uint8_t* b) {
      Entry e{rd64(b), rd64(b + 8), rd64(b + 16), static_cast<uint32_t>(es.size()), {}};
      std::memcpy(e.payload.data(), b + 24, 16);
      es.push_back(e);
      return IoStatus{};
    });
    if (!read.ok()) return read;
    if (single) {
      // One node: its newest copies in log order, as its super-hub merge
      // would stream them.
      const auto keep = newest_copies(static_cast<uint32_t>(es.size()), [&](uint32_t i) {
        return std::pair<uint64_t, uint64_t>(es[i].dst, es[i].rel);
      });
      auto st = node(p.min_key, es, keep);
      if (!st.ok()) return st;
      drop(p);
      return {};
    }
    // Several nodes: each one's newest copies in ascending (dst, rel).
    sort_entries(es, p.min_key, p.max_key);
    std::vector<Entry> group;
    std::vector<uint32_t> keep;
    for (size_t i = 0; i < es.size();) {
      size_t j = i;
      group.clear();
      keep.clear();
      while (j < es.size() && es[j].rank == es[i].rank) group.push_back(es[j++]);
      for (uint32_t k = 0; k < group.size(); ++k) {
        if (k + 1 == group.size() || group[k + 1].dst != group[k].dst || group[k + 1].rel != group[k].rel) {
          keep.push_back(k);
        }
      }
      auto st = node(es[i].rank, group, keep);
      if (!st.ok()) return st;
      i = j;
    }
    drop(p);
    return {};
  }

  IoStatus finish(int fd, uint64_t ranks) {
    auto st = out_.finish();
    if (!st.ok()) return st;
    const uint64_t x = page_ceil(next_slot_ * 64);
    fig.index_at = x;
    fig.ranks = ranks;
    fig.pack_pages = x / kPage;
    const uint64_t bound = fig.nodes > (UINT64_MAX - 1024) / 4 ? UINT64_MAX : 4 * fig.nodes + 1024;
    fig.sparse = ranks > bound;
    fig.edge8b = edge8b_;
    std::vector<uint8_t> buf;
    const uint64_t kChunk = 1 << 20;
    uint64_t at = x;
    auto flush = [&]() -> IoStatus {
      if (buf.empty()) return {};
      auto s = pwrite_all(fd, buf.data(), buf.size(), at);
      at += buf.size();
      buf.clear();
      return s;
    };
    auto put = [&](uint64_t v) -> IoStatus {
      uint8_t b[8];
      wr64(b, v);
      buf.insert(buf.end(), b, b + 8);
      return buf.size() >= kChunk ? flush() : IoStatus{};
    };
    if (fig.sparse) {
      for (const auto& [rank, s] : places) {
        st = put(rank);
        if (st.ok()) st = put(s);
        if (!st.ok()) return st;
      }
    } else {
      uint64_t next = 0;
      for (const auto& [rank, s] : places) {
        for (; next < rank; ++next) {
          st = put(0);
          if (!st.ok()) return st;
        }
        st = put(s);
        if (!st.ok()) return st;
        next = rank + 1;
      }
      for (; next < ranks; ++next) {
        st = put(0);
        if (!st.ok()) return st;
      }
    }
    st = flush();
    if (!st.ok()) return st;
    AlignedBuf page(kPage);
    st = pread_exact(fd, page.data(), kPage, 0);
    if (!st.ok()) return st;
    const uint8_t flags = 0x61 | (edge8b_ ? 0x02 : 0) | (fig.sparse ? 0x08 : 0);
    pack_header(page.data(), flags, fig.nodes, x, fig.edges, stride_, residue_);
    return pwrite_all(fd, page.data(), kPage, 0);
  }

  // The records of `p` read ahead whole, handed to its merge.
  void preload(const SpillFile& p, std::span<const uint8_t> records) {
    preloaded_path_ = p.path;
    preloaded_ = records;
  }
  // Whether `p` is merged in memory (else re-split or run-merged).
  bool merged_in_memory(const SpillFile& p) const {
    return p.count <= budget_ / (p.min_key == p.max_key ? 40 : 52);
  }

  // Spent partition files go while the next partition is merged.
  void drain_removes() { removes_.drain(); }
  // A spent partition: its file goes (a partition held in memory has none).
  void drop(const SpillFile& p) {
    if (!p.path.empty()) removes_.remove(p.path);
  }

  PackFigures fig;
  std::vector<std::pair<uint64_t, uint64_t>> places;

 private:
  PageRunWriter out_;
  uint64_t stride_, residue_;
  bool edge8b_;
  uint64_t budget_;
  std::string co_;
  RemoveQueue removes_;
  std::string preloaded_path_;
  std::span<const uint8_t> preloaded_;
  uint64_t next_slot_ = 1;
  uint64_t q_ = 0;
  // The node being written and its destination block.
  uint64_t node_id_ = 0, node_at_ = 0;
  uint8_t block_[64] = {};
  size_t fill_ = 0;
};

}  // namespace

bool pack_edge8b() { return runtime::edge8b(); }

void pack_note_saving(const PackFigures& f) {
  if (f.pack_pages >= f.input_edge_pages) return;
  using runtime::Snapshot;
  runtime::counter_add(runtime::snapshot[Snapshot::kCompactionPasses], 1);
  runtime::counter_add(runtime::snapshot[Snapshot::kRecordsRewritten], f.nodes + f.edges);
  runtime::counter_set(runtime::snapshot[Snapshot::kLastPagesBefore], f.input_edge_pages);
  runtime::counter_set(runtime::snapshot[Snapshot::kLastPagesAfter], f.pack_pages);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  runtime::counter_set(runtime::snapshot[Snapshot::kLastCompactionMs], ms < 0 ? 0 : static_cast<uint64_t>(ms));
  runtime::counter_add(runtime::janitor_extra[runtime::JanitorExtra::kPagesSaved], f.input_edge_pages - f.pack_pages);
}

std::mutex& pack_build_lock() {
  static std::mutex m;
  return m;
}

IoResult<PackFigures> pack_build(const std::string& log_path, const std::string& output, uint64_t stride,
                                 FatSourceLiveness& live, uint64_t window) {
  const uint64_t n = stride == 0 ? 1 : stride;
  remove_quiet(output);
  const std::string places = spill_run_path(output, "places");
  const std::string co = spill_run_path(output, "co");
  const std::string p0 = spill_run_path(output, "p0");
  ScratchGuard guard(output, {places, co, p0});
  const int raw = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return IoError::os(errno);
  UniqueFd out(raw);
  const uint64_t budget = window != 0 ? window : coloc_ram_budget();
  const bool edge8b = pack_edge8b();

  auto record_of = [&](const uint8_t* c, uint8_t* rec) {
    wr64(rec, rd64(c + 16) / n);
    wr64(rec + 8, rd64(c + 24));
    wr64(rec + 16, rd64(c + 32));
    std::memcpy(rec + 24, c + 40, 16);
  };
  // The first pass keeps every edge's record, in log order, when the log's
  // every container could be an edge whose record fits an eighth of the
  // budget: a log with no tombstone then holds only live edges, and its
  // records are partitioned from memory instead of by a second pass.
  uint64_t log_bytes = 0;
  {
    struct stat sb {};
    if (::stat(log_path.c_str(), &sb) == 0 && sb.st_size > 0) log_bytes = static_cast<uint64_t>(sb.st_size);
  }
  const uint64_t kept_cap = log_bytes / 64 * kRecord;
  LazyPages kept;
  if (log_bytes > 0 && kept_cap <= budget / 8) kept = LazyPages(page_ceil(kept_cap));
  uint64_t kept_fill = 0;

  Residue first{n};
  bool seen = false;
  uint64_t largest = 0, input_pages = 0, last_page = UINT64_MAX, edges_seen = 0;
  auto pass0 = each_container(log_path, 0, [&](uint64_t off, const uint8_t* c) -> IoStatus {
    if (is_edge(c)) {
      const uint64_t src = rd64(c + 16);
      auto st = first.check(src);
      if (!st.ok()) return st;
      if (kept.data() != nullptr && kept_fill + kRecord <= kept.size()) {
        record_of(c, kept.data() + kept_fill);
        kept_fill += kRecord;
      }
      largest = std::max(largest, src / n);
      seen = true;
      ++edges_seen;
      if (page_floor(off) != last_page) {
        ++input_pages;
        last_page = page_floor(off);
      }
    } else if (is_tomb(c)) {
      return live.note_tombstone(rd64(c + 8), static_cast<uint32_t>(rd64(c) >> 16), off);
    }
    return {};
  }, PassReadAhead::kRing);
  if (!pass0.ok()) return pass0.error();
  const uint64_t end = pass0.value().end;
  if (auto done = coloc_source_open(live, log_path, end); !done.ok()) return done.error();

  Residue spill{n};
  // The second log pass: each live edge's record, with its source's rank.
  auto each_live_edge = [&](auto&& sink) {
    return each_container(log_path, end, [&](uint64_t off, const uint8_t* c) -> IoStatus {
      if (off >= end || !is_edge(c) || !live.edge_live(c, off)) return {};
      const uint64_t src = rd64(c + 16);
      auto st = spill.check(src);
      if (!st.ok()) return st;
      uint8_t rec[kRecord];
      record_of(c, rec);
      return sink(src / n, static_cast<const uint8_t*>(rec));
    }, PassReadAhead::kRing);
  };
  std::vector<SpillFile> parts;
  // Spill records held in memory when every edge's record fits a quarter of
  // the merge budget: the partition files would only be written to be read
  // straight back.
  std::optional<MemoryPartitions> held;
  if (seen && !live.has_tombstones() && kept.data() != nullptr && kept_fill == edges_seen * kRecord) {
    // Every edge is live and its record was kept: partitioned from memory,
    // each kept stretch handed back to the kernel once it is partitioned.
    held.emplace(0, largest + 1, edges_seen);
    // Whole records and whole pages: 80 MiB.
    constexpr uint64_t kStretch = kRecord * kPage * 512;
    for (uint64_t at = 0; at < kept_fill; at += kStretch) {
      const uint64_t to = std::min(kept_fill, at + kStretch);
      for (uint64_t r = at; r < to; r += kRecord) held->append(rd64(kept.data() + r), kept.data() + r);
      (void)::madvise(kept.data() + at, page_floor(to - at), MADV_DONTNEED);
    }
    kept = LazyPages();
    spill = first;
    parts = held->sealed();
  } else if (seen && edges_seen <= budget / 4 / kRecord) {
    kept = LazyPages();
    held.emplace(0, largest + 1, edges_seen);
    auto scan = each_live_edge([&](uint64_t rank, const uint8_t* rec) -> IoStatus {
      held->append(rank, rec);
      return {};
    });
    if (!scan.ok()) return scan.error();
    parts = held->sealed();
  } else if (seen) {
    kept = LazyPages();
    auto set = PartitionSpillSet::open(p0, 0, largest + 1);
    if (!set.ok()) return set.error();
    auto scan = each_live_edge([&](uint64_t rank, const uint8_t* rec) -> IoStatus {
      return set.value().append(rank, std::span<const uint8_t>(rec, kRecord));
    });
    if (!scan.ok()) return scan.error();
    auto sealed = set.value().seal();
    if (!sealed.ok()) return sealed.error();
    parts = std::move(sealed).value();
  }
  Packer pk(out.get(), n, spill.set ? spill.value : 0, edge8b, budget, co);
  auto st = pk.begin();
  if (!st.ok()) return st.error();
  if (held) {
    for (size_t i = 0; i < parts.size(); ++i) {
      pk.preload(parts[i], held->records(i));
      st = pk.build(parts[i], 1);
      if (!st.ok()) return st.error();
      held->release(i);
    }
  } else {
    // The next partition's records are read while this one merges.
    std::array<SpillPrefetch, 2> ahead;
    auto read_ahead = [&](size_t i) {
      if (i < parts.size() && pk.merged_in_memory(parts[i])) ahead[i % 2].start(parts[i]);
    };
    read_ahead(0);
    for (size_t i = 0; i < parts.size(); ++i) {
      read_ahead(i + 1);
      pk.preload(parts[i], ahead[i % 2].take(parts[i]));
      st = pk.build(parts[i], 1);
      if (!st.ok()) return st.error();
    }
  }
  st = pk.finish(out.get(), seen ? largest + 1 : 0);
  if (!st.ok()) return st.error();
  pk.fig.input_edge_pages = input_pages;
  pk.drain_removes();
  guard.disarm();
  runtime::counter_add(runtime::edge_index_extra[runtime::EdgeIndexExtra::kDuplicatesDropped], pk.fig.duplicates);
  return pk.fig;
}

}  // namespace orvane_engine::image
