// The objects room: owned objects, byte strings stored as runs over the logs
// of one handle's engines: the run format and block layout, priors and
// generations, the page writer, put and its journal, delete, the read plan,
// heads, blocks, the CELL read, the get, and the line gather of layout-2 runs.
// A put over several logs is all or nothing, also across a kill. Callers:
// dravik's object NIFs, the vector room (layout-2 vectors are such runs) and
// benchmarks.
//
// Object runs: how an owned object of B bytes is laid out in containers.
//
// An object of at most 20 bytes is one inline container (kind 0x10). A
// longer one is a run: a head (kind 0x12, layout 1), ceil(blocks / 5)
// manifest containers (kind 0x36) holding one block locator per block, and
// ceil(B / 44) cell containers (kind 0x34) of 44 bytes each. A run's pages
// are dealt to its blocks in order, and block b lives in the log of shard
// (home + b). A CELL run (layout 2) replaces the cells by geometry
// containers and, per block, one block header (kind 0x48, subtype 4) and
// data containers of 56 bytes (kind 0x48, subtype 7).
//
// A block locator is (shard << 48) | (log offset of the block's first
// container / 64).
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvane_engine::objects {

inline constexpr uint8_t kKindInline = 0x10;
inline constexpr uint8_t kKindRunHead = 0x12;
inline constexpr uint8_t kKindCell = 0x34;
inline constexpr uint8_t kKindManifest = 0x36;
inline constexpr uint8_t kKindCellRun = 0x48;
inline constexpr uint8_t kCellBlockHeader = 0x04;
inline constexpr uint8_t kCellData = 0x07;

inline constexpr uint64_t kInlineMax = 20;
inline constexpr uint64_t kCellBytes = 44;
inline constexpr uint64_t kDataBytes = 56;
inline constexpr uint64_t kLocatorsPerManifest = 5;
inline constexpr uint32_t kMaxBlocks = 315;
inline constexpr uint64_t kPage = 4096;
inline constexpr uint64_t kPageSlots = 64;

// Fits values of a layout.
inline constexpr uint8_t kSpans = 0;
inline constexpr uint8_t kFits = 1;
inline constexpr uint8_t kNoRun = 2;  // an invalid head, or an inline object

struct ObjectLayout {
  uint64_t stream_len = 0;  // B
  uint64_t manifest = 0;    // M
  uint64_t data = 0;        // layout 1: C cells; layout 2: D data containers
  uint64_t pages = 0;       // P
  uint64_t geometry = 0;    // G (layout 2)
  uint32_t blocks = 0;
  uint8_t layout = 1;
  uint8_t fits = kNoRun;

  // T: the run's containers.
  uint64_t containers() const;
  bool operator==(const ObjectLayout&) const = default;
};

inline uint64_t locator_shard(uint64_t locator) { return locator >> 48; }
inline uint64_t locator_offset(uint64_t locator) { return (locator & ((uint64_t{1} << 48) - 1)) * 64; }
inline uint64_t locator_of(uint64_t shard, uint64_t offset) { return (shard << 48) | (offset >> 6); }

// The layout-1 plan of a B-byte object over `n_shards` shards (at most that
// many blocks, at most 315, one when the run fits a page); none when the
// object is inline (B < 21) or too large.
std::optional<ObjectLayout> object_layout_plan(uint64_t stream_len, uint64_t n_shards);

// Block b's pages: its first run-relative page and its page count.
std::pair<uint64_t, uint64_t> block_pages(const ObjectLayout& layout, uint64_t b);

// The byte range [start, end) of block b in the object's stream.
std::pair<uint64_t, uint64_t> object_layout_blocks_body(const ObjectLayout& layout, uint64_t b);

// Layout 2: the data containers before run-relative index x.
uint64_t object_data_ordinal(const ObjectLayout& layout, uint64_t x);

// The stream position of run-relative index x (where its bytes start).
uint64_t stream_position(const ObjectLayout& layout, uint64_t x);

struct Shape {
  uint32_t attribute = 0;
  uint32_t rank = 0;
  uint64_t row_len = 0;
  uint64_t rows = 0;
  std::array<uint32_t, 4> dims{};  // past the rank: 0
  bool operator==(const Shape&) const = default;
};

// The shapes of 5-word groups; none when a group is no shape.
std::optional<std::vector<Shape>> geometry_shapes_parse(std::span<const uint64_t> values);

// The layout a head container describes; fits = kNoRun when its counts
// cannot describe a run. Byte 0 is not looked at.
ObjectLayout object_head_decode(std::span<const uint8_t> head);

// Writes containers a .. a + n - 1 of a run into dst (n = dst.size() / 64):
// the head as given at index 0, the others built from `values`, `stream`
// (exactly the bytes the range carries), the head's id and `generation`.
// Answers the refusal text, or none.
std::optional<std::string> object_run_fill(std::span<uint8_t> dst, const ObjectLayout& layout, uint64_t a,
                                           std::span<const uint8_t> head, std::span<const uint64_t> values,
                                           std::span<const uint8_t> stream, uint32_t generation);

// A pad container: zero but for the u16 1 at byte 6.
void fill_pads(uint8_t* from, uint8_t* to);

// The head container of a run or an inline object.
struct HeadFields {
  uint64_t id = 0;
  uint64_t tag = 0;
  uint64_t stream_len = 0;
  uint32_t generation = 0;
  std::span<const uint8_t> inline_bytes;  // at most 20
  uint64_t anchor = 0;                    // runs: the head's own log offset
  uint32_t blocks = 0;                    // runs
};
std::array<uint8_t, 64> inline_head(const HeadFields& f);
std::array<uint8_t, 64> run_head(const HeadFields& f);

}  // namespace orvane_engine::objects
