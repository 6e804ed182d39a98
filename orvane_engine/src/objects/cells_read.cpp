/*
 * Reads in two waves because the locators of a run's blocks are known only once its head page is
 * in memory. The first wave fetches head pages, whose manifest and geometry are checked to plan
 * the second, which fetches the remaining pages. An object turns present only after its block
 * headers and data containers have been checked too. The index builder and the row copy then work
 * from the cells and spans recorded for present objects.
 */
#include "orvane_engine/src/objects/cells_read.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/objects/blocks_read.hpp"
#include "orvane_engine/src/objects/heads.hpp"
#include "orvane_engine/src/objects/read_plan.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::objects {

namespace {

// The detail given with state 3 when a block's shard has no engine in this routing.
inline constexpr uint64_t kUnroutedBlock = 66;

// What one readable head carries from wave to wave. Its object field indexes heads and
// out.objects, while the lists which and second hold indexes into pend; the two differ as soon as
// a head is skipped.
struct Pending {
  size_t object = 0;
  ObjectLayout layout;
  uint64_t first_page = 0;  // of the object's range in the buffer
  size_t engine = 0;
  uint64_t anchor = 0;
  std::vector<uint64_t> locators;
};

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Blocks: header and data checks. The run index of the first failure.
std::optional<uint64_t> blocks_check(const Pending& p, const uint8_t* head_at, uint32_t gen, uint64_t id) {
  const ObjectLayout& l = p.layout;
  for (uint64_t b = 0; b < l.blocks; ++b) {
    const auto [f, n] = block_pages(l, b);
    // Block 0's header follows the head, manifest and geometry; a later block's opens its first
    // page. With f = 2 and n = 2 the header is container 128 and data runs from 129 up to 256, or
    // to the run's end if that comes first.
    const uint64_t header = b == 0 ? 1 + l.manifest + l.geometry : 64 * f;
    const uint64_t end = std::min(l.containers(), 64 * (f + n));
    const uint8_t* h = head_at + 64 * header;
    if (h[0] != kKindCellRun || h[1] != kCellBlockHeader || load_le32(h + 2) != gen || h[6] != 0 || h[7] != 0 ||
        load_le64(h + 8) != id || load_le64(h + 16) != b || load_le64(h + 24) != l.blocks ||
        load_le64(h + 32) != end - header - 1) {
      return header;
    }
    for (uint64_t x = header + 1; x < end; ++x) {
      const uint8_t* c = head_at + 64 * x;
      const uint64_t pos = x - header;
      // The position counts from 1 after the header and is stored low byte first: 300 is 44 in
      // byte 6 and 1 in byte 7. A position above 65535 can match no container.
      if (c[0] != kKindCellRun || c[1] != kCellData || load_le32(c + 2) != gen || c[6] != (pos & 0xFF) ||
          c[7] != (pos >> 8)) {
        return x;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

io::IoResult<CellsRead> owned_objects_cells_read(const ObjectRouting& routing,
                                                 std::span<const std::span<const uint8_t>> heads,
                                                 bool resident_only) {
  CellsRead out;
  // Every object starts as {4, 0}, so a bare continue below reports it broken without a detail.
  out.objects.assign(heads.size(), {});
  std::vector<Pending> pend;
  uint64_t pages = 0;
  for (size_t i = 0; i < heads.size(); ++i) {
    const uint8_t* h = heads[i].data();
    if (h[0] != kKindRunHead || h[1] != 2) continue;
    const ObjectLayout l = object_head_decode(heads[i]);
    if (l.fits == kNoRun) continue;
    Pending p;
    p.object = i;
    p.layout = l;
    // Ranges are packed in request order: objects of 2, 3 and 1 pages start at pages 0, 2 and 5.
    p.first_page = pages;
    p.anchor = load_le64(h + 52);
    pages += l.pages;
    pend.push_back(std::move(p));
  }
  if (resident_only && (pages * kPage > kResidentBytes || heads.size() > kResidentIds)) return would_read_device();
  out.data = io::page_buf_alloc(std::max<uint64_t>(pages, 1) * kPage);
  uint8_t* data = out.data.addr();
  for (Pending& p : pend) {
    const uint64_t id = load_le64(heads[p.object].data() + 8);
    const std::optional<size_t> e = routing.engine_of(routing.home(id));
    // An id whose home is not owned fails the whole call, whereas an unowned block further down
    // fails only its object.
    if (!e) return io::IoError::msg(head_not_owned_text(id), io::IoError::Kind::kInvalidInput);
    p.engine = *e;
  }
  // Turns the listed objects to state 3 unless they already carry another state or a detail. The
  // assignment also drops any cells parsed so far.
  auto fail_all = [&](const std::vector<size_t>& which, const io::IoError& err) {
    for (size_t k : which) {
      CellObject& o = out.objects[pend[k].object];
      if (o.state == 4 && o.detail == 0) o = {3, read_error_detail(err), 0, 0, {}, {}};
    }
  };
  // First wave: every head page.
  {
    std::vector<io::RunSub> subs;
    std::vector<io::RunSpan> spans;
    std::vector<size_t> which;
    for (size_t k = 0; k < pend.size(); ++k) {
      subs.push_back({routing.engines[pend[k].engine]->pages(), pend[k].anchor / kPage * kPage});
      spans.push_back({pend[k].first_page, 1});
      which.push_back(k);
    }
    if (!subs.empty()) {
      out.pages += subs.size();
      io::IoStatus got = io::read_run_blocks(subs, spans, data, resident_only, nullptr);
      if (!got.ok()) {
        if (is_would_read_device(got.error())) return would_read_device();
        fail_all(which, got.error());
      }
    }
  }
  // Heads, manifests and geometry; the block pages to read.
  std::vector<io::RunSub> subs;
  std::vector<io::RunSpan> spans;
  std::vector<size_t> second;
  for (size_t k = 0; k < pend.size(); ++k) {
    Pending& p = pend[k];
    CellObject& o = out.objects[p.object];
    if (o.state == 3) continue;
    const ObjectLayout& l = p.layout;
    const uint64_t slot = (p.anchor % kPage) / 64;
    const uint8_t* head_at = data + p.first_page * kPage + (p.anchor % kPage);
    // Head, manifest and geometry must end within the head page, the only one read so far. With 64
    // slots, slot 60 with one manifest and two geometry containers just fits (60 + 1 + 1 + 2 =
    // 64); one more is refused.
    if (slot + 1 + l.manifest + l.geometry > kPageSlots || (l.fits == kFits && slot + l.containers() > kPageSlots)) {
      continue;
    }
    const std::span<const uint8_t> run(head_at, kPage - (p.anchor % kPage));
    ManifestCheck m = run_manifest_check(routing, heads[p.object], run);
    if (!m.ok) {
      o.detail = m.detail;
      continue;
    }
    const uint64_t id = load_le64(heads[p.object].data() + 8);
    std::vector<uint64_t> values;
    bool broken = false;
    for (uint64_t g = 0; g < l.geometry; ++g) {
      const uint64_t x = 1 + l.manifest + g;
      const uint8_t* c = head_at + 64 * x;
      // The number at byte 60 counts the containers after the head from 0, so geometry container x
      // must hold x - 1.
      if (c[0] != kKindManifest || c[1] != 40 || load_le64(c + 8) != id || load_le32(c + 60) != x - 1) {
        o.detail = x;
        broken = true;
        break;
      }
      for (int w = 0; w < 5; ++w) values.push_back(load_le64(c + 16 + 8 * w));
    }
    if (broken) continue;
    const auto shapes = geometry_shapes_parse(values);
    if (!shapes) continue;
    uint64_t d = 0, b = 0;
    std::vector<CellRecord> cells;
    for (const Shape& s : *shapes) {
      // Each row starts in a fresh container. At 56 data bytes per container, 3 rows of 100 B take
      // 2 containers each, so the next cell's first_data is 6 higher, while b grows by 300.
      CellRecord r{s.attribute, s.rank, s.row_len, s.rows, d, s.dims};
      cells.push_back(r);
      d += ceil_div(s.row_len, kDataBytes) * s.rows;
      b += s.row_len * s.rows;
    }
    // Both sums must agree with the head: d bounds the containers that cell_object_copy looks up,
    // and b is the number of bytes it writes.
    if (d != l.data || b != l.stream_len) continue;
    o.cells = std::move(cells);
    bool unrouted = false;
    for (uint64_t j = 0; j < l.blocks; ++j) {
      const std::optional<size_t> e = routing.engine_of(locator_shard(m.locators[j]));
      if (!e) {
        unrouted = true;
        break;
      }
      const auto [f, n] = block_pages(l, j);
      const uint64_t skip = j == 0 ? 1 : 0;  // block 0's first page is the head page
      if (n > skip) {
        subs.push_back({routing.engines[*e]->pages(), locator_offset(m.locators[j]) + skip * kPage});
        spans.push_back({p.first_page + f + skip, n - skip});
      }
    }
    if (unrouted) {
      // Pages already queued for this object's earlier blocks are still read into its own range,
      // but go unused because k never joins second.
      o = {3, kUnroutedBlock, 0, 0, {}, {}};
      continue;
    }
    p.locators = std::move(m.locators);
    // A run with no page left to read joins as well, since its blocks are checked from this list.
    second.push_back(k);
  }
  // Second wave: every other block page.
  std::vector<bool> wave_failed(pend.size(), false);
  if (!subs.empty()) {
    uint64_t n = 0;
    for (const io::RunSpan& s : spans) n += s.page_count;
    out.pages += n;
    io::IoStatus got = io::read_run_blocks(subs, spans, data, resident_only, nullptr);
    if (!got.ok()) {
      if (is_would_read_device(got.error())) return would_read_device();
      fail_all(second, got.error());
      for (size_t k : second) wave_failed[k] = true;
    }
  }
  for (size_t k : second) {
    if (wave_failed[k]) continue;
    Pending& p = pend[k];
    CellObject& o = out.objects[p.object];
    const uint8_t* h = heads[p.object].data();
    const uint64_t head_offset = p.first_page * kPage + (p.anchor % kPage);
    if (auto bad = blocks_check(p, data + head_offset, load_le32(h + 2), load_le64(h + 8))) {
      o.detail = *bad;
      continue;
    }
    o.state = 1;
    o.detail = 0;
    o.head_offset = head_offset;
    o.stream_len = p.layout.stream_len;
    uint64_t before = 0;
    for (uint64_t b = 0; b < p.layout.blocks; ++b) {
      const auto [f, n] = block_pages(p.layout, b);
      const uint64_t header = b == 0 ? 1 + p.layout.manifest + p.layout.geometry : 64 * f;
      const uint64_t end = std::min(p.layout.containers(), 64 * (f + n));
      // Block 0 with its header at 3 and its end at 64 holds 60 data containers, so the pairs
      // begin (3, 0), (64, 60).
      o.spans.push_back({header, before});
      before += end - header - 1;
    }
  }
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kPagesRead], out.pages);
  return out;
}

// Entries vary in length, so a reader has to walk them in order. A single present object with 2
// cells and 3 blocks gives 2 + 5 + 18 + 6 = 31 words.
std::vector<uint64_t> cells_index_build(std::span<const CellObject> objects) {
  std::vector<uint64_t> w = {1, objects.size()};
  for (const CellObject& o : objects) {
    if (o.state != 1) {
      w.insert(w.end(), {o.state, o.detail, 0, 0, 0});
      continue;
    }
    w.insert(w.end(), {1, 0, o.head_offset, o.cells.size(), o.spans.size()});
    for (const CellRecord& c : o.cells) {
      w.insert(w.end(), {c.attribute, c.rows, c.row_len, c.first_data, c.rank, c.dims[0], c.dims[1], c.dims[2],
                         c.dims[3]});
    }
    for (const auto& [begin, before] : o.spans) w.insert(w.end(), {begin, before});
  }
  return w;
}

// Needs an object in state 1 and the buffer it was read into; out must have room for stream_len
// bytes.
void cell_object_copy(const CellObject& o, const uint8_t* data, uint8_t* out) {
  uint64_t at = 0;
  for (const CellRecord& c : o.cells) {
    const uint64_t n = ceil_div(c.row_len, kDataBytes);
    for (uint64_t r = 0; r < c.rows; ++r) {
      for (uint64_t k = 0; k < n; ++k) {
        const uint64_t x = c.first_data + r * n + k;
        // The block holding data container x: the last whose count before it
        // is not above x.
        auto it = std::upper_bound(o.spans.begin(), o.spans.end(), x,
                                   [](uint64_t v, const std::pair<uint64_t, uint64_t>& s) { return v < s.second; });
        // The first pair's count is 0, so upper_bound never stops at the first entry and it - 1 is
        // valid.
        const auto& [begin, before] = *(it - 1);
        // The 1 steps over the block header. With pairs (3, 0) and (64, 60), x = 59 is container
        // 63 and x = 60 is container 65.
        const uint8_t* c64 = data + o.head_offset + 64 * (begin + 1 + (x - before));
        const uint64_t len = k + 1 == n ? c.row_len - kDataBytes * k : kDataBytes;
        std::memcpy(out + at, c64 + 8, len);
        at += len;
      }
    }
  }
}

}  // namespace orvane_engine::objects
