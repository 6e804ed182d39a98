/*
 * Recognises, builds and measures 64-byte containers in memory, with no I/O and no shared state. A
 * grid answer from run_header_classify names a header page, which page_run_headers_classify then
 * checks slot by slot with the same classifier. Separate functions derive a shard from where ids
 * sit in an image buffer, and an object's page count from its head. Malformed contents come back
 * as a tag or an empty optional, not as an exception.
 */
#include "base/src/panic.hpp"
#include "orvane_engine/src/store/container.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvane_engine {

uint64_t container_read_u64(const uint8_t* buffer, size_t length, size_t position) {
  // The first test keeps length - position from wrapping. In a 64-byte buffer position 56 is the
  // last that passes; 57 leaves 7 bytes and throws.
  if (position > length || length - position < 8) {
    throw std::out_of_range("container_read_u64: bytes [" + std::to_string(position) + ", " +
                            std::to_string(position + 8) + ") of a buffer of " + std::to_string(length));
  }
  return load_le64(buffer + position);
}

bool container_is_pad(const uint8_t* c) {
  for (size_t i = 0; i < kContainerBytes; ++i) {
    if (c[i] != (i == kAtU16 ? 1 : 0)) return false;
  }
  return true;
}

bool container_is_record_head(const uint8_t* c) {
  const uint8_t kind = c[kAtKind];
  const uint8_t sub = c[kAtSubtype];
  switch (kind >> 4) {
    case kFamilyRecord:
      return true;
    case kFamilyVector:
      return kind != kKindCellLine;
    case kFamilyTx:
      // Bit 7 marks a record head, but the run header subtypes are excluded with or without it:
      // 0x85 & 0x7C is 4 and passes, 0x88 & 0x7C is 8 and does not.
      return (sub & 0x80) != 0 && (sub & 0x7C) != 8;
    default:
      return false;
  }
}

SlotPresence image_slot_presence(const uint8_t* c) {
  // Tested before the kind, so a record head or tombstone of generation 0 counts as absent.
  if (container_generation(c) == 0) return SlotPresence::kAbsent;
  if (container_is_record_head(c)) return SlotPresence::kPresent;
  if (container_is_tombstone_kind(c)) return SlotPresence::kTombstone;
  return SlotPresence::kAbsent;
}

void write_pad(uint8_t* c) {
  std::fill(c, c + kContainerBytes, uint8_t{0});
  c[kAtU16] = 1;
}

Container pad_container() {
  Container c{};
  write_pad(c.data());
  return c;
}

Container tombstone_container(uint64_t id, uint32_t generation, bool edge) {
  Container c{};
  c[kAtKind] = kKindTombstone;
  c[kAtSubtype] = edge ? 1 : 0;
  store_le32(c.data() + kAtGeneration, generation);
  c[kAtU16] = 1;
  store_le64(c.data() + kAtId, id);
  return c;
}

bool container_is_grid_store_marker(const uint8_t* c) {
  return container_family(c) == kFamilyTx && c[kAtSubtype] == kTxGridStoreMarker && container_generation(c) == 0 &&
         container_id(c) == kMagicGridStore;
}

std::array<uint8_t, kPageBytes> grid_store_marker_page() {
  std::array<uint8_t, kPageBytes> page{};
  page[kAtKind] = 0xE0;
  page[kAtSubtype] = kTxGridStoreMarker;
  store_le64(page.data() + kAtId, kMagicGridStore);
  for (uint64_t slot = 1; slot < kContainersPerPage; ++slot) write_pad(page.data() + kContainerBytes * slot);
  return page;
}

uint32_t vector_run_cells_in_line(uint32_t dims, uint64_t line) {
  const uint64_t cells = vector_run_cells(dims);
  const uint64_t lines = vector_run_lines(dims);
  if (line + 1 < lines) return kCellsPerLine;
  if (line + 1 == lines) return static_cast<uint32_t>(cells - kCellsPerLine * (lines - 1));
  return 0;
}

// ---- grid run headers ------------------------------------------------------

namespace {

constexpr uint8_t kGridLayoutPlain = 2;
constexpr uint8_t kGridLayoutPacked = 3;  // bf16x4 / mxfp4x16 / bf16e4
constexpr uint8_t kGridDtypeMax = 14;
// Dtypes 5, 11 and 14: the only ones the packed layout carries.
constexpr uint32_t kPackedDtypes = 0x4820;

// The mask drops bit 7 and the two low bits, so subtypes 8 to 11 and 0x88 to 0x8B all match.
bool is_tx_run_subtype(uint8_t sub) { return (sub & 0x7C) == 8; }

bool tx_run_layout_known(uint8_t layout, uint8_t dtype) {
  if (layout == kGridLayoutPlain) return dtype >= 1 && dtype <= kGridDtypeMax;
  // The dtype comes straight from a container byte, and shifting a 32-bit value by 32 or more is
  // undefined, so the bound must be tested before the shift.
  if (layout == kGridLayoutPacked) return dtype < 32 && ((kPackedDtypes >> dtype) & 1) != 0;
  return false;
}

using Tag = RunHeaderClass::Tag;

RunHeaderClass tx_run_classify(const uint8_t* c, uint64_t off, uint64_t end) {
  const uint8_t sub = c[kAtSubtype];
  // Must come first: the checks below assume a known layout, and a header with an unknown one has
  // to be reported as foreign, not as malformed.
  if (!tx_run_layout_known(c[7], c[6])) return {Tag::kForeign};
  if ((c[kAtKind] & 1) != 0) return {Tag::kInvalid};
  const uint64_t count = load_le64(c + 16);
  if (count == 0) return {Tag::kInvalid};
  const uint64_t loc = load_le64(c + 24);
  if (loc % kContainerBytes != 0) return {Tag::kInvalid};
  if ((sub & 0x80) == 0 && container_id(c) != 0) return {Tag::kInvalid};
  // Saturates instead of wrapping, since a wrapped sum would be small and let a locator in front
  // of the header pass.
  const uint64_t first_data = off > std::numeric_limits<uint64_t>::max() - 64 ? std::numeric_limits<uint64_t>::max()
                                                                              : off + 64;
  if (loc < first_data) return {Tag::kInvalid};
  // Eight entries fill one 64-byte block, the last one possibly in part. With count 17, loc 8192
  // and the header at 4096, that is 3 blocks, the run ends at 8384 and run_bytes is 4288, which
  // includes the gap between header and data.
  const uint64_t blocks = count / 8 + (count % 8 != 0 ? 1 : 0);
  uint64_t run_end = 0;
  if (__builtin_mul_overflow(blocks, uint64_t{64}, &run_end) || __builtin_add_overflow(run_end, loc, &run_end)) {
    return {Tag::kInvalid};
  }
  if (run_end > end) return {Tag::kInvalid};
  RunHeaderClass r{Tag::kTxRun};
  r.run_bytes = run_end - off;
  return r;
}

}  // namespace

RunHeaderClass run_header_classify(const uint8_t* c, uint64_t off, uint64_t end) {
  if (container_family(c) != kFamilyTx) return {Tag::kNotAHeader};
  const uint8_t sub = c[kAtSubtype];
  if (sub == kTxGridHeader && container_generation(c) == 0 && load_le64(c + 24) == kMagicGridHeader) {
    if (off % kPageBytes != 0) return {Tag::kInvalid};
    const uint64_t page = load_le64(c + 16);
    // off + 4096 cannot wrap here: off is a page multiple below 2^64.
    if (page > end || page <= off + kPageBytes || page % kPageBytes != 0) return {Tag::kInvalid};
    const uint32_t runs = load_le32(c + 8);
    // A header page has 64 slots and its run headers start at slot 1, which leaves room for at
    // most 63.
    if (runs < 1 || runs > 63) return {Tag::kInvalid};
    RunHeaderClass r{Tag::kGrid};
    r.runs = runs;
    r.header_page = page;
    return r;
  }
  if (is_tx_run_subtype(sub)) return tx_run_classify(c, off, end);
  // Reached by subtypes that are neither run headers nor a matching grid header. The mask ignores
  // bits 7 and 0, so 14, 15 and 0x8E all give 14 and are foreign, while a 13 without the grid
  // magic gives 12 and is merely not a header.
  if ((sub & 0x7E) > kTxKnownSubtypeMax) return {Tag::kForeign};
  return {Tag::kNotAHeader};
}

PageClass page_run_headers_classify(const uint8_t* page, uint64_t page_off, uint32_t runs, uint64_t end) {
  PageClass out;
  if (runs < 1 || runs > 63) return out;
  // A full pass for foreign headers comes before any other verdict, so that one in a late slot is
  // still reported when an earlier slot is malformed. Merging the two loops would lose that.
  for (uint32_t slot = 1; slot <= runs; ++slot) {
    const uint8_t* c = page + 64 * slot;
    const uint64_t off = page_off + 64 * slot;
    if (run_header_classify(c, off, end).tag == Tag::kForeign) {
      out.tag = PageClass::Tag::kForeign;
      out.text = foreign_grid_header_text(c, off);
      return out;
    }
  }
  std::vector<RunHeaderAt> headers;
  for (uint32_t slot = 1; slot < kContainersPerPage; ++slot) {
    const uint8_t* c = page + 64 * slot;
    const uint64_t off = page_off + 64 * slot;
    if (slot > runs) {
      // Early returns leave the default tag, kNotAHeaderPage, and an empty header list; the list
      // is moved into the answer only once all slots have passed.
      if (!container_is_pad(c)) return out;
      continue;
    }
    // A kTxRun answer already ends at or before `end`.
    if (run_header_classify(c, off, end).tag != Tag::kTxRun) return out;
    // The classifier only demands data after the header's own container; here it must also lie
    // beyond the whole header page, or a run could overlap its sibling headers.
    if (load_le64(c + 24) < page_off + kPageBytes) return out;
    RunHeaderAt h{off, {}};
    std::copy(c, c + kContainerBytes, h.bytes.begin());
    headers.push_back(h);
  }
  out.tag = PageClass::Tag::kHeaders;
  out.headers = std::move(headers);
  return out;
}

std::string foreign_grid_header_text(const uint8_t* c, uint64_t off) {
  const uint8_t sub = c[kAtSubtype];
  std::string what;
  if (is_tx_run_subtype(sub)) {
    const uint8_t dtype = c[6];
    const uint8_t layout = c[7];
    const bool packed_ok = dtype < 32 && ((kPackedDtypes >> dtype) & 1) != 0;
    // Picks which field to blame. Layout 2 with dtype 15 is reported as an unknown dtype; layout 3
    // with dtype 6 as an unknown layout, because that layout is not read for that dtype.
    if (layout == kGridLayoutPlain || (layout == kGridLayoutPacked && packed_ok)) {
      what = "grid dtype " + std::to_string(dtype) + " (this release knows dtypes 1..=" +
             std::to_string(kGridDtypeMax) + ")";
    } else {
      what = "grid layout " + std::to_string(layout) + " for dtype " + std::to_string(dtype) +
             " (this release reads layout 2, and 3 for bf16x4 / mxfp4x16 / bf16e4)";
    }
  } else {
    what = "T_X subtype " + std::to_string(sub & 0x7F) + " (this release knows subtypes up to " +
           std::to_string(kTxKnownSubtypeMax) + ")";
  }
  return "grid_written_by_another_release: " + what + " at offset " + std::to_string(off) +
         ": this release cannot judge it, so it refuses and touches nothing (never the torn boundary, never "
         "punched; ledger 71); open this store with the release that wrote it";
}

// ---- dense image shard proof -----------------------------------------------

namespace {

// Slots whose id says where the record belongs: records, vector kinds but
// the cell line, and T_X record heads that are not grid run headers.
bool proves_placement(const uint8_t* c) {
  switch (container_family(c)) {
    case kFamilyRecord:
      return true;
    case kFamilyVector:
      return container_kind(c) != kKindCellLine;
    case kFamilyTx:
      return (c[kAtSubtype] & 0x80) != 0 && !is_tx_run_subtype(c[kAtSubtype]);
    default:
      return false;
  }
}

// Some containers belong to the shard of another id. For vector kinds with bit 1 set and k-NN
// slots the owner is the id without its low four bits, so id 4660 belongs to 291; an entry set
// names its owner at byte 32.
uint64_t placement_owner(const uint8_t* c) {
  const uint64_t g = container_id(c);
  if (container_family(c) == kFamilyVector && (container_kind(c) & 0x02) != 0) return g >> 4;
  if (container_family(c) == kFamilyRecord) {
    const uint64_t magic = load_le64(c + 16);
    if (magic == kMagicKnnAdj) return g >> 4;
    if (magic == kMagicKnnEntry) return load_le64(c + 32);
  }
  return g;
}

}  // namespace

std::optional<uint64_t> image_page_proves_shard(const uint8_t* buf, size_t len, uint64_t n_shards) {
  // Both the division and the remainder below need a divisor that is not zero.
  const uint64_t n = std::max<uint64_t>(n_shards, 1);
  if (len < 128) return std::nullopt;
  std::optional<uint64_t> shard;
  // The buffer must begin at slot 0 of the image, since slot numbers are counted from its start. A
  // partial container at the end is not read.
  for (uint64_t i = 1; kContainerBytes * (i + 1) <= len; ++i) {
    const uint8_t* c = buf + kContainerBytes * i;
    if (container_is_empty(c) || !proves_placement(c)) continue;
    // With 4 shards, slot 3 holds ids 8 to 11, as 10 / 4 = 2 = 3 - 1. One record out of place
    // voids the whole proof, even if earlier slots agreed.
    if (container_id(c) / n != i - 1) return std::nullopt;
    const uint64_t s = placement_owner(c) % n;
    if (shard && *shard != s) return std::nullopt;
    shard = s;
  }
  return shard;
}

namespace {

// Adds the remainder's unit after dividing because a + b - 1 could wrap for a large a.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

constexpr uint64_t kPageContainers = 64;
constexpr uint64_t kPayloadBytesPerContainer = 44;
constexpr uint64_t kBlocksPerManifest = 5;
constexpr uint64_t kMaxPagesPerBlock = 1024;

std::optional<ObjectHeadLayout> layout_1(uint64_t size, uint32_t blocks) {
  if (size < 21 || blocks < 1 || blocks > kMaxObjectBlocks) return std::nullopt;
  const uint64_t payload = ceil_div(size, kPayloadBytesPerContainer);
  if (payload > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const uint64_t manifest = ceil_div(blocks, kBlocksPerManifest);
  const bool single_page = payload + manifest + 1 <= kPageContainers;
  if (single_page && blocks != 1) return std::nullopt;
  // Rounds up with the head counted in: 63 payload and 1 manifest containers make 65 with the
  // head, and 64 / 64 + 1 gives 2 pages. The same figures for 1000 bytes in one block are 23 + 1 +
  // 1 = 25 containers, a single page.
  const uint64_t pages = (payload + manifest) / kPageContainers + 1;
  // Each block covers at least one page, so more blocks than pages cannot be real.
  if (pages < blocks) return std::nullopt;
  return ObjectHeadLayout{size, manifest, payload, pages, 0, blocks, 1, single_page};
}

std::optional<ObjectHeadLayout> layout_2(uint64_t size, uint32_t blocks, uint32_t extra, uint64_t payload) {
  if (blocks < 1 || blocks > kMaxObjectBlocks || size == 0 || extra == 0 || payload == 0) return std::nullopt;
  const uint64_t manifest = ceil_div(blocks, kBlocksPerManifest);
  // The head, manifest and extra containers must share the first page. This also bounds extra, so
  // the small sum below cannot wrap before the payload is added.
  if (manifest + extra > kPageContainers - 1) return std::nullopt;
  // The payload count is the head's own u64; a sum past 2^64 would wrap into
  // a small, plausible container total, so such a head is refused.
  uint64_t total = 0;
  if (__builtin_add_overflow(manifest + extra + 1 + blocks, payload, &total)) return std::nullopt;
  // The total includes one further container per block. With 2 blocks, 3 extra and 200 payload
  // containers it is 1 + 3 + 1 + 2 + 200 = 207, so 4 pages and 2 per block.
  const bool single_page = total <= kPageContainers;
  if (single_page && blocks != 1) return std::nullopt;
  const uint64_t pages = ceil_div(total, kPageContainers);
  if (pages < blocks || ceil_div(pages, blocks) > kMaxPagesPerBlock) return std::nullopt;
  return ObjectHeadLayout{size, manifest, payload, pages, extra, blocks, 2, single_page};
}

}  // namespace

std::optional<ObjectHeadLayout> object_head_layout(std::span<const uint8_t> head) {
  // The furthest field read, the block count at 60, ends exactly at byte 64, so this one check
  // covers all the loads below.
  if (head.size() < kContainerBytes) {
    base::panic("object head layout: a head of " + std::to_string(head.size()) +
                           " bytes, a container holds 64");
  }
  const uint64_t size = load_le64(head.data() + kHeadSize);
  const uint32_t blocks = load_le32(head.data() + kHeadBlockCount);
  if (head[kHeadLayoutByte] != 2) return layout_1(size, blocks);
  return layout_2(size, blocks, load_le32(head.data() + kHeadExtraCount), load_le64(head.data() + kHeadPayloadCount));
}

}  // namespace orvane_engine
