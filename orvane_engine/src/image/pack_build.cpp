#include "orvane_engine/src/image/pack_build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/src/edge_id.hpp"
#include "orvane_engine/src/image/fat_writer.hpp"
#include "orvane_engine/src/image/container_pass.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::colocate_stream {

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

  // One node and its kept edges, newest copy of each (dst, rel), in
  // ascending (dst, rel).
  IoStatus node(uint64_t rank, std::vector<Entry>& es) {
    std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) {
      if (a.dst != b.dst) return a.dst < b.dst;
      if (a.rel != b.rel) return a.rel < b.rel;
      return a.pos < b.pos;
    });
    std::vector<const Entry*> keep;
    for (size_t i = 0; i < es.size(); ++i) {
      if (i + 1 == es.size() || es[i + 1].dst != es[i].dst || es[i + 1].rel != es[i].rel) keep.push_back(&es[i]);
    }
    fig.duplicates += es.size() - keep.size();
    const uint64_t id = residue_ + rank * stride_;
    const uint64_t at = next_slot_;
    uint8_t c[64] = {};
    c[0] = 0x10;
    c[2] = 1;
    c[6] = 1;
    wr64(c + 8, id);
    wr64(c + 24, keep.size());
    auto st = slot(c);
    if (!st.ok()) return st;
    uint8_t block[64] = {};
    size_t fill = 0;
    for (const Entry* e : keep) {
      if (edge8b_) {
        wr64(block + 8 * fill, e->dst);
        if (++fill == 8) {
          st = slot(block);
          if (!st.ok()) return st;
          std::memset(block, 0, 64);
          fill = 0;
        }
        continue;
      }
      uint8_t ec[64] = {};
      ec[0] = 0x20;
      ec[2] = 1;
      ec[6] = 1;
      wr64(ec + 8, base::edge_id(id, e->dst, e->rel));
      wr64(ec + 16, id);
      wr64(ec + 24, e->dst);
      wr64(ec + 32, e->rel);
      std::memcpy(ec + 40, e->payload.data(), 16);
      st = slot(ec);
      if (!st.ok()) return st;
    }
    if (fill > 0) {
      st = slot(block);
      if (!st.ok()) return st;
    }
    places.emplace_back(rank, at);
    ++fig.nodes;
    fig.edges += keep.size();
    return {};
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
      remove_quiet(p.path);
      for (const SpillFile& s : subs.value()) {
        auto st = build(s, depth + 1);
        if (!st.ok()) return st;
      }
      return {};
    }
    if (single && over) {
      return IoError::msg("coloc build: rank " + std::to_string(p.min_key) + " holds " + std::to_string(p.count) +
                              " edge records, more than the RAM budget of " + std::to_string(budget_) +
                              " bytes merges in memory, and this build does not stream single-rank partitions",
                          IoError::Kind::kInvalidInput);
    }
    if (p.count >= (1ull << 32)) {
      return IoError::msg("coloc build: a " + std::to_string(p.count) +
                              "-record partition exceeds the u32 spill position (refused, never emitted out of order)",
                          IoError::Kind::kInvalidInput);
    }
    std::vector<Entry> es;
    es.reserve(p.count);
    auto read = each_spill_record(p.path, p.count * kRecord, kRecord, [&](const uint8_t* b) {
      Entry e{rd64(b), rd64(b + 8), rd64(b + 16), static_cast<uint32_t>(es.size()), {}};
      std::memcpy(e.payload.data(), b + 24, 16);
      es.push_back(e);
      return IoStatus{};
    });
    if (!read.ok()) return read;
    std::stable_sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
    std::vector<Entry> group;
    for (size_t i = 0; i < es.size();) {
      size_t j = i;
      group.clear();
      while (j < es.size() && es[j].rank == es[i].rank) group.push_back(es[j++]);
      auto st = node(es[i].rank, group);
      if (!st.ok()) return st;
      i = j;
    }
    remove_quiet(p.path);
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

  PackFigures fig;
  std::vector<std::pair<uint64_t, uint64_t>> places;

 private:
  PageRunWriter out_;
  uint64_t stride_, residue_;
  bool edge8b_;
  uint64_t budget_;
  std::string co_;
  uint64_t next_slot_ = 1;
  uint64_t q_ = 0;
};

}  // namespace

bool pack_edge8b() { return settings::edge8b(); }

std::mutex& pack_build_lock() {
  static std::mutex m;
  return m;
}

IoResult<PackFigures> pack_build(const std::string& log_path, const std::string& output, uint64_t stride,
                                 FatSourceLiveness& live) {
  const uint64_t n = stride == 0 ? 1 : stride;
  remove_quiet(output);
  const std::string places = spill_run_path(output, "places");
  const std::string co = spill_run_path(output, "co");
  const std::string p0 = spill_run_path(output, "p0");
  ScratchGuard guard(output, {places, co, p0});
  const int raw = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return IoError::os(errno);
  UniqueFd out(raw);
  const uint64_t budget = coloc_ram_budget();
  const bool edge8b = pack_edge8b();

  Residue first{n};
  bool seen = false;
  uint64_t largest = 0, input_pages = 0, last_page = UINT64_MAX;
  auto pass0 = each_container(log_path, 0, [&](uint64_t off, const uint8_t* c) -> IoStatus {
    if (is_edge(c)) {
      const uint64_t src = rd64(c + 16);
      auto st = first.check(src);
      if (!st.ok()) return st;
      largest = std::max(largest, src / n);
      seen = true;
      if (page_floor(off) != last_page) {
        ++input_pages;
        last_page = page_floor(off);
      }
    } else if (is_tomb(c)) {
      return live.note_tombstone(rd64(c + 8), static_cast<uint32_t>(rd64(c) >> 16), off);
    }
    return {};
  });
  if (!pass0.ok()) return pass0.error();
  const uint64_t end = pass0.value().end;
  if (live.has_tombstones()) {
    auto done = each_container(log_path, end, [&](uint64_t off, const uint8_t* c) -> IoStatus {
      if (off < end) live.note_container(c, off);
      return {};
    });
    if (!done.ok()) return done.error();
    live.complete();
  }

  Residue spill{n};
  std::vector<SpillFile> parts;
  if (seen) {
    auto set = PartitionSpillSet::open(p0, 0, largest + 1);
    if (!set.ok()) return set.error();
    auto scan = each_container(log_path, end, [&](uint64_t off, const uint8_t* c) -> IoStatus {
      if (off >= end || !is_edge(c) || !live.edge_live(c, off)) return {};
      const uint64_t src = rd64(c + 16);
      auto st = spill.check(src);
      if (!st.ok()) return st;
      uint8_t rec[kRecord];
      wr64(rec, src / n);
      wr64(rec + 8, rd64(c + 24));
      wr64(rec + 16, rd64(c + 32));
      std::memcpy(rec + 24, c + 40, 16);
      return set.value().append(src / n, std::span<const uint8_t>(rec, kRecord));
    });
    if (!scan.ok()) return scan.error();
    auto sealed = set.value().seal();
    if (!sealed.ok()) return sealed.error();
    parts = std::move(sealed).value();
  }
  Packer pk(out.get(), n, spill.set ? spill.value : 0, edge8b, budget, co);
  auto st = pk.begin();
  if (!st.ok()) return st.error();
  for (const SpillFile& p : parts) {
    st = pk.build(p, 1);
    if (!st.ok()) return st.error();
  }
  st = pk.finish(out.get(), seen ? largest + 1 : 0);
  if (!st.ok()) return st.error();
  pk.fig.input_edge_pages = input_pages;
  guard.disarm();
  counter_add(counters::edge_index_extra[counters::EdgeIndexExtra::kDuplicatesDropped], pk.fig.duplicates);
  return pk.fig;
}

}  // namespace orvane_engine::colocate_stream
