// Container logs on arbitrary bytes. The input is
//   byte 0      bit 0: the store holds grid runs; bit 1: edge ids tracked;
//               bit 2: every id entered, else only another partition's
//               (bit 3 the filter's mode bit 0)
//   byte 1      shard count, byte 2 shard index
//   byte 3      where the chunks are cut
//   the rest    the log, zero-filled to whole pages.
// Every container's classifications hold together: a run header's run lies
// inside the log and past the header, a grid header names a later page,
// a foreign header is refused with its text, an object head's layout has the
// counts its figures imply, a tombstone the engine writes reads back. Every
// page's header-page reading names only its own slots. The replay of the log
// gives the same table whether it comes as one chunk or cut at pages, ends
// no later than the log, enters only ids the filter admits, and each entry
// names a container of its id and generation where the data had not ended.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/opening/log_page0.hpp"
#include "orvane_engine/src/opening/tail_replay.hpp"

namespace oe = orvane_engine;
namespace opening = orvane_engine::opening;
namespace store = orvane_engine::store;

namespace {

using Tag = oe::RunHeaderClass::Tag;
const std::string kForeignPrefix = "grid_written_by_another_release: ";

bool prefixed(const std::string& s) { return s.rfind(kForeignPrefix, 0) == 0; }

void check_container(const uint8_t* c, uint64_t off, uint64_t end) {
  const oe::RunHeaderClass cls = oe::run_header_classify(c, off, end);
  switch (cls.tag) {
    case Tag::kTxRun:
      FUZZ_CHECK(cls.run_bytes >= 128 && cls.run_bytes <= end - off, "a run of " + std::to_string(cls.run_bytes) +
                                                                         " B at " + std::to_string(off));
      break;
    case Tag::kGrid:
      FUZZ_CHECK(off % oe::kPageBytes == 0 && cls.header_page % oe::kPageBytes == 0 &&
                     cls.header_page > off + oe::kPageBytes && cls.header_page <= end && cls.runs >= 1 &&
                     cls.runs <= 63,
                 "a grid header at " + std::to_string(off) + " naming page " + std::to_string(cls.header_page));
      break;
    case Tag::kForeign:
      FUZZ_CHECK(prefixed(oe::foreign_grid_header_text(c, off)), "the text of a foreign header");
      break;
    case Tag::kNotAHeader:
    case Tag::kInvalid:
      break;
  }
  FUZZ_CHECK(oe::container_is_grid_store_marker(c) == opening::is_grid_marker({c, oe::kContainerBytes}),
             "the two grid marker readings disagree");

  const bool pad = oe::container_is_pad(c), empty = oe::container_is_empty(c);
  FUZZ_CHECK(!(pad && empty), "a pad that is empty");
  const oe::SlotPresence presence = oe::image_slot_presence(c);
  const uint32_t gen = oe::container_generation(c);
  if (presence == oe::SlotPresence::kPresent) {
    FUZZ_CHECK(gen != 0 && oe::container_is_record_head(c), "present without a record head");
  } else if (presence == oe::SlotPresence::kTombstone) {
    FUZZ_CHECK(gen != 0 && oe::container_is_tombstone_kind(c), "a tombstone slot without a tombstone");
  }
  if (pad || empty) FUZZ_CHECK(presence == oe::SlotPresence::kAbsent, "a pad or empty slot is present");

  const uint64_t id = oe::container_id(c);
  for (const bool edge : {false, true}) {
    const oe::Container t = oe::tombstone_container(id, gen, edge);
    FUZZ_CHECK(oe::container_is_tombstone_kind(t.data()) && oe::container_is_edge_tombstone(t.data()) == edge &&
                   oe::container_id(t.data()) == id && oe::container_generation(t.data()) == gen &&
                   !oe::container_is_pad(t.data()) && !oe::container_is_record_head(t.data()),
               "a written tombstone reads back otherwise");
  }

  if (const auto layout = oe::object_head_layout({c, oe::kContainerBytes})) {
    const uint64_t blocks = layout->block_count;
    FUZZ_CHECK(blocks >= 1 && blocks <= oe::kMaxObjectBlocks && layout->manifest_containers == (blocks + 4) / 5 &&
                   layout->page_count >= blocks && layout->size == oe::load_le64(c + oe::kHeadSize) &&
                   (layout->layout == 1 || layout->layout == 2) && (!layout->single_page || blocks == 1) &&
                   layout->payload_containers > 0,
               "an object head layout of " + std::to_string(blocks) + " blocks over " +
                   std::to_string(layout->page_count) + " pages");
  }

  const uint32_t dims = oe::load_le32(c + oe::kRunAtDims) % 100000;
  uint64_t cells = 0;
  for (uint64_t l = 0; l < oe::vector_run_lines(dims); ++l) cells += oe::vector_run_cells_in_line(dims, l);
  FUZZ_CHECK(cells == oe::vector_run_cells(dims) && oe::vector_run_cells_in_line(dims, oe::vector_run_lines(dims)) == 0,
             "the cells of a vector run's lines do not add up");
}

void check_page(const uint8_t* page, uint64_t page_off, uint64_t end) {
  const uint32_t runs = page[8] % 64;
  const oe::PageClass pc = oe::page_run_headers_classify(page, page_off, runs, end);
  if (pc.tag == oe::PageClass::Tag::kHeaders) {
    FUZZ_CHECK(pc.headers.size() == runs, "a header page of " + std::to_string(runs) + " runs answers " +
                                               std::to_string(pc.headers.size()));
    for (size_t i = 0; i < pc.headers.size(); ++i) {
      const oe::RunHeaderAt& h = pc.headers[i];
      FUZZ_CHECK(h.log_offset == page_off + 64 * (i + 1) &&
                     std::equal(h.bytes.begin(), h.bytes.end(), page + 64 * (i + 1)),
                 "a header page's header is not its slot");
    }
  } else if (pc.tag == oe::PageClass::Tag::kForeign) {
    FUZZ_CHECK(prefixed(pc.text), "the text of a foreign header page");
  }
}

struct Replayed {
  std::map<uint64_t, std::tuple<uint64_t, uint32_t, uint8_t>> table;
  uint64_t log_end = 0, records = 0, tombstones = 0;
  bool vector_runs = false, updated = false;
  std::string failed;
  bool operator==(const Replayed&) const = default;
};

// The replay fed the log in chunks cut after the pages in `cuts`.
Replayed replay(const std::vector<uint8_t>& log, opening::ReplayFilter filter, bool edges, bool grid,
                const std::vector<uint64_t>& cuts) {
  opening::TailReplayVisitor v(filter, edges, grid);
  Replayed out;
  uint64_t from = 0;
  bool stopped = false;
  for (size_t k = 0; k <= cuts.size() && !stopped; ++k) {
    const uint64_t to = k < cuts.size() ? cuts[k] * oe::kPageBytes : log.size();
    if (to <= from) continue;
    const store::LogChunk chunk{{log.data() + from, to - from}, from, 0, log.size()};
    const store::ChunkStep step = v(chunk);
    if (step.failed()) {
      FUZZ_CHECK(prefixed(step.text()), "a replay refusal: " + step.text());
      out.failed = step.text();
    }
    stopped = !step.goes_on();
    from = to;
  }
  opening::TailReplay r = std::move(v).take(store::LogWalkSpan{0, log.size(), stopped});
  for (const auto& [id, val] : r.table.entries) out.table[id] = {val.offset, val.generation, val.flags};
  out.log_end = r.log_end;
  out.records = r.records;
  out.tombstones = r.tombstones;
  out.vector_runs = r.holds_vector_runs;
  out.updated = r.updated_ids_seen;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 4) return 0;
  const bool grid = (in[0] & 1) != 0, edges = (in[0] & 2) != 0;
  opening::ReplayFilter filter;
  if ((in[0] & 4) == 0) filter = opening::ReplayFilter{uint64_t{in[1]} % 8, uint64_t{in[2]} % 8, uint8_t((in[0] >> 3) & 1)};
  const uint64_t pages = (size - 4 + oe::kPageBytes - 1) / oe::kPageBytes;
  std::vector<uint8_t> log(pages * oe::kPageBytes, 0);
  std::copy(in + 4, in + size, log.begin());
  const uint64_t end = log.size();

  for (uint64_t off = 0; off < end; off += oe::kContainerBytes) check_container(log.data() + off, off, end);
  for (uint64_t off = 0; off < end; off += oe::kPageBytes) check_page(log.data() + off, off, end);
  const auto shard = oe::image_page_proves_shard(log.data(), log.size(), in[1] % 8);
  if (shard) FUZZ_CHECK(*shard < std::max<uint64_t>(in[1] % 8, 1), "a proven shard past the shard count");

  const Replayed whole = replay(log, filter, edges, grid, {});
  std::vector<uint64_t> cuts;
  for (uint64_t p = 1; p < pages; ++p) {
    if ((in[3] >> (p % 8)) & 1) cuts.push_back(p);
  }
  const Replayed cut = replay(log, filter, edges, grid, cuts);
  FUZZ_CHECK(whole == cut, "the replay depends on where the chunks are cut");
  FUZZ_CHECK(whole.log_end <= end && whole.log_end % oe::kContainerBytes == 0,
             "a log end of " + std::to_string(whole.log_end));
  for (const auto& [id, e] : whole.table) {
    const auto& [offset, gen, flags] = e;
    FUZZ_CHECK(offset % oe::kContainerBytes == 0 && offset < end, "an entry at " + std::to_string(offset));
    const uint8_t* c = log.data() + offset;
    FUZZ_CHECK(oe::container_id(c) == id && oe::container_generation(c) == gen,
               "an entry names a container of another id or generation");
    if (flags == opening::kReplayRecord || flags == opening::kReplayTombstone) {
      FUZZ_CHECK(filter.admits(id), "an entry of an id the filter leaves out");
    } else {
      FUZZ_CHECK(filter.unfiltered() && edges, "an edge entry in a replay that does not track edges");
    }
    FUZZ_CHECK((flags & 1) == (oe::container_is_tombstone_kind(c) ? 1 : 0), "the dead bit is not the container's");
    if (!grid) FUZZ_CHECK(offset < whole.log_end, "an entry past the end of the data");
  }
  if (!grid) {
    // Without grid runs the replay stops at the first empty container.
    uint64_t first_empty = end;
    for (uint64_t off = 0; off < end; off += oe::kContainerBytes) {
      if (oe::container_is_empty(log.data() + off)) {
        first_empty = off;
        break;
      }
    }
    FUZZ_CHECK(whole.log_end == first_empty, "the data ends at " + std::to_string(whole.log_end) +
                                                 ", the first empty container is at " + std::to_string(first_empty));
  }
  return 0;
}
