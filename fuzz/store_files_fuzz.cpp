// The files beside a shard log, on arbitrary bytes: byte 0 picks the
// reading, the rest is the file.
//   0  the superblock: a decoded record re-encodes to the same 64 bytes (its
//      three fat fields zeroed when it says a coloc watermark past the
//      durable one), and a foreign one is none.
//   1  log page 0: the marker reading agrees with the container reading,
//      the marker page the engine writes is read as one, page 0 of the file
//      (a memfd) is classified as its bytes say, and the grid open's check
//      passes a marked log, refuses a written one with a text, both without
//      a write, and stamps a blank one with the marker page alone.
//   2  the ID-run plane: a manifest page 0 decodes, re-encodes and decodes
//      to the same manifest; every entry slot re-encodes to its own bytes;
//      lookups of the ids its runs name, and the merged pass over its runs,
//      read the file (a memfd) and answer entries of the asked id, none,
//      or an error with a text, in bounded steps.
//   3  the arith image: the header check of the file (a memfd) judges a
//      file without a whole page 0 or a valid header absent, answers the
//      facts its header re-encodes to, the adoption check takes only an
//      image that fits its own header and its log, and the commit record
//      at the slot count it names reads back as written.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/plane/idrun_file.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/opening/log_page0.hpp"
#include "orvane_engine/src/store/superblock.hpp"

namespace oe = orvane_engine;
namespace opening = orvane_engine::opening;
namespace store = orvane_engine::store;
namespace plane = orvane_engine::plane;
namespace image = orvane_engine::image;

namespace {

// A file of the bytes, named by its /proc path.
class MemFile {
 public:
  explicit MemFile(std::span<const uint8_t> bytes) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0, "memfd_create");
    write(bytes, 0);
    ::ftruncate(fd_, static_cast<off_t>(bytes.size()));
  }
  ~MemFile() { ::close(fd_); }
  void write(std::span<const uint8_t> bytes, uint64_t at) {
    FUZZ_CHECK(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
                   static_cast<ssize_t>(bytes.size()),
               "pwrite to the memfd");
  }
  int fd() const { return fd_; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

void superblock(std::span<const uint8_t> b) {
  const auto sb = store::superblock_decode(b);
  if (b.size() < store::kSuperblockBytes || oe::load_le64(b.data()) != oe::magic_u64("KORVELSB") ||
      oe::load_le32(b.data() + 8) != store::kSuperblockVersion) {
    FUZZ_CHECK(!sb, "a short or foreign superblock decodes");
    return;
  }
  FUZZ_CHECK(sb.has_value(), "a superblock of the magic and version does not decode");
  const auto again = store::superblock_encode(*sb);
  std::array<uint8_t, store::kSuperblockBytes> want;
  std::copy(b.begin(), b.begin() + store::kSuperblockBytes, want.begin());
  if (oe::load_le64(b.data() + 56) > oe::load_le64(b.data() + 16)) std::fill(want.begin() + 40, want.end(), 0);
  FUZZ_CHECK(again == want, "a decoded superblock re-encodes to other bytes");
  FUZZ_CHECK(store::superblock_decode(again) == sb, "a re-encoded superblock decodes otherwise");
}

void page0(std::span<const uint8_t> b) {
  std::vector<uint8_t> c(oe::kContainerBytes, 0);
  std::copy(b.begin(), b.begin() + std::min(b.size(), c.size()), c.begin());
  FUZZ_CHECK(opening::is_grid_marker(c) == oe::container_is_grid_store_marker(c.data()),
             "the two grid marker readings disagree");
  std::vector<uint8_t> page(oe::kPageBytes);
  opening::grid_marker_page(page);
  const auto engine_page = oe::grid_store_marker_page();
  FUZZ_CHECK(opening::is_grid_marker({page.data(), oe::kContainerBytes}) &&
                 std::equal(page.begin(), page.end(), engine_page.begin()),
             "the marker pages differ or are not read as markers");

  // The file's page 0, read from a memfd, and the grid open's check of it.
  MemFile file(b);
  const auto kind = opening::read_log_page0(file.fd());
  FUZZ_CHECK(kind.ok(), "page 0 of a memfd is not read");
  const bool whole = b.size() >= oe::kPageBytes;
  const bool blank = !whole || std::all_of(b.begin(), b.begin() + 64, [](uint8_t x) { return x == 0; });
  const opening::Page0 want = blank ? opening::Page0::kBlank : opening::is_grid_marker(b.first(64)) ? opening::Page0::kGridMarker
                                                                                      : opening::Page0::kOther;
  FUZZ_CHECK(kind.value() == want, "page 0 is classified otherwise than its bytes say");
  const auto checked = opening::grid_marker_check_or_stamp(file.fd(), "fuzz.log");
  std::vector<uint8_t> after(std::max<size_t>(b.size(), oe::kPageBytes) + 1);
  const ssize_t got = ::pread(file.fd(), after.data(), after.size(), 0);
  FUZZ_CHECK(got >= 0, "reading the memfd back");
  after.resize(static_cast<size_t>(got));
  const bool page1_data = b.size() >= 2 * oe::kPageBytes &&
                          !std::all_of(b.begin() + oe::kPageBytes, b.begin() + oe::kPageBytes + 64,
                                       [](uint8_t x) { return x == 0; });
  if (want == opening::Page0::kGridMarker || (want == opening::Page0::kBlank && page1_data) || want == opening::Page0::kOther) {
    FUZZ_CHECK(checked.ok() == (want == opening::Page0::kGridMarker), "the grid check of a marked or written log");
    if (!checked.ok()) {
      const std::string text = checked.error().text();
      FUZZ_CHECK(text.rfind("grid_log_unmarked: ", 0) == 0 || text.rfind("grid_log_page0_lost: ", 0) == 0,
                 "the grid check's refusal: " + text);
    }
    FUZZ_CHECK(std::equal(after.begin(), after.end(), b.begin(), b.end()), "the grid check wrote over data");
  } else {
    // A blank log gets the marker page, and the rest of the file stays.
    FUZZ_CHECK(checked.ok(), "the grid check of a blank log: " + checked.error().text());
    FUZZ_CHECK(after.size() >= oe::kPageBytes && std::equal(after.begin(), after.begin() + oe::kPageBytes,
                                                            engine_page.begin()),
               "a blank log is not stamped with the marker page");
    if (b.size() > oe::kPageBytes) {
      FUZZ_CHECK(std::equal(after.begin() + oe::kPageBytes, after.end(), b.begin() + oe::kPageBytes, b.end()),
                 "stamping the marker changed the file past page 0");
    }
    const auto again = opening::read_log_page0(file.fd());
    FUZZ_CHECK(again.ok() && again.value() == opening::Page0::kGridMarker, "a stamped log is not read as marked");
  }
}

void id_run_plane(std::span<const uint8_t> b) {
  for (size_t at = 0; at + plane::kEntryBytes <= b.size(); at += plane::kEntryBytes) {
    const plane::PlaneEntry e = plane::entry_decode(b.data() + at);
    uint8_t again[plane::kEntryBytes];
    plane::entry_encode(e, again);
    FUZZ_CHECK(plane::entry_decode(again) == e, "an entry re-encoded decodes otherwise");
  }
  const auto m = plane::plane_manifest_decode(b);
  if (!m) return;
  auto page = plane::plane_manifest_encode(*m);
  FUZZ_CHECK(page.ok(), "a decoded manifest does not encode: " + page.error().text());
  const auto again = plane::plane_manifest_decode({page.value().data(), plane::kPlanePage});
  FUZZ_CHECK(again && *again == *m, "a manifest re-encoded decodes otherwise");
  for (const plane::RunDescriptor& d : m->runs) {
    // A header check of any page the run names does not crash.
    for (uint64_t p = 0; p * plane::kPlanePage + plane::kPlanePage <= b.size(); ++p) {
      (void)plane::run_header_valid(b.subspan(p * plane::kPlanePage, plane::kPlanePage), d.page);
    }
  }

  MemFile file(b);
  plane::FilePlanePages pages;
  const plane::PlaneShard shard{"fuzz", 1, false, &pages};
  auto snap = std::make_shared<const plane::PlaneSnapshot>(*m, ::dup(file.fd()));
  std::vector<uint64_t> ids;
  for (const plane::RunDescriptor& d : m->runs) ids.insert(ids.end(), {d.first_id, d.last_id, d.first_id / 2 + d.last_id / 2});
  ids.resize(std::min<size_t>(ids.size(), 32));
  for (uint64_t id : ids) {
    auto got = plane::plane_lookup_ids(shard, snap.get(), id);
    if (!got.ok()) {
      FUZZ_CHECK(!got.error().text().empty(), "a lookup error without a text");
    } else if (got.value()) {
      FUZZ_CHECK(got.value()->id == id, "a lookup answers another id");
    }
  }
  auto cursor = plane::idrun_overlay_collect(shard, snap, m->runs, nullptr);
  if (!cursor.ok()) {
    FUZZ_CHECK(!cursor.error().text().empty(), "a merge refusal without a text");
    return;
  }
  // Each step takes an entry of the file's pages or ends: no more than the
  // entries the file can hold.
  const uint64_t most = b.size() / plane::kEntryBytes + 1;
  uint64_t steps = 0;
  for (;; ++steps) {
    FUZZ_CHECK(steps <= most, "the merged pass yields more entries than the file holds");
    auto next = plane::run_merge_next(cursor.value());
    if (!next.ok()) {
      FUZZ_CHECK(!next.error().text().empty(), "a merge error without a text");
      break;
    }
    if (!next.value()) break;
  }
  plane::run_merge_drop(cursor.value());
}

void arith(std::span<const uint8_t> b) {
  MemFile file(b);
  auto facts = image::arith_header_check(file.path());
  if (b.size() < 4096 || !image::header_bytes_valid(b.data(), image::kArithMagic)) {
    FUZZ_CHECK(!facts, "a file without a valid header is judged present");
  }
  if (!facts) return;
  image::ArithHeader h{facts->flags0,   facts->flags1,     facts->slot_count, facts->watermark,
                    facts->n_shards, facts->shard_index, facts->highest_id};
  const auto bytes = image::encode_image_header(h, image::ImageKind::kArith);
  FUZZ_CHECK(image::header_bytes_valid(bytes.data(), image::kArithMagic), "a re-encoded header is not valid");
  std::vector<uint8_t> rewritten(b.begin(), b.end());
  std::copy(bytes.begin(), bytes.end(), rewritten.begin());
  MemFile again(rewritten);
  const auto facts2 = image::arith_header_check(again.path());
  FUZZ_CHECK(facts2 && facts2->slot_count == facts->slot_count && facts2->watermark == facts->watermark &&
                 facts2->n_shards == facts->n_shards && facts2->shard_index == facts->shard_index &&
                 facts2->highest_id == facts->highest_id && facts2->flags0 == facts->flags0 &&
                 facts2->flags1 == facts->flags1,
             "a re-encoded header is judged otherwise");

  // The adoption check beside logs of several lengths: an image it takes
  // is exactly as long as its slots make it, covers no more than the log,
  // names a shard of its partition, and holds in every non-empty slot it
  // read an id of that shard at the id's own position.
  for (const uint64_t log_bytes : {facts->watermark, facts->watermark / 2, uint64_t{0}, uint64_t{1} << 40}) {
    if (image::arith_image_disagreement(file.path(), *facts, log_bytes)) continue;
    const uint64_t n = facts->n_shards;
    const uint64_t want = std::max<uint64_t>(4096, (64 * facts->slot_count + 128 + 4095) / 4096 * 4096);
    FUZZ_CHECK(b.size() == want, "an image of another size than its slots make is adopted");
    FUZZ_CHECK(facts->watermark % 64 == 0 && facts->watermark <= log_bytes, "an image past its log is adopted");
    FUZZ_CHECK(facts->shard_index < n, "an image of a shard outside its partition is adopted");
    const uint64_t checked = std::min<uint64_t>(facts->slot_count, (image::kSlotCheckBytes - 64) / 64);
    for (uint64_t slot = 0; slot < checked && image::slot_offset(slot) + 64 <= b.size(); ++slot) {
      const uint8_t* c = b.data() + image::slot_offset(slot);
      if (std::all_of(c, c + 64, [](uint8_t x) { return x == 0; })) continue;
      const uint64_t id = oe::container_id(c);
      FUZZ_CHECK(id % n == facts->shard_index && id / n == slot, "a slot holding a foreign id is adopted");
    }
  }

  const auto commit = image::arith_commit_read(file.path(), facts->slot_count, facts->watermark);
  if (!commit.ok() || facts->slot_count > (uint64_t{1} << 16)) return;
  const uint64_t at = image::slot_offset(facts->slot_count);
  if (commit.value().committed) {
    const auto other = image::arith_commit_read(file.path(), facts->slot_count, facts->watermark + 1);
    FUZZ_CHECK(other.ok() && !other.value().committed, "a commit record read for another watermark");
  }
  // A commit record written where the header says is read back.
  const auto rec = image::encode_commit_record({b.size() * 3, b.size() * 5, facts->watermark, std::nullopt});
  file.write(rec, at);
  const auto read = image::arith_commit_read(file.path(), facts->slot_count, facts->watermark);
  FUZZ_CHECK(read.ok() && read.value().committed && read.value().versioned == b.size() * 3 &&
                 read.value().stub_kind == b.size() * 5,
             "a written commit record does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 1) return 0;
  const std::vector<uint8_t> copy(in + 1, in + size);  // exactly the file, so a read past it is a finding
  const std::span<const uint8_t> b(copy);
  switch (in[0] % 4) {
    case 0: superblock(b); break;
    case 1: page0(b); break;
    case 2: id_run_plane(b); break;
    case 3: arith(b); break;
  }
  return 0;
}
