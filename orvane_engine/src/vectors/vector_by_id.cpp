/*
 * Reads float vectors by id and judges each id on its own, so one damaged vector does not hide the
 * others. The current containers are fetched first and split into run headers, foreign kinds and
 * ids that came back zero. The zero ones are located to learn why, then absent ids and those of
 * another kind are tried as layout-1 pieces. Run headers are resolved last, in batches. Each step
 * writes into the slot of the id's position, which keeps the answer in request order.
 */
#include "orvane_engine/src/vectors/vector_by_id.hpp"

#include <algorithm>

#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/objects/run_page_decode.hpp"
#include "orvane_engine/src/vectors/vector_layout.hpp"

namespace orvane_engine::vectors {

namespace {

constexpr size_t kHeaderBatch = 64;

// Gives 64 bytes per id in the order asked. The buffer starts as zeros, and callers take a
// container that is still zero as one not found.
std::vector<uint8_t> fetch(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  std::vector<uint8_t> out(64 * ids.size(), 0);
  if (!ids.empty()) read::fetch_execute(engine, ids, out.data(), out.size());
  return out;
}

bool zero32(const uint8_t* c) {
  return std::all_of(c, c + 32, [](uint8_t b) { return b == 0; });
}

// The layout-1 pieces of the ids that hold no vector container.
void read_pieces(store::ShardEngine& engine, std::span<const uint64_t> ids, std::vector<VectorById>& out,
                 std::span<const size_t> which) {
  std::vector<uint64_t> firsts;
  std::vector<size_t> at;
  for (const size_t i : which) {
    // From 2^60 on, 16 times the id no longer fits in 64 bits and would wrap round to the pieces
    // of a small id.
    if (ids[i] >= kPieceIdLimit) continue;
    firsts.push_back(16 * ids[i]);
    at.push_back(i);
  }
  if (firsts.empty()) return;
  const std::vector<uint8_t> zero = fetch(engine, firsts);
  std::vector<uint64_t> rest;
  std::vector<size_t> holders;
  for (size_t n = 0; n < firsts.size(); ++n) {
    const uint8_t* c = zero.data() + 64 * n;
    // Without a valid piece 0 the id keeps the status it came with, absent or not a vector.
    if (!is_piece_kind(c[0]) || le64(c + 8) != firsts[n]) continue;
    holders.push_back(n);
    // Fifteen ids are asked for each holder whether or not they exist, so the answer has a fixed
    // stride: piece 3 of holder 1 is container 15 + 2 = 17.
    for (uint64_t j = 1; j < kMaxPieces; ++j) rest.push_back(firsts[n] + j);
  }
  const std::vector<uint8_t> more = fetch(engine, rest);
  for (size_t h = 0; h < holders.size(); ++h) {
    const size_t n = holders[h];
    VectorById& v = out[at[n]];
    v = VectorById{kVecPieces, 0, {}};
    bool short_before = false;
    for (uint64_t j = 0; j < kMaxPieces; ++j) {
      const uint8_t* c = j == 0 ? zero.data() + 64 * n : more.data() + 64 * (15 * h + (j - 1));
      if (j >= 1 && (!is_piece_kind(c[0]) || le64(c + 8) != firsts[n] + j)) break;
      const uint8_t count = c[1];
      // Only the last piece may be short. Counts 11, 11, 3 and then no piece 3 give 25 floats; a
      // valid piece 3 after that short one makes the vector torn at piece 3.
      if (count == 0 || count > kPieceFloats || short_before) {
        v = VectorById{kVecTornPieces, static_cast<int64_t>(j), {}};
        break;
      }
      for (uint8_t i = 0; i < count; ++i) v.x.push_back(lef32(c + 16 + 4 * i));
      short_before = count < kPieceFloats;
    }
  }
}

}  // namespace

io::IoResult<std::vector<VectorById>> read_vectors_by_id(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  std::vector<VectorById> out(ids.size());
  const std::vector<uint8_t> current = fetch(engine, ids);
  std::vector<uint64_t> unfound;
  std::vector<size_t> unfound_at;
  std::vector<size_t> headers;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint8_t* c = current.data() + 64 * i;
    if (zero32(c)) {
      unfound.push_back(ids[i]);
      unfound_at.push_back(i);
    } else if (le64(c + 8) != ids[i]) {
      out[i] = {kVecUnjudged, -3, {}};
    } else if (c[0] == kKindRunHeader) {
      headers.push_back(i);
    } else {
      out[i] = {kVecNotVector, c[0], {}};
    }
  }
  if (!unfound.empty()) {
    const read::LocateAnswer states = read::locate_ids(engine, unfound);
    // The generations and codes are packed lists with entries just for the ids of their own
    // status, so each has its own cursor beside n.
    size_t tomb = 0, cnr = 0;
    for (size_t n = 0; n < unfound.size(); ++n) {
      VectorById& v = out[unfound_at[n]];
      switch (states.statuses[n]) {
        case 0: v = {kVecAbsent, 0, {}}; break;
        case 1: v = {kVecUnjudged, -2, {}}; break;
        case 2: v = {kVecTombstoned, tomb < states.tomb_gens.size() ? states.tomb_gens[tomb] : 0, {}}; ++tomb; break;
        default: v = {kVecUnjudged, cnr < states.cnr_codes.size() ? static_cast<int32_t>(states.cnr_codes[cnr]) : 0, {}};
          ++cnr;
          break;
      }
    }
  }
  std::vector<size_t> piece_ids;
  for (size_t i = 0; i < ids.size(); ++i) {
    // An id may hold another kind of container while its vector lies in pieces at 16 times that
    // id. A tombstoned id is not tried, so its old pieces are not answered.
    if (out[i].status == kVecAbsent || out[i].status == kVecNotVector) piece_ids.push_back(i);
  }
  read_pieces(engine, ids, out, piece_ids);
  // Rounded down to a whole 4096-byte page: a durable end of 10000 gives 8192.
  const uint64_t limit = engine.durable_end.load(std::memory_order_acquire) & ~uint64_t{4095};
  for (size_t b = 0; b < headers.size(); b += kHeaderBatch) {
    const size_t e = std::min(headers.size(), b + kHeaderBatch);
    std::vector<objects::RunLinesRequest> reqs;
    for (size_t n = b; n < e; ++n) {
      const RunHeaderView h = run_header_view(current.data() + 64 * headers[n]);
      reqs.push_back({h.locator, h.lines, limit});
    }
    std::vector<uint8_t> lines;
    auto got = objects::vector_run_page_decode(engine, reqs, lines);
    if (!got.ok()) return got.error();
    for (size_t n = b; n < e; ++n) {
      const uint8_t* header = current.data() + 64 * headers[n];
      const RunHeaderView h = run_header_view(header);
      VectorById& v = out[headers[n]];
      if (h.dtype != kDtypeF32) {
        v = {kVecBadDtype, h.dtype, {}};
        continue;
      }
      const objects::RunLinesSpan sp = got.value()[n - b];
      const std::span<const uint8_t> span =
          sp.present ? std::span<const uint8_t>(lines.data() + sp.start, sp.len) : std::span<const uint8_t>();
      const RunBind bind = run_binds_header(header, span);
      if (bind.broken) {
        runtime::counter_bump(runtime::vec_run_extra[runtime::VecRunExtra::kRunsBroken], 1);
        v = {kVecBroken, static_cast<int64_t>(bind.line), {}};
        continue;
      }
      // The binding has shown that the lines hold dims components, so the extraction stays inside
      // the span.
      v = {kVecRun, 0, std::vector<float>(h.dims)};
      run_extract_floats(span, h.dims, v.x.data());
    }
  }
  return out;
}

std::string vector_status_refusal(uint64_t id, const VectorById& v) {
  const std::string sid = std::to_string(id);
  switch (v.status) {
    case kVecTornPieces:
      return "vector " + sid + "'s layout-1 pieces cannot be read whole (piece " + std::to_string(v.detail) + ")";
    case kVecBadDtype:
      return "vector " + sid + " records dtype " + std::to_string(v.detail) + "; f32 (dtype 1) only";
    case kVecBroken:
      return "RUN_BROKEN: vector " + sid + "'s run does not bind to its header at line " + std::to_string(v.detail);
    default:
      return "COULD NOT JUDGE vector " + sid + " (code " + std::to_string(v.detail) + ")";
  }
}

}  // namespace orvane_engine::vectors
