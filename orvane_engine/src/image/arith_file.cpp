#include "orvane_engine/src/image/arith_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "orvane_engine/src/image/store_identity.hpp"

namespace orvane_engine::image {

bool is_node_class(const uint8_t* c) {
  switch (container_family(c)) {
    case 0x1:
      return true;
    case 0x4:
      return c[0] != 0x48;
    case 0xE:
      return (c[1] & 0x80) != 0 && (c[1] & 0x7C) != 0x08;
    default:
      return false;
  }
}

bool is_stub_kind(const uint8_t* c) { return container_family(c) == 0 && (c[0] & 0xF1) == 0x01 && (c[1] & 1) == 0; }

bool is_tombstone(const uint8_t* c) { return (c[0] & 0xF1) == 0x01 && (c[1] & 1) != 0; }

std::array<uint8_t, 64> slot_image_of(const uint8_t* c) {
  std::array<uint8_t, 64> out{};
  if (is_node_class(c)) {
    std::memcpy(out.data(), c, 64);
    return out;
  }
  uint32_t gen = container_generation(c);
  out[0] = 0x01;
  store_u32(out.data() + 2, gen == 0 ? 1 : gen);
  store_u16(out.data() + 6, 1);
  store_u64(out.data() + 8, container_id(c));
  return out;
}

Route route_of(uint64_t id, uint64_t n, uint64_t i) {
  if (n <= 1 || id % n == i) return Route::kOwn;
  if ((id >> 4) == 0 || (id >> 4) % n == i) return Route::kVector;
  return Route::kForeign;
}

uint64_t vector_slot_of(uint64_t id, uint64_t n) {
  if ((id >> 4) == 0) return id & 15;
  return 16 + 16 * ((id >> 4) / (n == 0 ? 1 : n)) + (id & 15);
}

std::string varith_path_of(std::string_view base) {
  std::string p(base);
  if (p.ends_with(".arith")) p.resize(p.size() - 6);
  return p + ".varith";
}

std::array<uint8_t, 64> encode_image_header(const ArithHeader& h, ImageKind kind) {
  std::array<uint8_t, 64> out{};
  out[0] = h.flags0;
  out[1] = h.flags1;
  store_u32(out.data() + 2, 1);
  store_u16(out.data() + 6, 1);
  store_u64(out.data() + 8, kind == ImageKind::kArith ? kArithMagic : kVarithMagic);
  store_u64(out.data() + 16, h.slot_count);
  store_u64(out.data() + 24, h.watermark);
  store_u64(out.data() + 32, h.n_shards);
  store_u64(out.data() + 40, h.shard_index);
  store_u64(out.data() + 48, h.highest_id);
  store_u64(out.data() + 56, 64);
  return out;
}

std::array<uint8_t, 64> encode_commit_record(const ArithCommit& c) {
  std::array<uint8_t, 64> out{};
  out[0] = 0x90;
  store_u32(out.data() + 2, 1);
  store_u16(out.data() + 6, 1);
  store_u64(out.data() + 8, kArithCommitMagic);
  store_u64(out.data() + 16, c.versioned);
  store_u64(out.data() + 24, c.stub_kind);
  store_u64(out.data() + 32, c.watermark);
  if (c.slot_digest) {
    out[1] |= kCommitSlotDigest;
    store_u64(out.data() + 40, *c.slot_digest);
  }
  store_u64(out.data() + 56, 64);
  return out;
}

namespace {
bool tail_word_valid(const uint8_t* rec) { return (load_u64(rec + 56) & ~uint64_t{64}) == 0; }
}  // namespace

bool header_bytes_valid(const uint8_t* page0, uint64_t magic) {
  return (page0[0] & 0xF0) == 0x90 && (page0[0] & 1) != 0 && load_u64(page0 + 8) == magic && tail_word_valid(page0);
}

ShardProof page0_shard_proof(const uint8_t* page0, uint64_t n) {
  if (n == 0) n = 1;
  ShardProof proof;
  bool seen = false;
  for (uint64_t p = 1; p < 64; ++p) {
    const uint8_t* c = page0 + 64 * p;
    if (container_is_zero(c) || !is_node_class(c)) continue;
    uint64_t g = container_id(c);
    if (p != g / n + 1) return {};
    uint64_t key = g;
    if (container_family(c) == 0x4 && (c[0] & 2) != 0) {
      key = g >> 4;
    } else if (container_family(c) == 0x1 && std::memcmp(c + 16, "KNN_AJD1", 8) == 0) {
      key = g >> 4;
    } else if (container_family(c) == 0x1 && std::memcmp(c + 16, "KNN_ENT1", 8) == 0) {
      key = load_u64(c + 32);
    }
    uint64_t residue = key % n;
    if (seen && residue != proof.shard) return {};
    seen = true;
    proof.shard = residue;
  }
  proof.proven = seen;
  return proof;
}

namespace {

// Reads through the page cache, also on a descriptor opened with O_DIRECT: a
// refresh has just written the header and commit pages there, and a direct
// read would first write each dirty page out and wait for the device behind
// the appends' writes (tens of milliseconds a refresh under load). The bytes
// are the same; the descriptor keeps its mode for its later readers.
IoResult<uint64_t> pread_cached(int fd, uint8_t* buf, uint64_t len, uint64_t off) {
  const int mode = ::fcntl(fd, F_GETFL);
  const bool cleared = mode >= 0 && (mode & O_DIRECT) != 0 && ::fcntl(fd, F_SETFL, mode & ~O_DIRECT) == 0;
  auto got = pread_some(fd, buf, len, off);
  if (cleared) (void)::fcntl(fd, F_SETFL, mode);
  return got;
}

}  // namespace

std::optional<std::pair<UniqueFd, AlignedBuf>> open_and_read_page0(const std::string& path) {
  int fd = io::open_direct_counted(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
  }
  UniqueFd owned(fd);
  AlignedBuf page(kPage);
  auto got = pread_cached(owned.get(), page.data(), kPage, 0);
  if (!got.ok() || got.value() < kPage) return std::nullopt;
  return std::make_pair(std::move(owned), std::move(page));
}

std::optional<ArithHeaderFacts> arith_header_check(const std::string& path) {
  auto opened = open_and_read_page0(path);
  if (!opened) return std::nullopt;
  const uint8_t* h = opened->second.data();
  if (!header_bytes_valid(h, kArithMagic)) return std::nullopt;
  ArithHeaderFacts f;
  f.slot_count = load_u64(h + 16);
  f.watermark = load_u64(h + 24);
  f.n_shards = load_u64(h + 32) == 0 ? 1 : load_u64(h + 32);
  f.shard_index = load_u64(h + 40);
  f.highest_id = load_u64(h + 48);
  f.flags0 = h[0];
  f.flags1 = h[1];
  f.foreign_known = (h[0] & 0x02) != 0;
  f.foreign = (h[0] & 0x04) != 0;
  f.vector_beside = (h[0] & 0x08) != 0;
  f.kind44 = (h[1] & 0x01) != 0;
  f.first_versions = (h[1] & 0x02) != 0;
  f.proof = page0_shard_proof(h, f.n_shards);
  f.fd = std::move(opened->first);
  return f;
}

IoResult<CommitAnswer> arith_commit_read(const std::string& path, uint64_t slot_count, uint64_t expected_watermark) {
  int fd = io::open_direct_counted(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError::os(errno);
  }
  UniqueFd owned(fd);
  uint64_t r = slot_offset(slot_count);
  AlignedBuf page(kPage);
  auto got = pread_cached(owned.get(), page.data(), kPage, page_floor(r));
  if (!got.ok()) return got.error();
  uint64_t within = r % kPage;
  if (got.value() < within + 64) return CommitAnswer{};
  const uint8_t* rec = page.data() + within;
  if ((rec[0] & 0xF0) != 0x90 || load_u64(rec + 8) != kArithCommitMagic || !tail_word_valid(rec) ||
      load_u64(rec + 32) != expected_watermark) {
    return CommitAnswer{};
  }
  CommitAnswer a{true, load_u64(rec + 16), load_u64(rec + 24), std::nullopt};
  if ((rec[1] & kCommitSlotDigest) != 0) a.slot_digest = load_u64(rec + 40);
  return a;
}

namespace {

// What the slot check saw: the non-empty slots and their digest, and
// whether it read them all.
struct SlotCensus {
  uint64_t occupied = 0;
  uint64_t digest = 0;
  bool whole = false;
};

// Where an image keeps its slots: the image kind, the partition and the slot
// count, as its header gives them.
struct SlotPlan {
  ImageKind kind = ImageKind::kArith;
  uint64_t n = 1, shard = 0, slot_count = 0;

  bool holds_at(uint64_t id, uint64_t slot) const {
    if (kind == ImageKind::kArith) return id / n == slot && id % n == shard;
    return route_of(id, n, shard) == Route::kVector && vector_slot_of(id, n) == slot;
  }
};

// Every non-empty slot of the first `bytes` of the image (page 0 first) holds
// a kind an image holds, at the position its id gives it, and an id of this
// shard: a header naming another partition, or slots overwritten, would
// answer ids from containers that are not theirs.
std::optional<std::string> slots_disagreement(const std::string& path, const SlotPlan& plan, uint64_t bytes,
                                              SlotCensus& census) {
  auto opened = open_and_read_page0(path);
  if (!opened) return "its first page cannot be read again";
  const int fd = opened->first.get();
  AlignedBuf piece(kSlotCheckPiece);
  const uint64_t end = std::min(bytes, 64 * (plan.slot_count + 1));
  census.whole = end == 64 * (plan.slot_count + 1);
  for (uint64_t at = 0; at < end; at += kSlotCheckPiece) {
    const uint64_t len = std::min(kSlotCheckPiece, page_ceil(end - at));
    if (auto r = pread_exact(fd, piece.data(), len, at); !r.ok()) {
      return "its slots cannot be read (" + r.error().text() + ")";
    }
    for (uint64_t pos = at == 0 ? 1 : at / 64; pos < (at + len) / 64 && pos <= plan.slot_count; ++pos) {
      const uint8_t* c = piece.data() + (64 * pos - at);
      if (container_is_zero(c)) continue;
      ++census.occupied;
      census.digest += slot_digest_of(pos - 1, c);
      const uint64_t id = load_u64(c + 8);
      if (!slot_kind_possible(c)) {
        return "slot " + std::to_string(pos - 1) + " holds kind " + std::to_string(c[0]) + ", which no image holds";
      }
      if (!plan.holds_at(id, pos - 1)) {
        return "slot " + std::to_string(pos - 1) + " holds id " + std::to_string(id) + ", which shard " +
               std::to_string(plan.shard) + " of " + std::to_string(plan.n) + " keeps elsewhere";
      }
    }
  }
  return std::nullopt;
}

// The commit record's slot digest against the slots the check read (when
// it read them all).
std::optional<std::string> slot_digest_disagreement(const CommitAnswer& commit, const SlotCensus& census) {
  if (!commit.slot_digest) return "its commit record carries no slot digest (written before the digest was kept)";
  if (census.whole && *commit.slot_digest != census.digest) {
    return "its " + std::to_string(census.occupied) + " occupied slots do not sum to its commit record's digest";
  }
  return std::nullopt;
}

// The size an image of `slots` slots and its commit record make.
uint64_t image_bytes_of(uint64_t slots) { return std::max(kPage, page_ceil(64 * slots + 128)); }

// The rules that read an image whose size agrees with its slot count: the
// slots, then the commit record of `watermark` and its count.
std::optional<std::string> image_reads_disagreement(const std::string& path, const SlotPlan& plan,
                                                    uint64_t watermark) {
  SlotCensus census;
  if (auto why = slots_disagreement(path, plan, std::min(image_bytes_of(plan.slot_count), kSlotCheckBytes), census)) {
    return why;
  }
  auto commit = arith_commit_read(path, plan.slot_count, watermark);
  if (!commit.ok()) return "its commit record cannot be read (" + commit.error().text() + ")";
  if (!commit.value().committed) {
    return "no commit record of watermark " + std::to_string(watermark) + " follows its slots";
  }
  if (auto why = slot_digest_disagreement(commit.value(), census)) return why;
  // A file of another store of the same shape agrees with itself: only the
  // identity it carries tells it from this log's.
  const std::string log = log_path_of(path, plan.kind == ImageKind::kArith ? ".arith" : ".varith");
  return identity_disagreement(store_identity(log), commit_identity_read(path, plan.slot_count));
}

// The slot count within the dense range and the file as long as it makes it.
std::optional<std::string> size_disagreement(int fd, uint64_t n) {
  if (n > kDenseSlotLimit) return "a slot count of " + std::to_string(n) + " is past the dense range";
  const uint64_t want = image_bytes_of(n);
  auto size = file_size(fd);
  if (!size.ok()) return "its size cannot be read (" + size.error().text() + ")";
  if (size.value() != want) {
    return "it is " + std::to_string(size.value()) + " B where its " + std::to_string(n) + " slots make " +
           std::to_string(want) + " B";
  }
  return std::nullopt;
}

// What arith_image_disagreement judges before the slots: the file's size,
// the slot count, the watermark, the shard and the highest id.
std::optional<std::string> facts_disagreement(const ArithHeaderFacts& f, uint64_t log_bytes) {
  if (auto why = size_disagreement(f.fd.get(), f.slot_count)) return why;
  const uint64_t n = f.slot_count;
  if (f.watermark % 64 != 0 || f.watermark > log_bytes) {
    return "its watermark " + std::to_string(f.watermark) + " is no container offset of the " +
           std::to_string(log_bytes) + " B log";
  }
  if (f.shard_index >= f.n_shards) {
    return "shard " + std::to_string(f.shard_index) + " of " + std::to_string(f.n_shards) + " is no shard";
  }
  // The highest id of a partitioned image may be routed to its vector image.
  if (f.n_shards == 1 && f.highest_id >= std::max<uint64_t>(n, 1)) {
    return "its highest id " + std::to_string(f.highest_id) + " lies past its " + std::to_string(n) + " slots";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> arith_image_disagreement(const std::string& path, const ArithHeaderFacts& f,
                                                    uint64_t log_bytes) {
  if (auto why = arith_image_facts_disagreement(f, log_bytes)) return why;
  return arith_image_reads_disagreement(path, f);
}

std::optional<std::string> arith_image_facts_disagreement(const ArithHeaderFacts& f, uint64_t log_bytes) {
  return facts_disagreement(f, log_bytes);
}

std::optional<std::string> arith_image_reads_disagreement(const std::string& path, const ArithHeaderFacts& f) {
  // The file is as long as its slot count makes it (the first part held).
  return image_reads_disagreement(path, SlotPlan{ImageKind::kArith, f.n_shards, f.shard_index, f.slot_count},
                                  f.watermark);
}

std::optional<VarithFacts> varith_header_check(std::string_view base, uint64_t n, uint64_t i,
                                               uint64_t expected_watermark) {
  if (n < 2) return std::nullopt;
  auto opened = open_and_read_page0(std::string(base) + ".varith");
  if (!opened) return std::nullopt;
  const uint8_t* h = opened->second.data();
  if (!header_bytes_valid(h, kVarithMagic) || load_u64(h + 32) != n || load_u64(h + 40) != i ||
      load_u64(h + 24) != expected_watermark) {
    return std::nullopt;
  }
  const std::string path = std::string(base) + ".varith";
  const SlotPlan plan{ImageKind::kVector, n, i, load_u64(h + 16)};
  std::optional<std::string> why = size_disagreement(opened->first.get(), plan.slot_count);
  if (!why) why = image_reads_disagreement(path, plan, expected_watermark);
  if (why) {
    std::fprintf(stderr, "[shard] %s: %s; not adopted, its ids are answered from the log\n", path.c_str(),
                 why->c_str());
    return std::nullopt;
  }
  return VarithFacts{std::move(opened->first), plan.slot_count};
}

}  // namespace orvane_engine::image
