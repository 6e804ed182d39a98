// The 64-byte container: the slot of the shard log and of every file derived
// from it, 64 to a 4096-byte page, never straddling a page. Every field is
// little-endian:
//
//   byte 0      kind (high nibble: the family)
//   byte 1      subtype, per kind
//   bytes 2-5   u32 generation: among the containers of one id the highest
//               generation is current, a tie going to the later log offset
//   bytes 6-7   u16, per kind (1 in pads, tombstones, single-container records)
//   bytes 8-15  u64 id
//   bytes 16-63 payload
//
// An all-zero slot is empty (runway extents, unwritten image slots). Slots the
// engine writes and leaves unused hold pad containers instead, so a reader
// can tell "written, nothing here" from "never written".
//
// Also here: the classifiers every log walker shares (grid run headers and
// their header pages, the dense image's shard proof) and the layout of an
// owned object derived from its head container.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_engine {

inline constexpr size_t kContainerBytes = 64;
inline constexpr uint64_t kPageBytes = 4096;
inline constexpr uint64_t kContainersPerPage = kPageBytes / kContainerBytes;

using Container = std::array<uint8_t, kContainerBytes>;

// ---- magics ----------------------------------------------------------------

// The u64 whose big-endian bytes spell `text`; stored little-endian like every
// field, so a file shows the eight characters reversed.
constexpr uint64_t magic_u64(std::string_view text) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(text[i]);
  return v;
}

inline constexpr uint64_t kMagicGridHeader = magic_u64("KORVELGC");
inline constexpr uint64_t kMagicGridStore = magic_u64("KORVELGS");
inline constexpr uint64_t kMagicIndexMap = magic_u64("KORVELIX");
inline constexpr uint64_t kMagicRunHeader = magic_u64("KORVELR2");

// The u64 whose little-endian bytes spell `text`: the file holds the eight
// characters in reading order. The k-NN records carry their tags this way.
constexpr uint64_t text_u64(std::string_view text) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(text[i]);
  return v;
}

// The k-NN slot and entry-set tags at bytes 16-23 of a family-1 record; the
// one definition the index writer, its readers and the placement rules use.
inline constexpr uint64_t kMagicKnnAdj = text_u64("KNN_AJD1");
inline constexpr uint64_t kMagicKnnEntry = text_u64("KNN_ENT1");
static_assert(kMagicKnnAdj == 0x31444A415F4E4E4Bull && kMagicKnnEntry == 0x31544E455F4E4E4Bull);

// ---- kinds and families ----------------------------------------------------

inline constexpr uint8_t kKindPad = 0x00;
inline constexpr uint8_t kKindTombstone = 0x01;
inline constexpr uint8_t kKindEdge = 0x20;
inline constexpr uint8_t kKindSimHash = 0x40;
inline constexpr uint8_t kKindVectorRun = 0x44;  // 'D'
inline constexpr uint8_t kKindCellLine = 0x48;   // 'H'
inline constexpr uint8_t kKindArithCommit = 0x90;

inline constexpr uint8_t kFamilyPadTombstone = 0x0;
inline constexpr uint8_t kFamilyRecord = 0x1;
inline constexpr uint8_t kFamilyEdge = 0x2;
inline constexpr uint8_t kFamilyObject = 0x3;
inline constexpr uint8_t kFamilyVector = 0x4;
inline constexpr uint8_t kFamilyFatHeader = 0x6;
inline constexpr uint8_t kFamilyFatNode = 0x7;
inline constexpr uint8_t kFamilyArith = 0x9;
inline constexpr uint8_t kFamilyColumnHeader = 0xC;
inline constexpr uint8_t kFamilyColumnData = 0xD;
inline constexpr uint8_t kFamilyTx = 0xE;

// T_X subtypes (byte 1 of a family-0xE container).
inline constexpr uint8_t kTxRunHeader = 5;    // ID-run RunHeader, in ".runs"
inline constexpr uint8_t kTxPlaneManifest = 6;
inline constexpr uint8_t kTxGridStoreMarker = 12;
inline constexpr uint8_t kTxGridHeader = 13;
inline constexpr uint8_t kTxKnownSubtypeMax = 13;

// Byte offsets of the common header.
inline constexpr size_t kAtKind = 0;
inline constexpr size_t kAtSubtype = 1;
inline constexpr size_t kAtGeneration = 2;
inline constexpr size_t kAtU16 = 6;
inline constexpr size_t kAtId = 8;

// ---- field reads -----------------------------------------------------------
// `c` points at 64 readable bytes.

// One unaligned load or store on a little-endian host (the byte loops cost a
// shift per byte at -O2, and the readers call these per field of every
// container); the loops stay for a big-endian one.
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (size_t i = 8; i-- > 0;) v = (v << 8) | p[i];
  }
  return v;
}
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 4);
  } else {
    v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
        static_cast<uint32_t>(p[3]) << 24;
  }
  return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (size_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
inline void store_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    for (size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

inline uint8_t container_kind(const uint8_t* c) { return c[kAtKind]; }
inline uint8_t container_family(const uint8_t* c) { return c[kAtKind] >> 4; }
inline uint8_t container_subtype(const uint8_t* c) { return c[kAtSubtype]; }
inline uint32_t container_generation(const uint8_t* c) { return load_le32(c + kAtGeneration); }
inline uint16_t container_u16(const uint8_t* c) {
  return static_cast<uint16_t>(c[kAtU16] | c[kAtU16 + 1] << 8);
}
inline uint64_t container_id(const uint8_t* c) { return load_le64(c + kAtId); }

// The little-endian u64 at [position, position + 8) of a container or page
// buffer of `length` bytes. A position whose 8 bytes are not all inside the
// buffer panics (an index out of bounds).
uint64_t container_read_u64(const uint8_t* buffer, size_t length, size_t position);

// ---- what a container is ---------------------------------------------------

// All 64 bytes zero. Inline and word by word: the replays and scans ask it of
// every container they step through. Each word is loaded on its own: g++
// turns a copy of the whole container into a local array, and a loop over
// that, into a round trip through the stack that costs about ten times the
// loads.
inline bool container_is_empty(const uint8_t* c) {
  uint64_t any = 0;
  for (size_t k = 0; k < kContainerBytes; k += 8) {
    uint64_t w;
    std::memcpy(&w, c + k, sizeof w);
    any |= w;
  }
  return any == 0;
}
// Exactly a pad container: kind 0, generation 0, u16 1, zeros elsewhere.
bool container_is_pad(const uint8_t* c);
// A family-0 kind with bit 0 set ((byte 0 & 0xF1) == 0x01), whatever the
// generation: what the log replay treats as a tombstone.
inline bool container_is_tombstone_kind(const uint8_t* c) { return (c[kAtKind] & 0xF1) == 0x01; }
// A tombstone of an edge id (byte 1 bit 0 set).
inline bool container_is_edge_tombstone(const uint8_t* c) {
  return container_is_tombstone_kind(c) && (c[kAtSubtype] & 1) != 0;
}
// Any container with (byte 0 & 0xF1) == 0x20.
inline bool container_is_edge(const uint8_t* c) { return (c[kAtKind] & 0xF1) == kKindEdge; }
// A kind that can be served as an id's record: family 0x1; family 0x4 but not
// the cell line 0x48; family 0xE with byte 1 bit 7 set and (byte 1 & 0x7C) != 8.
// The generation is not looked at (a record head of generation 0 is not served).
bool container_is_record_head(const uint8_t* c);

// How a container read from an image slot stands for its id.
enum class SlotPresence : uint8_t {
  kAbsent = 0,     // empty, pad, or a kind that serves nothing
  kPresent = 1,    // a record head with a non-zero generation
  kTombstone = 2,  // a tombstone kind with a non-zero generation
};
SlotPresence image_slot_presence(const uint8_t* c);

// ---- containers the engine writes itself -----------------------------------

Container pad_container();
void write_pad(uint8_t* c);

// An id tombstone (byte 1 = 0) or an edge tombstone (byte 1 = 1): kind 0x01,
// the generation, u16 1, the id, zero payload.
Container tombstone_container(uint64_t id, uint32_t generation, bool edge);

// ---- the grid store marker -------------------------------------------------
// Page 0 of a grid store's log: container 0 is kind 0xE0, subtype 12, zero
// generation, the magic KORVELGS at 8; containers 1..63 are pads.

// Recognised by container 0 alone: family 0xE, subtype 12, bytes 2-5 zero
// and the magic (the kind's low nibble and bytes 6-7 are not looked at).
bool container_is_grid_store_marker(const uint8_t* c);
std::array<uint8_t, kPageBytes> grid_store_marker_page();

// ---- vector runs -----------------------------------------------------------
// A float vector in run form is a sequence of cell lines (kind 0x48) followed
// by its RUN header (kind 0x44): label cell + one cell per two dims, seven
// cells to a line.

inline constexpr uint32_t kCellsPerLine = 7;
inline constexpr uint32_t kMaxRunLines = 65535;
inline constexpr size_t kRunAtDims = 16;        // u32
inline constexpr size_t kRunAtLines = 20;       // u32
inline constexpr size_t kRunAtRunGeneration = 24;  // u32
inline constexpr size_t kRunAtDtype = 28;       // u8
inline constexpr size_t kRunAtLocator = 52;     // u64: log offset of line 0

// ceil(dims / 2) + 1.
inline uint64_t vector_run_cells(uint32_t dims) { return (static_cast<uint64_t>(dims) + 1) / 2 + 1; }
// ceil(cells / 7).
inline uint64_t vector_run_lines(uint32_t dims) { return (vector_run_cells(dims) + kCellsPerLine - 1) / kCellsPerLine; }
// Cells used by line `line` (0-based) of a run of `dims` dims.
uint32_t vector_run_cells_in_line(uint32_t dims, uint64_t line);

// ---- grid run headers ------------------------------------------------------

struct RunHeaderClass {
  enum class Tag : uint8_t { kNotAHeader = 0, kTxRun = 1, kGrid = 2, kInvalid = 3, kForeign = 4 };
  Tag tag = Tag::kNotAHeader;
  uint64_t run_bytes = 0;    // kTxRun: the run ends run_bytes after the header's offset
  uint32_t runs = 0;         // kGrid: run headers on the header page
  uint64_t header_page = 0;  // kGrid: log offset of the header page
};

// Classifies one log container at `log_offset`; `end` is the log bound a run
// must not pass (the durable end or the scanned length). Never fails:
// malformed headers are kInvalid, ones this release cannot read kForeign.
RunHeaderClass run_header_classify(const uint8_t* c, uint64_t log_offset, uint64_t end);

struct RunHeaderAt {
  uint64_t log_offset;
  Container bytes;
};

struct PageClass {
  enum class Tag : uint8_t { kHeaders = 0, kNotAHeaderPage = 1, kForeign = 2 };
  Tag tag = Tag::kNotAHeaderPage;
  std::vector<RunHeaderAt> headers;  // kHeaders, in slot order
  std::string text;                  // kForeign: the refusal
};

// Classifies the header page (4096 bytes at `page`) that a kGrid header names,
// holding `runs` run headers in slots 1..runs and pads after them.
PageClass page_run_headers_classify(const uint8_t* page, uint64_t page_offset, uint32_t runs, uint64_t end);

// The refusal of a kForeign header.
std::string foreign_grid_header_text(const uint8_t* c, uint64_t log_offset);

// ---- dense image shard proof -----------------------------------------------

// The shard index that the non-empty slots of a dense image buffer (slot 0 the
// header, the container of id g in slot g / n + 1) prove, or none when they
// prove nothing or disagree. n_shards 0 is taken as 1.
std::optional<uint64_t> image_page_proves_shard(const uint8_t* buffer, size_t length, uint64_t n_shards);

// ---- owned objects ---------------------------------------------------------

// Head fields read here (little-endian offsets within the head container).
inline constexpr size_t kHeadLayoutByte = 1;      // u8: 2 selects layout 2, else layout 1
inline constexpr size_t kHeadSize = 24;           // u64 object size in bytes
inline constexpr size_t kHeadExtraCount = 32;     // u32, layout 2: a further container count
inline constexpr size_t kHeadPayloadCount = 40;   // u64, layout 2: payload containers
inline constexpr size_t kHeadBlockCount = 60;     // u32 block count (two u16 halves, low first)

// Largest block count a head may name.
inline constexpr uint32_t kMaxObjectBlocks = 315;

struct ObjectHeadLayout {
  uint64_t size;                 // the object size
  uint64_t manifest_containers;  // ceil(block_count / 5)
  uint64_t payload_containers;   // layout 1: ceil(size / 44); layout 2: the u64 at 40
  uint64_t page_count;           // pages the object spans
  uint32_t extra_containers;     // layout 2: the u32 at 32; layout 1: 0
  uint32_t block_count;          // the block count at 60
  uint8_t layout;                // 1 or 2
  bool single_page;              // the whole object fits in one page
};

// The layout an owned object's head describes, or nullopt when its figures
// cannot describe a real object. A head shorter than 64 bytes is a
// programming error and panics; bytes past 64 are not read.
std::optional<ObjectHeadLayout> object_head_layout(std::span<const uint8_t> head);

}  // namespace orvane_engine
