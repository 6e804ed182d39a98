// Append validation: the checks a batch passes before anything of it is
// reserved or marked, so that a refused batch leaves the log, the cursor, the
// superblock and the live state as they were.
//
// Two kinds of rule keep vector data consistent: the shape of every vector
// run in the batch (cell lines 0x48 in order, then their RUN header 0x44),
// and one kind per id across the batch and the log (an id is a vector run or
// a record, never both; a vector is never stored in both layouts). A batch
// holding the grid store marker is refused too: written to a blank log it
// would make the store a grid store at its next open.
//
// Thread-safety: no engine lock of its own; the fetches take the read sides
// of the live index. The rules hold against what is already in the log: an
// append racing with this one on the same ids is not seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/store/append_layout.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::write {

// Why a run of the batch is malformed.
struct RunRuleViolation {
  std::string_view message;
  uint64_t container = 0;  // index of the offending container in the batch
  uint64_t vector = 0;     // the run's label, or the header's id
};

// The well-formed runs of the batch (length / 64 containers, in order), or
// the first rule a run breaks.
base::Outcome<uint64_t, RunRuleViolation> run_header_rules_check(const uint8_t* batch, uint64_t length);

// "[a, b, ...]": the first eight ids.
std::string first_ids_text(std::span<const uint64_t> ids);
// "{n} id(s), e.g. [a, b, ...]": the count and the first eight ids.
std::string id_list_text(std::span<const uint64_t> ids);

// "{kind}: ids=[a, b]; {reason}; nothing written".
std::string join_ids_text(std::string_view kind, std::span<const uint64_t> ids, std::string_view reason);

// A record of a batch in the kind rules: family 0x1 with bit 0 clear; family
// 0xE with byte 1 bit 7 set and (byte 1 & 0x7C) != 8; family 0x4 but the RUN
// header and the cell line.
bool container_is_validated_record(const uint8_t* c);

// append_validate_kinds: the refusal text, or stamp_runs (1 when the batch
// holds a cell line or a RUN header, whose headers the write then stamps).
base::Result<uint8_t> append_validate_kinds(store::ShardEngine& engine, const uint8_t* batch, uint64_t length);

// Log extents that hold no RUN header. On a store holding vector runs the
// validation must know whether each record id's current container is a RUN
// header; an id whose current container lies in such an extent is not one,
// and its container need not be read. A log offset is written once while an
// engine lives (later bytes there are only the pads of a failed extent or a
// punched hole, neither a header), so an extent noted after its validated
// batch (stamp_runs 0: no cell line, no header) was committed and found
// durable stays true for the engine's life. The table keeps the latest
// extents of the latest engines; what it forgets is only read again.
void note_run_free_extent(const store::ShardEngine& engine, uint64_t start, uint64_t end);
// Whether `offset` lies in an extent noted for `engine`.
bool offset_is_run_free(const store::ShardEngine& engine, uint64_t offset);
// The ids of `ids` whose current container is a RUN header of that id, in
// list order; containers in noted extents are not read.
std::vector<uint64_t> run_header_holders(store::ShardEngine& engine, std::span<const uint64_t> ids);

// The batch read once: copies `piece` of a containers batch into `dst` (its
// containers, then pads up to the piece's end; stamps nothing) while taking
// append_validate_kinds' first look at each container. Answers true when that
// look is all the validation of the batch's containers in the piece amounts
// to on a store that holds no vector runs: none is a cell line, a RUN header
// or the grid store marker. False: the copy is not to be written, and the
// batch goes through append_validate_kinds. The stores bypass the cache: the
// slot is read by the device, not by this thread.
bool fill_append_piece_validating(const store::AppendBatch& batch, store::PieceSpan piece, uint8_t* dst);

// The same look and copy cut into up to `parts` spans of whole containers,
// run at once on the process pool (the caller takes one). Fewer parts, down
// to one on this thread, when the piece is short, when another such look
// and copy is under way (the cores are then better left to the appenders),
// when the caller is a pool worker or when the pool cannot be had. The
// answer and the bytes in `dst` are those of fill_append_piece_validating.
bool fill_append_piece_validating_wide(const store::AppendBatch& batch, store::PieceSpan piece, uint8_t* dst, uint64_t parts);

// One part of that look and copy: [src, src + len) of whole containers
// streamed into 64-byte aligned `dst` while each is looked at; false at the
// first container that asks for the whole validation, or once `stop` (when
// given) is seen raised at a page boundary. What was copied before then is
// not to be written.
bool look_and_stream(const uint8_t* src, uint8_t* dst, uint64_t len, const std::atomic<bool>* stop);

// The parts a piece of `data_len` bytes of containers is worth cutting into:
// a pool worker takes tens of microseconds to wake, so a piece is cut only
// where each part still copies for about as long.
uint64_t validating_fill_parts(uint64_t data_len);

}  // namespace orvane_engine::write
