#include "orvane_engine/src/store/append_mirror.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orvane_engine::store {
namespace {

// Bytes that differ at every offset, so a copy from the wrong place shows.
std::vector<uint8_t> pattern(uint64_t len, uint64_t seed) {
  std::vector<uint8_t> b(len);
  for (uint64_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 12)) % 251);
  return b;
}

// What a reader finds at [at, at + len) of a log whose bytes are `log`, or
// an empty vector when the mirror does not hold all of it.
std::vector<uint8_t> filled(const store::AppendMirror& m, uint64_t at, uint64_t len) {
  std::vector<uint8_t> out(len, 0xEE);
  if (!m.fill(at, len, out.data())) return {};
  return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t at, uint64_t len) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + len));
}

TEST(AppendMirror, AnswersWhatWasNotedAcrossChunkSeams) {
  const std::vector<uint8_t> log = pattern(5 * store::kMirrorChunk, 1);
  store::AppendMirror m;
  // Extents of uneven lengths that cross chunk borders, noted out of order
  // (appends acknowledged in any order).
  const std::vector<std::pair<uint64_t, uint64_t>> extents = {
      {store::kMirrorChunk - 4096, 8192}, {0, store::kMirrorChunk - 4096}, {store::kMirrorChunk + 4096, 3 * store::kMirrorChunk}};
  for (const auto& [at, len] : extents) ASSERT_TRUE(m.note(at, log.data() + at, len));
  EXPECT_EQ(m.held_bytes(), 4 * store::kMirrorChunk + 4096);
  struct Ask {
    uint64_t at, len;
  };
  const std::vector<Ask> inside = {{0, 64},
                                   {0, store::kMirrorChunk},
                                   {store::kMirrorChunk - 64, 128},
                                   {store::kMirrorChunk - 4096, 2 * store::kMirrorChunk},
                                   {3 * store::kMirrorChunk + 12 * 4096, store::kMirrorChunk + 4096 - 12 * 4096},
                                   {4 * store::kMirrorChunk + 4096 - 64, 64}};
  for (const Ask& a : inside) {
    EXPECT_EQ(filled(m, a.at, a.len), slice(log, a.at, a.len)) << a.at << "+" << a.len;
  }
  // Any byte not noted makes the whole ask a miss.
  const std::vector<Ask> outside = {{4 * store::kMirrorChunk + 4096, 64},
                                    {4 * store::kMirrorChunk, 2 * 4096},
                                    {5 * store::kMirrorChunk, 4096}};
  for (const Ask& a : outside) EXPECT_TRUE(filled(m, a.at, a.len).empty()) << a.at << "+" << a.len;
  EXPECT_TRUE(m.fill(123, 0, nullptr));
}

TEST(AppendMirror, AGapBetweenExtentsIsAMiss) {
  const std::vector<uint8_t> log = pattern(2 * store::kMirrorChunk, 2);
  store::AppendMirror m;
  ASSERT_TRUE(m.note(0, log.data(), 4096));
  ASSERT_TRUE(m.note(8192, log.data() + 8192, 4096));
  EXPECT_EQ(filled(m, 0, 4096), slice(log, 0, 4096));
  EXPECT_TRUE(filled(m, 0, 12288).empty());
  EXPECT_TRUE(filled(m, 4096, 64).empty());
  // The gap filled later joins the three into one.
  ASSERT_TRUE(m.note(4096, log.data() + 4096, 4096));
  EXPECT_EQ(filled(m, 0, 12288), slice(log, 0, 12288));
}

TEST(AppendMirror, StagedBytesAnswerOnlyOncePublished) {
  const std::vector<uint8_t> log = pattern(store::kMirrorChunk, 3);
  store::AppendMirror m;
  store::AppendMirror::Staged s = m.stage(0, log.data(), 65536);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(filled(m, 0, 4096).empty());
  EXPECT_TRUE(m.publish(s));
  EXPECT_EQ(filled(m, 0, 65536), slice(log, 0, 65536));
  // A refused append never publishes: its bytes stay unanswered.
  store::AppendMirror::Staged refused = m.stage(65536, log.data() + 65536, 4096);
  ASSERT_TRUE(refused.ok);
  EXPECT_TRUE(filled(m, 65536, 4096).empty());
  EXPECT_FALSE(m.publish(store::AppendMirror::Staged{}));
}

TEST(AppendMirror, TrimAndClearForgetAndRefuseLateNotes) {
  const std::vector<uint8_t> log = pattern(4 * store::kMirrorChunk, 4);
  store::AppendMirror m;
  store::AppendMirror::Staged late = m.stage(store::kMirrorChunk - 8192, log.data() + store::kMirrorChunk - 8192, 8192);
  ASSERT_TRUE(m.note(0, log.data(), store::kMirrorChunk - 8192));
  ASSERT_TRUE(m.note(store::kMirrorChunk, log.data() + store::kMirrorChunk, 2 * store::kMirrorChunk));
  m.trim_below(store::kMirrorChunk + 4096);
  EXPECT_TRUE(filled(m, 0, 64).empty());
  EXPECT_TRUE(filled(m, store::kMirrorChunk, 4096).empty());
  EXPECT_EQ(filled(m, store::kMirrorChunk + 4096, 8192), slice(log, store::kMirrorChunk + 4096, 8192));
  // Published after the trim passed it: not answered.
  EXPECT_FALSE(m.publish(late));
  EXPECT_TRUE(filled(m, store::kMirrorChunk - 8192, 64).empty());
  EXPECT_FALSE(m.note(0, log.data(), 4096));
  // A note that straddles the trim mark answers the part above it only.
  store::AppendMirror::Staged cut = m.stage(store::kMirrorChunk, log.data() + store::kMirrorChunk, 8192);
  ASSERT_TRUE(cut.ok);
  EXPECT_TRUE(m.publish(cut));
  EXPECT_EQ(filled(m, store::kMirrorChunk + 4096, 4096), slice(log, store::kMirrorChunk + 4096, 4096));
  EXPECT_TRUE(filled(m, store::kMirrorChunk, 4096).empty());

  store::AppendMirror::Staged before_clear = m.stage(3 * store::kMirrorChunk, log.data() + 3 * store::kMirrorChunk, 4096);
  ASSERT_TRUE(before_clear.ok);
  m.clear();
  EXPECT_EQ(m.held_bytes(), 0u);
  EXPECT_TRUE(filled(m, store::kMirrorChunk + 4096, 64).empty());
  EXPECT_FALSE(m.publish(before_clear));
  EXPECT_TRUE(filled(m, 3 * store::kMirrorChunk, 64).empty());
  // After a clear, new notes are answered again.
  ASSERT_TRUE(m.note(3 * store::kMirrorChunk, log.data() + 3 * store::kMirrorChunk, 4096));
  EXPECT_EQ(filled(m, 3 * store::kMirrorChunk, 4096), slice(log, 3 * store::kMirrorChunk, 4096));
}

TEST(AppendMirror, BoundsHoldAndAMissingChunkIsNoNote) {
  const std::vector<uint8_t> log = pattern(4 * store::kMirrorChunk, 5);
  const uint64_t before = store::append_mirror_process_bytes();
  {
    store::AppendMirror m(2 * store::kMirrorChunk);
    ASSERT_TRUE(m.note(0, log.data(), 2 * store::kMirrorChunk));
    EXPECT_FALSE(m.note(2 * store::kMirrorChunk, log.data() + 2 * store::kMirrorChunk, 4096));
    EXPECT_TRUE(filled(m, 2 * store::kMirrorChunk, 64).empty());
    EXPECT_EQ(m.chunk_bytes(), 2 * store::kMirrorChunk);
    EXPECT_EQ(store::append_mirror_process_bytes(), before + 2 * store::kMirrorChunk);
    // Trimmed chunks are kept spare and serve the next notes.
    m.trim_below(2 * store::kMirrorChunk);
    EXPECT_EQ(m.chunk_bytes(), 2 * store::kMirrorChunk);
    ASSERT_TRUE(m.note(2 * store::kMirrorChunk, log.data() + 2 * store::kMirrorChunk, 2 * store::kMirrorChunk));
    EXPECT_EQ(filled(m, 2 * store::kMirrorChunk, 2 * store::kMirrorChunk), slice(log, 2 * store::kMirrorChunk, 2 * store::kMirrorChunk));
    EXPECT_EQ(store::append_mirror_process_bytes(), before + 2 * store::kMirrorChunk);
  }
  EXPECT_EQ(store::append_mirror_process_bytes(), before);
  {
    // The process bound: a second mirror finds no room left.
    store::AppendMirror a(4 * store::kMirrorChunk, before + store::kMirrorChunk);
    store::AppendMirror b(4 * store::kMirrorChunk, before + store::kMirrorChunk);
    ASSERT_TRUE(a.note(0, log.data(), 4096));
    EXPECT_FALSE(b.note(0, log.data(), 4096));
  }
  EXPECT_EQ(store::append_mirror_process_bytes(), before);
}

// A mirror that goes (its store closed) leaves its chunks to the next one:
// they come back without counting against the process's bound while they
// wait, the next mirror claims them as it takes them, answers only what it
// noted itself (never the bytes the chunk held before), and the process
// keeps no more than its pool's worth.
TEST(AppendMirror, ChunksAMirrorGaveUpServeTheNextMirrorAndOnlyItsOwnBytes) {
  const uint64_t c = store::kMirrorChunk;
  const std::vector<uint8_t> old_log = pattern(3 * c, 9);
  const std::vector<uint8_t> new_log = pattern(3 * c, 4);
  const uint64_t before = store::append_mirror_process_bytes();
  // Chunks other tests left behind fill the pool first.
  {
    store::AppendMirror fill_pool((store::kMirrorPoolChunks + 8) * c);
    const std::vector<uint8_t> one = pattern(c, 1);
    for (uint64_t k = 0; k < store::kMirrorPoolChunks + 8; ++k) ASSERT_TRUE(fill_pool.note(k * c, one.data(), c));
    EXPECT_EQ(store::append_mirror_process_bytes(), before + (store::kMirrorPoolChunks + 8) * c);
  }
  EXPECT_EQ(store::append_mirror_process_bytes(), before);
  EXPECT_EQ(store::append_mirror_pooled_bytes(), store::kMirrorPoolChunks * c);
  {
    store::AppendMirror a(4 * c);
    ASSERT_TRUE(a.note(0, old_log.data(), 3 * c));
    EXPECT_EQ(store::append_mirror_pooled_bytes(), (store::kMirrorPoolChunks - 3) * c);
    EXPECT_EQ(store::append_mirror_process_bytes(), before + 3 * c);
  }
  EXPECT_EQ(store::append_mirror_pooled_bytes(), store::kMirrorPoolChunks * c);
  EXPECT_EQ(store::append_mirror_process_bytes(), before);
  {
    store::AppendMirror b(4 * c);
    // Two chunks and half of the third, the rest of the third not noted.
    ASSERT_TRUE(b.note(0, new_log.data(), 2 * c + c / 2));
    EXPECT_EQ(store::append_mirror_process_bytes(), before + 3 * c);
    EXPECT_EQ(filled(b, 0, 2 * c + c / 2), slice(new_log, 0, 2 * c + c / 2));
    EXPECT_TRUE(filled(b, 2 * c + c / 2, 4096).empty());
    EXPECT_TRUE(filled(b, 2 * c, c).empty());
    // The process bound still holds with chunks in the pool.
    store::AppendMirror d(4 * c, before + 3 * c);
    EXPECT_FALSE(d.note(0, new_log.data(), 4096));
  }
  EXPECT_EQ(store::append_mirror_process_bytes(), before);
  EXPECT_EQ(store::append_mirror_pooled_bytes(), store::kMirrorPoolChunks * c);
}

TEST(AppendMirror, BatchesAreHeldAsTheLogHoldsThem) {
  // Containers form: the batch, then pads up to the page.
  std::vector<uint8_t> data = pattern(64 * 70, 6);
  for (uint64_t i = 0; i < data.size(); i += 64) data[i] = 0x10;  // record kind, no RUN header
  store::AppendMirror m;
  const uint64_t at = 3 * 4096;
  const store::AppendBatch batch = store::AppendBatch::containers(data.data(), data.size(), 0);
  ASSERT_EQ(batch.rounded_length, 8192u);
  ASSERT_TRUE(m.publish(m.stage_batch(batch, at)));
  std::vector<uint8_t> want(batch.rounded_length);
  std::vector<uint8_t> slot(batch.rounded_length);
  (void)store::fill_append_piece(batch, at, store::PieceSpan{0, batch.rounded_length}, slot.data());
  want = slot;
  EXPECT_EQ(filled(m, at, batch.rounded_length), want);

  // A batch shorter than a page, and one of whole pages.
  const store::AppendBatch small = store::AppendBatch::containers(data.data(), 64, 0);
  ASSERT_TRUE(m.publish(m.stage_batch(small, 5 * 4096)));
  std::vector<uint8_t> small_page(4096);
  (void)store::fill_append_piece(small, 5 * 4096, store::PieceSpan{0, 4096}, small_page.data());
  EXPECT_EQ(filled(m, 5 * 4096, 4096), small_page);
  const store::AppendBatch whole = store::AppendBatch::containers(data.data(), 4096, 0);
  ASSERT_TRUE(m.publish(m.stage_batch(whole, 6 * 4096)));
  EXPECT_EQ(filled(m, 6 * 4096, 4096), slice(data, 0, 4096));
  EXPECT_EQ(filled(m, at, 4 * 4096).size(), 4u * 4096);

  // Raw pages as they are; a batch whose RUN headers are stamped as
  // written is not held.
  const std::vector<uint8_t> pages = pattern(2 * 4096, 7);
  ASSERT_TRUE(m.publish(m.stage_batch(store::AppendBatch::raw_pages(pages.data(), pages.size()), 7 * 4096)));
  EXPECT_EQ(filled(m, 7 * 4096, 2 * 4096), pages);
  const store::AppendBatch stamped = store::AppendBatch::containers(data.data(), 4096, 1);
  EXPECT_FALSE(m.stage_batch(stamped, 9 * 4096).ok);
}

}  // namespace
}  // namespace orvane_engine::store
