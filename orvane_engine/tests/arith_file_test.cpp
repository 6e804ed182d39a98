#include "orvane_engine/src/image/arith_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "orvane_engine/tests/arith_test_support.hpp"

namespace image = orvane_engine::image;
using namespace arith_test;

namespace {

// The header as the file table lays it out, byte by byte.
std::vector<uint8_t> golden_header(uint8_t b0, uint8_t b1, const char* magic_text_reversed, uint64_t n_slots,
                                   uint64_t wm, uint64_t n, uint64_t i, uint64_t hi, uint64_t tail = 64) {
  std::vector<uint8_t> h(64, 0);
  h[0] = b0;
  h[1] = b1;
  h[2] = 1;  // u32 1
  h[6] = 1;  // u16 1
  std::memcpy(h.data() + 8, magic_text_reversed, 8);
  put64(h.data() + 16, n_slots);
  put64(h.data() + 24, wm);
  put64(h.data() + 32, n);
  put64(h.data() + 40, i);
  put64(h.data() + 48, hi);
  put64(h.data() + 56, tail);
  return h;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

TEST(ArithFile, MagicsAreTheirTextReversedInTheFile) {
  auto h = image::encode_image_header({0x93, 0x02, 7, 4096, 4, 2, 30}, image::ImageKind::kArith);
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), golden_header(0x93, 0x02, "1ALEVROK", 7, 4096, 4, 2, 30));
  auto v = image::encode_image_header({0x91, 0, 3, 8192, 4, 1, 18}, image::ImageKind::kVector);
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), golden_header(0x91, 0, "1VLEVROK", 3, 8192, 4, 1, 18));
}

TEST(ArithFile, CommitRecordBytes) {
  auto r = image::encode_commit_record({11, 5, 8192, std::nullopt});
  std::vector<uint8_t> want(64, 0);
  want[0] = 0x90;
  want[2] = 1;
  want[6] = 1;
  std::memcpy(want.data() + 8, "CALEVROK", 8);
  put64(want.data() + 16, 11);
  put64(want.data() + 24, 5);
  put64(want.data() + 32, 8192);
  put64(want.data() + 56, 64);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()), want);
  // The slot digest: byte 1 bit 0 and the u64 at 40, 0 included.
  for (const uint64_t digest : {uint64_t{0}, uint64_t{77}}) {
    auto counted = image::encode_commit_record({11, 5, 8192, digest});
    want[1] = 1;
    put64(want.data() + 40, digest);
    EXPECT_EQ(std::vector<uint8_t>(counted.begin(), counted.end()), want);
  }
}

TEST(ArithFile, SlotAddressing) {
  // Shard 2 of 4: id 10 in slot 2 (byte 192), id 11 elsewhere, id 34 in slot 8.
  EXPECT_EQ(image::route_of(10, 4, 2), image::Route::kOwn);
  EXPECT_EQ(image::slot_offset(image::arith_slot_of(10, 4)), 192u);
  EXPECT_NE(image::route_of(11, 4, 2), image::Route::kOwn);
  EXPECT_EQ(image::arith_slot_of(34, 4), 8u);
  // Vector image of shard 1 of 4.
  EXPECT_EQ(image::route_of(21, 4, 1), image::Route::kOwn);
  EXPECT_EQ(image::route_of(18, 4, 1), image::Route::kVector);
  EXPECT_EQ(image::vector_slot_of(18, 4), 18u);
  EXPECT_EQ(image::route_of(5, 4, 1), image::Route::kOwn);  // 5 mod 4 = 1
  for (uint64_t shard : {0u, 2u, 3u}) {
    EXPECT_EQ(image::route_of(5, 4, shard), image::Route::kVector);
    EXPECT_EQ(image::vector_slot_of(5, 4), 5u);
  }
  EXPECT_EQ(image::route_of(36, 2, 1), image::Route::kForeign);
  EXPECT_EQ(image::varith_path_of("/d/log.arith"), "/d/log.varith");
}

TEST(ArithFile, PresenceStubOfAStubKind) {
  auto c = value_stub_kind(99, 0);
  auto s = image::slot_image_of(c.data());
  Bytes64 want{};
  want[0] = 0x01;
  want[2] = 1;  // generation 0 is written as 1
  want[6] = 1;
  put64(want.data() + 8, 99);
  EXPECT_EQ(s, want);
  auto n = node(7, 3, 0xabc);
  EXPECT_EQ(image::slot_image_of(n.data()), n);
}

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> header;
  bool present;
};

TEST(ArithFile, HeaderCheckRules) {
  std::vector<HeaderCase> cases = {
      {"valid", golden_header(0x97, 0x03, "1ALEVROK", 0, 0, 1, 0, 0), true},
      {"tail word 0", golden_header(0x93, 0, "1ALEVROK", 0, 0, 1, 0, 0, 0), true},
      {"tail word 65", golden_header(0x93, 0, "1ALEVROK", 0, 0, 1, 0, 0, 65), false},
      {"tail word 128", golden_header(0x93, 0, "1ALEVROK", 0, 0, 1, 0, 0, 128), false},
      {"tail high bit", golden_header(0x93, 0, "1ALEVROK", 0, 0, 1, 0, 0, (1ull << 63) | 64), false},
      {"incomplete", golden_header(0x92, 0, "1ALEVROK", 0, 0, 1, 0, 0), false},
      {"wrong nibble", golden_header(0x83, 0, "1ALEVROK", 0, 0, 1, 0, 0), false},
      {"vector magic", golden_header(0x93, 0, "1VLEVROK", 0, 0, 1, 0, 0), false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::vector<uint8_t> page(4096, 0);
    std::copy(c.header.begin(), c.header.end(), page.begin());
    write_bytes(dir.file("a.arith"), page);
    EXPECT_EQ(image::arith_header_check(dir.file("a.arith")).has_value(), c.present) << c.name;
  }
  // A page 0 cut short is absent; a missing file too.
  std::vector<uint8_t> short_page(100, 0);
  auto h = golden_header(0x93, 0, "1ALEVROK", 0, 0, 1, 0, 0);
  std::copy(h.begin(), h.end(), short_page.begin());
  write_bytes(dir.file("s.arith"), short_page);
  EXPECT_FALSE(image::arith_header_check(dir.file("s.arith")));
  EXPECT_FALSE(image::arith_header_check(dir.file("none.arith")));
}

TEST(ArithFile, HeaderFactsAndShardProof) {
  TempDir dir;
  std::vector<uint8_t> page(4096, 0);
  auto h = golden_header(0x9F, 0x03, "1ALEVROK", 3, 4096, 0, 1, 21);
  std::copy(h.begin(), h.end(), page.begin());
  // n read as 1 from 0: id 5 must sit at position 6.
  auto n5 = node(5, 1);
  std::memcpy(page.data() + 64 * 6, n5.data(), 64);
  write_bytes(dir.file("a.arith"), page);
  auto f = image::arith_header_check(dir.file("a.arith"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->slot_count, 3u);
  EXPECT_EQ(f->watermark, 4096u);
  EXPECT_EQ(f->n_shards, 1u);
  EXPECT_EQ(f->shard_index, 1u);
  EXPECT_EQ(f->highest_id, 21u);
  EXPECT_TRUE(f->foreign_known && f->foreign && f->vector_beside && f->kind44 && f->first_versions);
  EXPECT_TRUE(f->proof.proven);
  EXPECT_EQ(f->proof.shard, 0u);
  EXPECT_TRUE(f->fd.valid());
  // Page 0 is read through the page cache, and the descriptor handed on
  // still reads directly (this file system takes O_DIRECT).
  EXPECT_NE(::fcntl(f->fd.get(), F_GETFL) & O_DIRECT, 0);

  // Shard 2 of 4: ids 10 (pos 3) and 34 (pos 9) prove shard 2; a node at the
  // wrong position unproves it while the header stays present.
  std::vector<uint8_t> p4(4096, 0);
  auto h4 = golden_header(0x93, 0, "1ALEVROK", 9, 0, 4, 2, 34);
  std::copy(h4.begin(), h4.end(), p4.begin());
  auto a = node(10, 1), b = node(34, 1);
  std::memcpy(p4.data() + 64 * 3, a.data(), 64);
  std::memcpy(p4.data() + 64 * 9, b.data(), 64);
  write_bytes(dir.file("b.arith"), p4);
  auto g = image::arith_header_check(dir.file("b.arith"));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->proof.proven);
  EXPECT_EQ(g->proof.shard, 2u);
  auto wrong = node(10, 1);
  std::memcpy(p4.data() + 64 * 4, wrong.data(), 64);
  write_bytes(dir.file("b.arith"), p4);
  auto u = image::arith_header_check(dir.file("b.arith"));
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->proof.proven);
}

TEST(ArithFile, VarithCheck) {
  TempDir dir;
  std::string base = dir.file("log");
  // Shard 1 of 4: ids 16..31 (id >> 4 = 1) are its vector ids, at slots
  // 16 + (id & 15); ids below 16 not its own at slots id & 15.
  std::vector<uint8_t> page(4096, 0);
  auto h = golden_header(0x91, 0, "1VLEVROK", 20, 8192, 4, 1, 18);
  std::copy(h.begin(), h.end(), page.begin());
  auto a = node(18, 1), b = node(2, 1);
  std::memcpy(page.data() + image::slot_offset(18), a.data(), 64);
  std::memcpy(page.data() + image::slot_offset(2), b.data(), 64);
  const uint64_t digest = image::slot_digest_of(18, a.data()) + image::slot_digest_of(2, b.data());
  auto write = [&](std::vector<uint8_t> bytes, std::optional<uint64_t> slot_digest, uint64_t watermark = 8192) {
    auto r = image::encode_commit_record({0, 0, watermark, slot_digest});
    std::copy(r.begin(), r.end(), bytes.begin() + image::slot_offset(20));
    write_bytes(base + ".varith", bytes);
  };
  write(page, digest);
  auto ok = image::varith_header_check(base, 4, 1, 8192);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->slot_count, 20u);
  EXPECT_FALSE(image::varith_header_check(base, 4, 1, 4096));  // another watermark
  EXPECT_FALSE(image::varith_header_check(base, 4, 2, 8192));  // another shard
  EXPECT_FALSE(image::varith_header_check(base, 2, 1, 8192));  // another partition
  // n = 1: none, without touching the file system (a missing base is fine).
  EXPECT_FALSE(image::varith_header_check(dir.file("nothing"), 1, 0, 0));

  // What an arith image may not be, a vector image may not either.
  write(page, std::nullopt);
  EXPECT_FALSE(image::varith_header_check(base, 4, 1, 8192)) << "a commit without a digest";
  write(page, digest + 1);
  EXPECT_FALSE(image::varith_header_check(base, 4, 1, 8192)) << "a digest the slots do not make";
  std::vector<uint8_t> flipped = page;
  flipped[image::slot_offset(18)] ^= 0x01;  // a record read as another kind of record
  write(flipped, digest);
  EXPECT_FALSE(image::varith_header_check(base, 4, 1, 8192)) << "a flipped kind bit";
  write(page, digest, 4096);
  EXPECT_FALSE(image::varith_header_check(base, 4, 1, 8192)) << "a commit of another watermark";
  std::vector<uint8_t> zeroed = page;
  std::fill(zeroed.begin() + image::slot_offset(18), zeroed.begin() + image::slot_offset(19), 0);
  write(zeroed, digest);
  EXPECT_FALSE(image::varith_header_check(base, 4, 1, 8192)) << "a zeroed slot";
  std::vector<uint8_t> moved = page;
  auto c = node(17, 1);
  std::memcpy(moved.data() + image::slot_offset(18), c.data(), 64);
  write(moved, digest);
  EXPECT_FALSE(image::varith_header_check(base, 4, 1, 8192)) << "an id at another id's slot";
  std::vector<uint8_t> own = page;
  auto d = node(5, 1);  // 5 % 4 == 1: shard 1's own id, kept in its arith image
  std::memcpy(own.data() + image::slot_offset(5), d.data(), 64);
  write(own, digest);
  EXPECT_FALSE(image::varith_header_check(base, 4, 1, 8192)) << "an id of the arith image";
  std::vector<uint8_t> longer = page;
  longer.resize(8192);
  write(longer, digest);
  EXPECT_FALSE(image::varith_header_check(base, 4, 1, 8192)) << "a file longer than its slots";
}

// A zeroed page reads as empty slots and a flipped bit as another record:
// only the commit record's digest of the slots tells them from what was
// written. A record without it (an image written before it was kept) is
// refused, to be rebuilt.
TEST(ArithFile, TheCommitCarriesTheSlotsDigest) {
  TempDir dir;
  constexpr uint64_t kSlots = 300;
  std::vector<uint8_t> file((64 * kSlots + 128 + 4095) / 4096 * 4096, 0);
  auto h = golden_header(0x93, 0, "1ALEVROK", kSlots, 4096, 1, 0, kSlots - 1);
  std::copy(h.begin(), h.end(), file.begin());
  uint64_t digest = 0;
  for (uint64_t s = 0; s < kSlots; ++s) {
    auto n = node(s, 1);
    std::memcpy(file.data() + image::slot_offset(s), n.data(), 64);
    digest += image::slot_digest_of(s, n.data());
  }
  auto judge = [&](const std::vector<uint8_t>& bytes, std::optional<uint64_t> slot_digest) {
    std::vector<uint8_t> with = bytes;
    auto r = image::encode_commit_record({0, 0, 4096, slot_digest});
    std::copy(r.begin(), r.end(), with.begin() + image::slot_offset(kSlots));
    write_bytes(dir.file("a.arith"), with);
    auto f = image::arith_header_check(dir.file("a.arith"));
    EXPECT_TRUE(f);
    return f ? image::arith_image_disagreement(dir.file("a.arith"), *f, 1 << 20) : std::optional<std::string>("absent");
  };
  EXPECT_EQ(judge(file, digest), std::nullopt);
  EXPECT_EQ(judge(file, std::nullopt),
            "its commit record carries no slot digest (written before the digest was kept)");
  std::vector<uint8_t> zeroed = file;
  std::fill(zeroed.begin() + 4096, zeroed.begin() + 8192, 0);
  EXPECT_EQ(judge(zeroed, digest), "its 236 occupied slots do not sum to its commit record's digest");
  std::vector<uint8_t> flipped = file;
  flipped[image::slot_offset(150) + 40] ^= 0x04;  // inside a record, its kind and id kept
  EXPECT_EQ(judge(flipped, digest), "its 300 occupied slots do not sum to its commit record's digest");
}

TEST(ArithFile, CommitRead) {
  TempDir dir;
  std::vector<uint8_t> file(4096, 0);
  auto h = golden_header(0x93, 0, "1ALEVROK", 0, 0, 1, 0, 0);
  std::copy(h.begin(), h.end(), file.begin());
  auto r = image::encode_commit_record({3, 2, 0, 9});
  std::copy(r.begin(), r.end(), file.begin() + 64);
  write_bytes(dir.file("a.arith"), file);
  auto c = image::arith_commit_read(dir.file("a.arith"), 0, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c.value().committed);
  EXPECT_EQ(c.value().versioned, 3u);
  EXPECT_EQ(c.value().stub_kind, 2u);
  EXPECT_EQ(c.value().slot_digest, 9u);
  EXPECT_FALSE(image::arith_commit_read(dir.file("a.arith"), 0, 4096).value().committed);
  // The record's page past the end of the file: not committed, not an error.
  auto cut = image::arith_commit_read(dir.file("a.arith"), 64, 0);
  ASSERT_TRUE(cut.ok());
  EXPECT_FALSE(cut.value().committed);
  EXPECT_FALSE(image::arith_commit_read(dir.file("missing.arith"), 0, 0).ok());
}

// The slot the check names is the first wrong one, however many pieces of
// its reads lie between, in an image of one piece, of many, and whose last
// piece is partial.
TEST(ArithFile, TheSlotCheckNamesTheFirstWrongSlotOfItsPieces) {
  constexpr uint64_t kPerPiece = image::kSlotCheckPiece / 64;
  struct Case {
    const char* name;
    uint64_t slots;
    std::vector<uint64_t> wrong;  // positions given a kind no image holds
    std::optional<uint64_t> named;
  };
  const std::vector<Case> cases = {
      {"one piece, all sound", 1000, {}, std::nullopt},
      {"one piece", 1000, {700, 20}, 19},
      {"many pieces, all sound", 12 * kPerPiece + 77, {}, std::nullopt},
      {"only in a late piece", 12 * kPerPiece + 77, {9 * kPerPiece + 3}, 9 * kPerPiece + 2},
      {"the lowest of three far apart", 12 * kPerPiece + 77,
       {11 * kPerPiece, 2 * kPerPiece + 1, 6 * kPerPiece}, 2 * kPerPiece},
      {"the last slot of a partial piece", 12 * kPerPiece + 77, {12 * kPerPiece + 77}, 12 * kPerPiece + 76},
      {"on a piece's first slot", 12 * kPerPiece + 77, {5 * kPerPiece}, 5 * kPerPiece - 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file((64 * c.slots + 128 + 4095) / 4096 * 4096, 0);
    auto h = golden_header(0x93, 0, "1ALEVROK", c.slots, 4096, 1, 0, c.slots - 1);
    std::copy(h.begin(), h.end(), file.begin());
    // Sound records every so often, so that the judge reads more than zeros.
    for (uint64_t pos = 1; pos <= c.slots; pos += 997) {
      auto n = node(pos - 1, 1);
      std::memcpy(file.data() + 64 * pos, n.data(), 64);
    }
    for (const uint64_t pos : c.wrong) {
      file[64 * pos] = 0x30;
      file[64 * pos + 8] = 1;
    }
    uint64_t sound = 0;
    for (uint64_t pos = 1; pos <= c.slots; pos += 997) sound += image::slot_digest_of(pos - 1, node(pos - 1, 1).data());
    auto r = image::encode_commit_record({0, 0, 4096, sound});
    std::copy(r.begin(), r.end(), file.begin() + image::slot_offset(c.slots));
    write_bytes(dir.file("a.arith"), file);
    auto f = image::arith_header_check(dir.file("a.arith"));
    ASSERT_TRUE(f);
    const std::optional<std::string> why = image::arith_image_disagreement(dir.file("a.arith"), *f, 1 << 20);
    if (!c.named) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      EXPECT_EQ(why, "slot " + std::to_string(*c.named) + " holds kind 48, which no image holds");
    }
  }
}
