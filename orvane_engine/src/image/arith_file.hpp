// The arith image files beside a shard log: the dense, id-addressed image
// "{log}.arith" (magic KORVELA1, ended by a KORVELAC commit record) and, for a
// shard of a partitioned store, the vector arith image "{log}.varith"
// (KORVELV1). Position 0 is the header, position s + 1 holds slot s; every
// unwritten byte reads as zero and a zero slot is empty.
//
// This is the one place that knows the files' bytes: the container classes
// the images hold, slot addressing, header and commit encoding, and the three
// read-side checks. The checks never fail on a bad file: a defect answers
// absent / none / not committed; only the commit read reports I/O errors.
//
// Thread-safety: pure functions, or opens of their own descriptors.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/place_digest.hpp"
#include "orvane_engine/src/image/build_frame.hpp"

namespace orvane_engine::image {

// The u64 whose big-endian bytes spell the text, as the files store it.
constexpr uint64_t file_magic(const char (&text)[9]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(text[i]);
  return v;
}
inline constexpr uint64_t kArithMagic = file_magic("KORVELA1");
inline constexpr uint64_t kVarithMagic = file_magic("KORVELV1");
inline constexpr uint64_t kArithCommitMagic = file_magic("KORVELAC");

// No slot index at or past it can be held.
inline constexpr uint64_t kDenseSlotLimit = 4294967295ull;
// The vector arith image's pages are keyed with this bit on the belt.
inline constexpr uint64_t kVectorPageBit = 1ull << 62;

// --- container fields and classes -------------------------------------------

inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

inline uint64_t container_id(const uint8_t* c) { return load_u64(c + 8); }
inline uint32_t container_generation(const uint8_t* c) { return load_u32(c + 2); }
inline uint8_t container_family(const uint8_t* c) { return c[0] >> 4; }
// Eight words ORed: every tail page and fresh image slot is checked whole,
// inline for the passes' loops.
inline bool container_is_zero(const uint8_t* c) {
  uint64_t any = 0;
  for (int i = 0; i < 64; i += 8) {
    uint64_t w;
    std::memcpy(&w, c + i, 8);
    any |= w;
  }
  return any == 0;
}

// Nodes (family 1), vector containers (family 4 but kind 0x48) and vector RUN
// headers (family 0xE with byte 1 bit 7 set, (byte 1 & 0x7C) != 8): stored
// byte for byte.
bool is_node_class(const uint8_t* c);
// Family 0 with (byte 0 & 0xF1) = 0x01 and byte 1 bit 0 clear: stored as a
// presence stub.
bool is_stub_kind(const uint8_t* c);
inline bool is_placed(const uint8_t* c) { return is_node_class(c) || is_stub_kind(c); }
// (byte 0 & 0xF1) = 0x01 with byte 1 bit 0 set.
bool is_tombstone(const uint8_t* c);
inline bool is_edge(const uint8_t* c) { return container_family(c) == 0x2; }
// What the ID-run plane indexes of the log: edges and edge tombstones. The
// full build and the janitor's edge back-fill send exactly these.
inline bool plane_bound_container(const uint8_t* c) { return is_edge(c) || is_tombstone(c); }
// A grid-cell RUN header: family 0xE with (byte 1 & 0xFC) = 0x88.
inline bool is_grid_cell_run_header(const uint8_t* c) { return container_family(c) == 0xE && (c[1] & 0xFC) == 0x88; }

// The kinds an image slot may hold: node-class containers and presence
// stubs, as slot_image_of writes them.
inline bool slot_kind_possible(const uint8_t* c) {
  const uint8_t family = c[0] >> 4;
  if (family == 0x1) return true;
  if (family == 0x4) return c[0] != 0x48;
  if (family == 0xE) return (c[1] & 0x80) != 0 && (c[1] & 0x7C) != 0x08;
  return c[0] == 0x01 && c[1] == 0;
}

// Whether slot bytes `c` read for `id` are what an image could hold there:
// nothing, or a kind slot_image_of writes carrying that id. The first test
// is the one a sound slot of a record passes; only the rest reads further.
inline bool image_slot_sound(const uint8_t* c, uint64_t id) {
  if (load_u64(c + 8) == id && slot_kind_possible(c)) return true;
  uint64_t any = 0;
  for (int k = 0; k < 64; k += 8) any |= load_u64(c + k);
  return any == 0;
}

// What slot of an image holds for the winner `c`: the container itself when
// node-class, else the presence stub {0x01, 0, max(gen, 1), 1, id, zeros}.
std::array<uint8_t, 64> slot_image_of(const uint8_t* c);

// --- routing and slots -----------------------------------------------------

enum class ImageKind : uint8_t { kArith = 0, kVector = 1 };

// Which image of shard i of n an id belongs to.
enum class Route : uint8_t { kOwn = 0, kVector = 1, kForeign = 2 };
Route route_of(uint64_t id, uint64_t n, uint64_t i);
// id / max(n, 1).
inline uint64_t arith_slot_of(uint64_t id, uint64_t n) { return id / (n == 0 ? 1 : n); }
// id & 15 for ids below 16, else 16 + 16 * ((id >> 4) / n) + (id & 15).
uint64_t vector_slot_of(uint64_t id, uint64_t n);
inline uint64_t slot_of(ImageKind kind, uint64_t id, uint64_t n) {
  return kind == ImageKind::kArith ? arith_slot_of(id, n) : vector_slot_of(id, n);
}
// Byte offset of slot s: 64 + 64 s.
inline constexpr uint64_t slot_offset(uint64_t s) { return kSlotBytes + kSlotBytes * s; }

// The vector arith image beside an arith image: its path less a trailing
// ".arith", then ".varith".
std::string varith_path_of(std::string_view arith_path);

// --- header and commit record ----------------------------------------------

struct ArithHeader {
  uint8_t flags0 = 0x91;
  uint8_t flags1 = 0;
  uint64_t slot_count = 0;
  uint64_t watermark = 0;
  uint64_t n_shards = 1;
  uint64_t shard_index = 0;
  uint64_t highest_id = 0;
};
// The 64 header bytes of an arith (KORVELA1) or vector (KORVELV1) image.
std::array<uint8_t, 64> encode_image_header(const ArithHeader& h, ImageKind kind);
// The header rules both checks share: high nibble 0x9, the magic, the
// complete bit and a u64 at 56 of 0 or 64.
bool header_bytes_valid(const uint8_t* page0, uint64_t magic);

struct ArithCommit {
  uint64_t versioned = 0;  // non-empty containers read below the watermark with a non-zero generation
  uint64_t stub_kind = 0;  // containers read below it with (byte 0 & 0xF1) = 0x01, byte 1 bit 0 clear
  uint64_t watermark = 0;
  // The digest of the image's non-empty slots (u64 at 40, byte 1 bit 0
  // set): a zeroed page reads as empty slots and a flipped bit as another
  // record, which only a sum over the slots tells from what was written. A
  // record without it was written before the digest was kept.
  std::optional<uint64_t> slot_digest;
};
inline constexpr uint8_t kCommitSlotDigest = 0x01;

// What the non-empty slot s holding `c` adds to the image's slot digest.
inline uint64_t slot_digest_of(uint64_t s, const uint8_t* c) noexcept { return base::place_digest(8 * (s + 1), c, 8); }
std::array<uint8_t, 64> encode_commit_record(const ArithCommit& c);

// --- read-side checks ------------------------------------------------------

struct ShardProof {
  bool proven = false;
  uint64_t shard = 0;
};
// The shard that the node-class slots of page 0 prove for n shards.
ShardProof page0_shard_proof(const uint8_t* page0, uint64_t n);

struct ArithHeaderFacts {
  uint64_t slot_count = 0;
  uint64_t watermark = 0;
  uint64_t n_shards = 1;  // 0 read as 1
  uint64_t shard_index = 0;
  uint64_t highest_id = 0;
  bool foreign_known = false;  // byte 0 bit 1
  bool foreign = false;        // byte 0 bit 2
  bool vector_beside = false;  // byte 0 bit 3
  bool kind44 = false;         // byte 1 bit 0
  bool first_versions = false; // byte 1 bit 1
  uint8_t flags0 = 0;
  uint8_t flags1 = 0;
  ShardProof proof;
  UniqueFd fd;  // the caller owns it
};
// Judges "{log}.arith" at `path`; nullopt = absent.
std::optional<ArithHeaderFacts> arith_header_check(const std::string& path);

struct VarithFacts {
  UniqueFd fd;
  uint64_t slot_count = 0;
};
// Judges "{base}.varith", the vector arith image of shard i of n (base: the
// log path); none for n < 2 (nothing opened), a bad header, another partition,
// a watermark other than `expected_watermark`, or an image that disagrees
// with itself as an arith image may not (its size, the slots of its first
// kSlotCheckBytes, its commit record and its slot digest).
std::optional<VarithFacts> varith_header_check(std::string_view base, uint64_t n, uint64_t i,
                                               uint64_t expected_watermark);

struct CommitAnswer {
  bool committed = false;
  uint64_t versioned = 0;
  uint64_t stub_kind = 0;
  std::optional<uint64_t> slot_digest;
};
// Reads position slot_count + 1 of the arith image at `path`.
IoResult<CommitAnswer> arith_commit_read(const std::string& path, uint64_t slot_count, uint64_t expected_watermark);

// Whether an image whose header passed arith_header_check agrees with what
// its header, commit record and log say, before anything adopts it: the
// file exactly as long as its slot count makes it, the slot count within the
// dense range, the watermark a container offset inside the log of
// `log_bytes`, the shard index inside the partition, the highest id inside
// the slots, every non-empty slot of its first kSlotCheckBytes a kind an
// image holds at the position of its id, and a commit record of the header's
// watermark whose slot digest is that of the slots, when all of them were
// read. Nothing when it agrees; else why not, as a short
// clause. Slots past kSlotCheckBytes are not read (an open reads no more of
// a large image than that, so neither a zeroed page nor a flipped bit past
// them is seen).
inline constexpr uint64_t kSlotCheckBytes = uint64_t{16} << 20;
inline constexpr uint64_t kSlotCheckPiece = uint64_t{1} << 20;
std::optional<std::string> arith_image_disagreement(const std::string& path, const ArithHeaderFacts& facts,
                                                    uint64_t log_bytes);
// The same judgement in two parts, for a caller that reads the image beside
// other work: the rules its header and size decide (no read), then those
// that read it (the slots, then the commit record). An image agrees when
// neither answers. The second part judges an image the first passed, and
// takes only the slot count, partition and watermark of `facts` (not its
// descriptor): a copy without one will do.
std::optional<std::string> arith_image_facts_disagreement(const ArithHeaderFacts& facts, uint64_t log_bytes);
std::optional<std::string> arith_image_reads_disagreement(const std::string& path, const ArithHeaderFacts& facts);

// Opens for the checks: O_DIRECT (counted); a missing file is absent; any
// other refusal retries buffered. Answers page 0 too, or nullopt.
std::optional<std::pair<UniqueFd, AlignedBuf>> open_and_read_page0(const std::string& path);

}  // namespace orvane_engine::image
