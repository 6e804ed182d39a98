/*
 * Reads object runs at the log offsets their anchors name and checks each run against its anchor
 * before its bytes count. owned_object_heads turns the anchors into one request list per engine,
 * has each list visited by its own task, and hands each run to manifest_read while its page is
 * held; fit_run_from_page takes the same path for a page the caller already holds. manifest_read
 * has manifest_check compare head and locators first, then checks and copies the cells. Under code
 * 4 the detail is the number of the 64-byte container that failed, 0 standing for the head or the
 * run as a whole.
 */
#include "orvane_engine/src/objects/heads.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "orvane_engine/src/objects/blocks_read.hpp"
#include "orvane_engine/src/objects/read_plan.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/objects/run_page_decode.hpp"

namespace orvane_engine::objects {

namespace {

// One run to read: `anchor` indexes the caller's anchors, outcomes and destinations alike,
// `run_anchor` is a byte offset in the engine's log, and `count` is in 64-byte containers, head
// included.
struct HeadRunRequest {
  size_t anchor = 0;
  uint64_t run_anchor = 0;
  uint32_t count = 0;
  ObjectLayout layout;
};

// Clears the locators too, so an outcome that was filled before its engine's read failed keeps
// nothing of it.
void fail(HeadOutcome& o, uint8_t code, uint64_t detail) {
  o.read = false;
  o.locators.clear();
  o.code = code;
  o.detail = detail;
}

ManifestCheck manifest_check(const ObjectRouting& routing, std::span<const uint8_t> anchor, const ObjectLayout& l,
                             std::span<const uint8_t> run, bool keep_locators) {
  ManifestCheck out;
  const uint8_t* a = anchor.data();
  const uint64_t id = load_le64(a + 8);
  const uint64_t r = l.manifest, m = l.blocks;
  // Bytes 2 to 7 of the head are left out of the comparison; the rest must equal the anchor. The
  // size test comes first because the loops below index r + 1 containers without further bounds.
  // Either failure answers detail 0.
  if (run.size() < 64 * (r + 1) || std::memcmp(run.data(), a, 2) != 0 ||
      std::memcmp(run.data() + 8, a + 8, 56) != 0) {
    return out;
  }
  for (uint64_t i = 0; i < r; ++i) {
    const uint8_t* c = run.data() + 64 * (i + 1);
    // The last manifest container may be short: 7 blocks over two containers give n = 5 and then
    // 2, so their length bytes must be 40 and 16.
    const uint64_t n = std::min<uint64_t>(kLocatorsPerManifest, m - kLocatorsPerManifest * i);
    if (c[0] != kKindManifest || load_le64(c + 8) != id || load_le32(c + 60) != i || c[1] != 8 * n) {
      out.detail = i + 1;
      return out;
    }
  }
  // Locator j sits in manifest container j / 5, word j % 5.
  const auto locator = [&](uint64_t j) {
    // Locator 7 is word 2 of manifest container 1, at byte 64 * 2 + 16 + 16 = 160 of the run.
    return load_le64(run.data() + 64 * (1 + j / kLocatorsPerManifest) + 16 + 8 * (j % kLocatorsPerManifest));
  };
  const bool spans = l.fits == kSpans;
  const uint64_t first = locator(0);
  // Block 0 must lie on the id's home shard at the very offset the anchor holds at byte 52, which
  // ties the manifest to this run. For kSpans the low six bits must be zero as well.
  if (locator_shard(first) != routing.home(id) || locator_offset(first) != load_le64(a + 52) ||
      (spans && (first & 63) != 0)) {
    out.detail = 1;
    return out;
  }
  for (uint64_t j = 1; j < m; ++j) {
    const uint64_t loc = locator(j);
    // Each later block must sit on the shard that routing gives for its index. The detail is its
    // manifest container: block 7 fails with 7 / 5 + 1 = 2.
    if (locator_shard(loc) != routing.block_shard(id, j) || (spans && (loc & 63) != 0)) {
      out.detail = j / 5 + 1;
      return out;
    }
  }
  out.ok = true;
  if (keep_locators) {
    out.locators.reserve(m);
    for (uint64_t j = 0; j < m; ++j) out.locators.push_back(locator(j));
  }
  return out;
}

// The full cells [0, full) of a fitting run checked and copied to `dst`
// (44 bytes each): nonzero when any cell's kind, length, id or index is
// wrong. A cell is checked as two 32-byte lanes against a masked pattern
// whose index word steps with the cell. Its bytes go out as a 32-byte and a
// 16-byte store, the second reaching 4 bytes into the next cell's place,
// which that cell's own store then covers; the last full cell is stored
// exactly, so nothing past `full` cells of `dst` is touched.
uint64_t full_cells_copy(const uint8_t* first, uint64_t full, uint64_t id, uint8_t* dst) {
  // The two stores write 32 + 16 = 48 bytes, so a cell must need more than the first and no more
  // than both. Its payload starts at byte 16 and must end inside the container.
  static_assert(kCellBytes > 32 && kCellBytes <= 48 && 16 + kCellBytes <= 64);
  if (full == 0) return 0;
  // Low lane: byte 0 is the kind, byte 1 the length and bytes 8 to 15 the id. The mask lets bytes
  // 2 to 7 and the payload differ.
  const __m256i want_lo = _mm256_set_epi64x(0, 0, static_cast<long long>(id),
                                            static_cast<long long>(uint64_t{kKindCell} | (kCellBytes << 8)));
  const __m256i mask_lo = _mm256_set_epi64x(0, 0, -1, 0xFFFF);
  // High lane: only its last four bytes count, bytes 60 to 63 of the container, which hold the
  // cell's index.
  const __m256i mask_hi = _mm256_set_epi32(-1, 0, 0, 0, 0, 0, 0, 0);
  const __m256i step = _mm256_set_epi32(1, 0, 0, 0, 0, 0, 0, 0);
  __m256i want_hi = _mm256_setzero_si256();
  __m256i acc = _mm256_setzero_si256();
  const auto check = [&](const uint8_t* c) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32));
    // Differences are gathered, not acted on: a mismatch in one cell stays in `acc` to the end
    // while the copying goes on.
    acc = _mm256_or_si256(acc, _mm256_and_si256(_mm256_xor_si256(lo, want_lo), mask_lo));
    acc = _mm256_or_si256(acc, _mm256_and_si256(_mm256_xor_si256(hi, want_hi), mask_hi));
    want_hi = _mm256_add_epi32(want_hi, step);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16)));
  };
  const uint8_t* c = first;
  for (uint64_t j = 0; j + 1 < full; ++j, c += 64, dst += kCellBytes) {
    check(c);
    // Bytes 48 to 63 of the container: 12 of payload and the 4-byte index word, which is the part
    // that spills into the next cell's place.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 48)));
  }
  check(c);
  std::memcpy(dst + 32, c + 48, kCellBytes - 32);
  return _mm256_testz_si256(acc, acc) ? 0 : 1;
}

// Checks one read run against its anchor and copies a fitting object's
// cells to its destination.
void manifest_read(const ObjectRouting& routing, std::span<const uint8_t> anchor, const ObjectLayout& l,
                   std::span<const uint8_t> run, std::span<uint8_t> dst, bool fit_locators, HeadOutcome& o) {
  // A fitting run's locators are dropped unless asked for; for other runs they are kept in any
  // case, since no bytes are copied there and the locators are the answer.
  ManifestCheck m = manifest_check(routing, anchor, l, run, fit_locators || l.fits != kFits);
  if (!m.ok) return fail(o, 4, m.detail);
  const uint64_t id = load_le64(anchor.data() + 8), r = l.manifest;
  // Without a destination the cells are neither checked nor copied, and the outcome vouches for
  // head and manifest alone.
  if (l.fits == kFits && dst.data() != nullptr) {
    if (run.size() % 64 != 0 || run.size() / 64 > 1 + r + l.data) return fail(o, 4, 0);
    const uint64_t cells = run.size() / 64 - r - 1;
    const uint8_t* first = run.data() + 64 * (r + 1);
    // The full cells (all but the stream's last) are checked without a
    // branch per cell and copied at a fixed size; the cell that fails is
    // looked for only when one did.
    const uint64_t full = std::min(cells, l.data - 1);
    // A destination too short for the full cells also counts as bad, which keeps the wide stores
    // off it and lets the loop below name the first cell that does not fit.
    uint64_t bad = full * kCellBytes > dst.size() ? 1 : 0;
    if (bad == 0) bad = full_cells_copy(first, full, id, dst.data());
    // With no fault this handles at most the last cell: for a stream_len of 100 in 3 cells the
    // wide pass copies 88 bytes and this one 100 - 88 = 12. After a fault it walks from cell 0 to
    // find the container for the detail. Bytes may be in `dst` by then, so they mean nothing
    // unless `read` is set.
    for (uint64_t j = bad != 0 ? 0 : full; j < cells; ++j) {
      const uint8_t* c = first + 64 * j;
      const uint64_t len = j + 1 == l.data ? l.stream_len - kCellBytes * j : kCellBytes;
      if (c[0] != kKindCell || load_le64(c + 8) != id || load_le32(c + 60) != j || c[1] != len ||
          kCellBytes * j + len > dst.size()) {
        return fail(o, 4, r + 1 + j);
      }
      std::memcpy(dst.data() + kCellBytes * j, c + 16, len);
    }
  }
  o.read = true;
  o.code = 0;
  o.detail = 0;
  o.locators = std::move(m.locators);
}

}  // namespace

// Works out the run's place from the anchor and leaves the checks to manifest_read, with a local
// outcome whose code and detail are dropped. When manifest_read refuses, `dst` may already be
// partly written.
bool fit_run_from_page(const ObjectRouting& routing, std::span<const uint8_t> anchor, const ObjectLayout& l,
                       const uint8_t* page, uint64_t page_offset, uint64_t durable, std::span<uint8_t> dst) {
  const uint8_t* a = anchor.data();
  if (page == nullptr || dst.data() == nullptr || l.fits != kFits || l.layout == 2 || a[0] != kKindRunHead ||
      a[1] != 1) {
    return false;
  }
  // The bounds owned_object_heads and its page read put on the run.
  const uint64_t n = l.manifest + l.data + 1;
  const uint64_t run_anchor = load_le64(a + 52);
  // The run must not cross its page: at offset 8000 the slot is 8000 / 64 % 64 = 61, so three
  // containers fit and four do not. The page passed in must also be the one this offset falls in.
  if ((run_anchor / 64) % 64 + n > 64 || run_anchor / kPage * kPage != page_offset) return false;
  const uint64_t end = run_anchor + 64 * n;
  if (end > durable) return false;
  const uint8_t* run = page + (run_anchor - page_offset);
  // All 64 bytes are compared here, which is stricter than manifest_check.
  if (std::memcmp(run, a, 64) != 0) return false;
  HeadOutcome o;
  manifest_read(routing, anchor, l, {run, 64 * n}, dst, false, o);
  return o.read;
}

// Cells after the manifest are not looked at; the locators are kept whatever the layout.
ManifestCheck run_manifest_check(const ObjectRouting& routing, std::span<const uint8_t> anchor,
                                 std::span<const uint8_t> run) {
  return manifest_check(routing, anchor, object_head_decode(anchor), run, true);
}

// A CELL run or an id whose home has no engine here ends the whole call before any read. An anchor
// with no run to ask for, or whose run would cross its page, is only skipped and keeps the default
// outcome: unread, code 4, detail 0.
io::IoResult<HeadsRead> owned_object_heads(const ObjectRouting& routing,
                                           std::span<const std::span<const uint8_t>> anchors,
                                           std::span<const std::span<uint8_t>> destinations, bool resident_only,
                                           bool fit_locators, std::span<const ObjectLayout> layouts) {
  if (resident_only) {
    uint64_t bytes = 0;
    for (const std::span<uint8_t>& d : destinations) {
      if (d.data() != nullptr) bytes += d.size();
    }
    if (anchors.size() > kResidentIds || bytes > kResidentBytes) return would_read_device();
  }
  HeadsRead answer;
  answer.outcomes.assign(anchors.size(), {});
  std::vector<std::vector<HeadRunRequest>> lists(routing.engines.size());
  for (size_t i = 0; i < anchors.size(); ++i) {
    const uint8_t* a = anchors[i].data();
    // `layouts` is used only when its length matches the anchors'; otherwise each anchor is
    // decoded here.
    const ObjectLayout l = layouts.size() == anchors.size() ? layouts[i] : object_head_decode(anchors[i]);
    if (l.fits == kNoRun || a[0] != kKindRunHead || (a[1] != 1 && a[1] != 2)) continue;
    if (l.layout == 2) {
      return io::IoError::msg("objects_head_invalid: anchor " + std::to_string(i) +
                                  " is a CELL run; a CELL run reads through owned_objects_cells_read",
                              io::IoError::Kind::kInvalidInput);
    }
    const uint64_t id = load_le64(a + 8);
    const std::optional<size_t> e = routing.engine_of(routing.home(id));
    if (!e) return io::IoError::msg(head_not_owned_text(id), io::IoError::Kind::kInvalidInput);
    const uint64_t n = l.manifest + (l.fits == kFits ? l.data : l.geometry) + 1;
    const uint64_t run_anchor = load_le64(a + 52);
    if ((run_anchor / 64) % 64 + n > 64) continue;
    lists[*e].push_back({i, run_anchor, static_cast<uint32_t>(n), l});
    ++answer.runs;
  }
  std::vector<size_t> busy;
  for (size_t e = 0; e < lists.size(); ++e) {
    if (!lists[e].empty()) busy.push_back(e);
  }
  // One slot per engine, sized before the tasks start, so each task writes its own without a lock.
  std::vector<std::optional<io::IoResult<void>>> reads(lists.size());
  run_each(busy, resident_only, [&](size_t e) {
    std::vector<objects::RunLinesRequest> runs;
    runs.reserve(lists[e].size());
    for (const HeadRunRequest& q : lists[e]) runs.push_back({q.run_anchor, q.count, q.run_anchor + 64ull * q.count});
    // Each run is checked and copied out of its page as the page is held;
    // every anchor is in one engine's list only, so the tasks share no
    // outcome or destination.
    reads[e] = objects::vector_run_page_visit(
        *routing.engines[e], runs,
        [&](size_t i, std::span<const uint8_t> run) {
          const HeadRunRequest& q = lists[e][i];
          HeadOutcome& o = answer.outcomes[q.anchor];
          // Code 3 marks a run whose bytes could not be had, which keeps it out of the broken
          // count below.
          if (run.data() == nullptr) return fail(o, 3, 5);
          const std::span<uint8_t> dst =
              q.anchor < destinations.size() ? destinations[q.anchor] : std::span<uint8_t>{};
          manifest_read(routing, anchors[q.anchor], q.layout, run, dst, fit_locators, o);
        },
        resident_only);
  });
  // Looked for first, since one such engine voids the attempt: the caller repeats the call, and
  // nothing of this one may be counted.
  for (size_t e : busy) {
    if (!reads[e]->ok() && is_would_read_device(reads[e]->error())) return would_read_device();
  }
  for (size_t e : busy) {
    if (reads[e]->ok()) continue;
    // An engine's error covers its whole list, including runs whose visit had already succeeded.
    for (const HeadRunRequest& q : lists[e]) fail(answer.outcomes[q.anchor], 3, read_error_detail(reads[e]->error()));
  }
  uint64_t read = 0, broken = 0;
  for (const HeadOutcome& o : answer.outcomes) {
    read += o.read;
    broken += !o.read && o.code == 4;
  }
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kHeadsRead], read);
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kReadsBroken], broken);
  // A run lies within one page, so each counts as one page here, also when two share it.
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kPagesRead], answer.runs);
  return answer;
}

}  // namespace orvane_engine::objects
