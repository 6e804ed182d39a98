/*
 * Writes a parsed word-vector table into a shard's log as 64-byte pieces and rebuilds the table
 * from such a log. emb_load_glove parses the file and picks a generation before it appends, then
 * checkpoints and installs the table; emb_reload scans the log, keeps the newest version of each
 * piece id, joins the payloads in id order and installs the parsed result. Both install last, so
 * an error on the way leaves the current table in place.
 */
#include "orvane_engine/src/vectors/emb_load.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/log_walk.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/vectors/emb_table.hpp"
#include "orvane_engine/src/vectors/vector_layout.hpp"
#include "orvane_engine/src/write/append.hpp"

namespace orvane_engine::vectors {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kWindow = 4u << 20;
constexpr uint64_t kCheckBatch = 65536;

bool emb_piece_kind(uint8_t kind) { return (kind >> 4) == 0xB; }

// The generation the pieces of a new load take: one above the pieces at the
// ids it writes (1 on a shard without any), or the refusal when one of those
// ids holds another record.
base::Result<uint32_t> piece_generation(store::ShardEngine& engine, uint64_t pieces) {
  uint32_t highest = 0;
  std::vector<uint64_t> ids;
  for (uint64_t first = 0; first < pieces; first += kCheckBatch) {
    const uint64_t n = std::min(kCheckBatch, pieces - first);
    ids.resize(n);
    for (uint64_t i = 0; i < n; ++i) ids[i] = first + i;
    std::vector<uint8_t> slots(64 * n, 0);
    read::fetch_execute(engine, ids, slots.data(), slots.size());
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* c = slots.data() + 64 * i;
      // A slot whose first 16 bytes are zero counts as an id without a record.
      if (std::all_of(c, c + 16, [](uint8_t b) { return b == 0; })) continue;
      if (!emb_piece_kind(c[0])) {
        char kind[8];
        std::snprintf(kind, sizeof kind, "0x%02x", c[0]);
        return base::error("emb_load: id " + std::to_string(first + i) + " of " + engine.path +
                           " holds a container of kind " + kind + "; the table's " + std::to_string(pieces) +
                           " pieces take ids 0.." + std::to_string(pieces - 1) +
                           " and would shadow it: refused, nothing written");
      }
      highest = std::max(highest, le32(c + 2));
    }
  }
  // A wrap to 0 would make the new pieces lose to the old ones in emb_reload.
  if (highest == UINT32_MAX) return base::error("emb_load: the pieces of " + engine.path + " are at generation " +
                                                std::to_string(highest) + ", which has no successor: nothing written");
  return highest + 1;
}

}  // namespace

base::Result<std::pair<uint64_t, uint64_t>> emb_load_glove(store::ShardEngine& engine, const std::string& path,
                                                           uint64_t max_words) {
  auto parsed = glove_parse(path, max_words);
  if (!parsed.ok()) return base::error(parsed.take_error());
  const EmbTableRef table = parsed.value();
  const base::HugeVector<uint8_t> blob = emb_blob_build(*table);
  // Rounds up as emb_pieces_build does, so the ids checked are the ids written: 100 bytes take
  // (100 + 43) / 44 = 3 pieces.
  const uint64_t pieces = std::max<uint64_t>(1, (blob.size() + kEmbPieceBytes - 1) / kEmbPieceBytes);
  auto gen = piece_generation(engine, pieces);
  if (!gen.ok()) return base::error(gen.take_error());
  const base::HugeVector<uint8_t> bytes = emb_pieces_build(blob, gen.value());
  auto appended = write::shard_append_body(engine, bytes.data(), bytes.size());
  if (!appended.ok()) return base::error(appended.take_error());
  io::IoStatus cp = opening::shard_checkpoint_body(engine);
  if (!cp.ok()) return base::error(cp.error().text());
  emb_store_install(table);
  return std::pair<uint64_t, uint64_t>{table->dims, table->words.size()};
}

base::Result<std::pair<uint64_t, uint64_t>> emb_reload(store::ShardEngine& engine) {
  if (engine.holds_grid_runs) return base::error(store::grid_store_walker_refused("emb_scan_chunks").text());
  // Rounds down to whole pages: 10000 becomes 8192.
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  struct Piece {
    uint32_t generation;
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  // Per piece id its newest version: the highest generation, then the later
  // offset.
  std::map<uint64_t, Piece> pieces;
  const io::ShardPages pages = engine.pages();
  auto visit = [&](uint64_t off, const uint8_t* bytes, uint64_t len) {
    for (uint64_t at = 0; at + 64 <= len; at += 64) {
      const uint8_t* c = bytes + at;
      if (!emb_piece_kind(c[0])) continue;
      const uint64_t id = le64(c + 8);
      const uint32_t gen = le32(c + 2);
      const uint64_t o = off + at;
      auto [it, fresh] = pieces.try_emplace(id);
      Piece& p = it->second;
      // Keeps the held version if it is newer, so the result does not hang on the visiting order:
      // generation 2 at offset 64 stays when generation 1 turns up at 640.
      if (!fresh && (gen < p.generation || (gen == p.generation && o < p.offset))) continue;
      // The stored length is capped at 44, so the copy ends by byte 60 of the container.
      const size_t n = std::min<size_t>(c[1], kEmbPieceBytes);
      p = {gen, o, std::vector<uint8_t>(c + 16, c + 16 + n)};
    }
  };
  // Window starts are multiples of 64, so no container is split between two windows.
  for (uint64_t w = 0; w < end; w += kWindow) {
    io_conveyor::IoStatus st = scan::scan_range_tiered_on_span(pages, scan::span_source_log(pages), w,
                                                          std::min(end, w + kWindow), scan::SpanAdmit{}, visit);
    if (!st.ok()) return base::error(st.error().text());
  }
  if (pieces.empty()) return base::error("no T_EMB weights in store");
  std::vector<uint8_t> blob;
  // The map iterates in ascending id, which is the blob's byte order. After a shorter load the
  // older load's higher ids are still here; their bytes fall behind the new blob, where
  // emb_blob_parse, which stops after its word count, does not read them.
  for (const auto& [id, p] : pieces) blob.insert(blob.end(), p.bytes.begin(), p.bytes.end());
  auto table = emb_blob_parse(blob);
  if (!table.ok()) return base::error(table.take_error());
  emb_store_install(table.value());
  return std::pair<uint64_t, uint64_t>{table.value()->dims, table.value()->words.size()};
}

}  // namespace orvane_engine::vectors
