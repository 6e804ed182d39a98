/*
 * Tests the store's `CaCore`, an index from a 64-bit id to a generation and an offset: its
 * lookups, growth by bucket splits, limits and use by several threads. The helpers compute the
 * hash on their own and search for ids by hash bits, so a test can crowd one bucket on purpose.
 * Single-threaded tests compare answers with values derived from a loop counter or with a plain
 * map that takes the same writes. The threaded tests publish a count of finished inserts and
 * readers ask only for ids below it, so a miss there is an error of the index.
 */
#include "orvane_engine/src/store/chain.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace oe = orvane_engine;

namespace {

// The hash written out here, apart from the index's own.
uint64_t splitmix_finish(uint64_t id) {
  uint64_t z = id + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The first `count` ids (from 2^32) whose hash has `bits` low bits equal to
// `prefix`.
std::vector<uint64_t> ids_with_prefix(size_t count, uint32_t bits, uint64_t prefix) {
  std::vector<uint64_t> ids;
  for (uint64_t id = 1ULL << 32; ids.size() < count; ++id) {
    // With `bits` 6 the mask is 63, so about one id in 64 fits and 64 ids take some 4096 tries.
    // `prefix` must be below 2^`bits`, or no id matches and the loop does not end.
    if ((splitmix_finish(id) & ((1ULL << bits) - 1)) == prefix) ids.push_back(id);
  }
  return ids;
}

// Answers the text of the `std::runtime_error` that `fn` throws, or "no panic", so that a missing
// failure shows up in the comparison. An exception of another type passes through to the test.
std::string panic_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no panic";
}

}  // namespace

TEST(CaCore, HashIsTheSplitmixFinaliser) {
  for (uint64_t id : {0ULL, 1ULL, 0xFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL}) {
    EXPECT_EQ(oe::store::CaCore::hash(id), splitmix_finish(id)) << id;
  }
}

TEST(CaCore, InsertReplaceLookup) {
  auto core = oe::store::CaCore::create();
  EXPECT_EQ(core->global_depth(), 6u);
  EXPECT_EQ(core->buckets_reserved(), 64u);
  EXPECT_FALSE(core->lookup(1ULL << 40).found);
  core->insert(1ULL << 40, 3, 4096);
  core->insert(1ULL << 40, 5, 8192);
  const oe::store::SparseHit hit = core->lookup(1ULL << 40);
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.generation, 5u);
  EXPECT_EQ(hit.offset, 8192u);
  EXPECT_EQ(core->entry_count(), 1u);
  EXPECT_FALSE(core->lookup((1ULL << 40) + 1).found);
}

TEST(CaCore, SixtyFourIdsOfOneBucketSplitItAndDoubleTheDirectory) {
  auto core = oe::store::CaCore::create();
  // 63 ids fit a bucket, as the limit tests below show, so the last of these 64 forces the split.
  // Only the full bucket gets a partner: depth 7 allows 128 buckets, but just 64 + 1 = 65 are
  // reserved.
  const std::vector<uint64_t> ids = ids_with_prefix(64, 6, 0);
  for (size_t i = 0; i < ids.size(); ++i) core->insert(ids[i], static_cast<uint32_t>(i + 1), 64 * i);
  EXPECT_EQ(core->global_depth(), 7u);
  EXPECT_EQ(core->buckets_reserved(), 65u);
  EXPECT_EQ(core->entry_count(), 64u);
  for (size_t i = 0; i < ids.size(); ++i) {
    const oe::store::SparseHit hit = core->lookup(ids[i]);
    ASSERT_TRUE(hit.found) << i;
    EXPECT_EQ(hit.generation, i + 1);
    EXPECT_EQ(hit.offset, 64 * i);
  }
}

TEST(CaCore, ManyIdsGrowTheIndexAndStayFindable) {
  auto core = oe::store::CaCore::create();
  const uint64_t n = 200000;
  for (uint64_t i = 0; i < n; ++i) core->insert((1ULL << 33) + i * 7919, static_cast<uint32_t>(i), i * 64);
  EXPECT_EQ(core->entry_count(), n);
  // At 63 ids a bucket, 200000 ids need at least 3175 buckets and so a depth of 12 or more; the
  // check only asks for growth past one doubling.
  EXPECT_GT(core->global_depth(), 7u);
  for (uint64_t i = 0; i < n; ++i) {
    const oe::store::SparseHit hit = core->lookup((1ULL << 33) + i * 7919);
    ASSERT_TRUE(hit.found) << i;
    ASSERT_EQ(hit.offset, i * 64);
  }
  // A re-initialised directory forgets every id.
  core->directory_init();
  EXPECT_EQ(core->global_depth(), 6u);
  EXPECT_EQ(core->entry_count(), 0u);
  EXPECT_FALSE(core->lookup(1ULL << 33).found);
  core->insert(1ULL << 33, 1, 0);
  EXPECT_TRUE(core->lookup(1ULL << 33).found);
}

TEST(CaCore, LookupsDuringSplitsFromSeveralThreads) {
  auto core = oe::store::CaCore::create();
  const uint64_t n = 300000;
  // These ids stay below 2^36 (the largest is about 4.9e10) and the second writer's begin at 2^50,
  // so the two sets never meet and the final count is 2 * n.
  auto id_of = [](uint64_t i) { return (1ULL << 34) + i * 104729; };
  std::atomic<uint64_t> inserted{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      // Each reader draws from its own xorshift sequence. The seed must not be zero, since the
      // shifts and xors would then give zero for ever.
      uint64_t x = 88172645463325252ULL + r;
      while (!done.load(std::memory_order_acquire)) {
        // This acquire pairs with the writer's release store, so every id below `upto` was
        // inserted before the lookup begins and has to be found even while its bucket splits.
        const uint64_t upto = inserted.load(std::memory_order_acquire);
        if (upto == 0) continue;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const uint64_t i = x % upto;
        const oe::store::SparseHit hit = core->lookup(id_of(i));
        if (!hit.found || hit.offset != i * 64) misses.fetch_add(1);
      }
    });
  }
  // Two writers: inserts run concurrently as well.
  std::thread second([&] {
    for (uint64_t i = 0; i < n; ++i) core->insert((1ULL << 50) + i, 1, i);
  });
  for (uint64_t i = 0; i < n; ++i) {
    core->insert(id_of(i), 1, i * 64);
    // Raised only after the insert returned; the other order would let readers ask for an id that
    // is not there yet.
    inserted.store(i + 1, std::memory_order_release);
  }
  // Readers keep going until both writers are finished, so they also run beside the second
  // writer's inserts.
  second.join();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0u);
  EXPECT_EQ(core->entry_count(), 2 * n);
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(core->lookup((1ULL << 50) + i).found) << i;
}

TEST(CaCore, DepthCeilingAndBucketExhaustionFailTheInsert) {
  {
    // 64 ids sharing their low 7 bits: one split doubles to depth 7 and
    // moves nothing; the next needs depth 8.
    oe::store::CaCoreLimits limits;
    limits.depth_ceiling = 7;
    auto core = oe::store::CaCore::create(limits);
    const std::vector<uint64_t> ids = ids_with_prefix(64, 7, 0);
    for (size_t i = 0; i < 63; ++i) core->insert(ids[i], 1, i);
    EXPECT_EQ(panic_text([&] { core->insert(ids[63], 1, 63); }),
              "CaCore: directory depth ceiling 7 reached (raise it)");
    // No lock stays held: other buckets and lookups still work.
    core->insert(ids_with_prefix(1, 7, 1)[0], 1, 0);
    EXPECT_TRUE(core->lookup(ids[5]).found);
  }
  {
    oe::store::CaCoreLimits limits;
    // 64 is the number of buckets a new index already holds, so the first split finds none to
    // take.
    limits.max_buckets = 64;
    auto core = oe::store::CaCore::create(limits);
    const std::vector<uint64_t> ids = ids_with_prefix(64, 6, 3);
    for (size_t i = 0; i < 63; ++i) core->insert(ids[i], 1, i);
    EXPECT_EQ(panic_text([&] { core->insert(ids[63], 1, 63); }),
              "CaCore: bucket reservation exhausted (raise MAX_BUCKETS)");
    EXPECT_EQ(panic_text([&] { core->insert(ids[63], 1, 63); }),
              "CaCore: bucket reservation exhausted (raise MAX_BUCKETS)");
    EXPECT_TRUE(core->lookup(ids[0]).found);
  }
}

TEST(CaCore, ARefusedReservationPanics) {
  oe::store::CaCoreLimits limits;
  limits.reserve = [](size_t) -> void* {
    errno = ENOMEM;
    return MAP_FAILED;
  };
  const std::string text = panic_text([&] { oe::store::CaCore::create(limits); });
  // `rfind` from position 0 tests for a prefix. The number checked next is the `errno` set above,
  // ENOMEM being 12 on Linux.
  EXPECT_EQ(text.rfind("sparse locate anon: ", 0), 0u) << text;
  EXPECT_NE(text.find("os error 12"), std::string::npos) << text;
}

namespace {

// Ids from `from` upward whose hash has `low` in its low `bits` bits and
// `top` in its top byte: ids of one bucket that share their tag.
std::vector<uint64_t> ids_sharing_a_tag(size_t count, uint32_t bits, uint64_t low, uint8_t top, uint64_t from) {
  std::vector<uint64_t> ids;
  for (uint64_t id = from; ids.size() < count; ++id) {
    const uint64_t h = splitmix_finish(id);
    // The two conditions fix 6 + 8 = 14 hash bits when `bits` is 6, so about one id in 16384 fits
    // and 200 ids cost some 3.3 million hashes. `low` must be below 2^`bits`, or the search does
    // not end.
    if ((h & ((1ULL << bits) - 1)) == low && (h >> 56) == top) ids.push_back(id);
  }
  return ids;
}

struct Held {
  uint32_t generation;
  uint64_t offset;
};

// Every id asked, one by one and as batches cut at awkward lengths, answers
// what the map holds; ids the map lacks answer not found.
void expect_answers_of(const oe::store::CaCore& core, const std::unordered_map<uint64_t, Held>& want,
                       const std::vector<uint64_t>& asked, const std::string& when) {
  for (const uint64_t id : asked) {
    const oe::store::SparseHit hit = core.lookup(id);
    const auto it = want.find(id);
    // A failed ASSERT leaves this function only; the calling test goes on to its next step.
    ASSERT_EQ(hit.found, it != want.end()) << when << ": id " << id;
    if (hit.found) {
      ASSERT_EQ(hit.generation, it->second.generation) << when << ": id " << id;
      ASSERT_EQ(hit.offset, it->second.offset) << when << ": id " << id;
    }
  }
  // 250 ids cut at 16 make fifteen full batches and a last one of 10. With an empty `asked` the
  // last cut is 0, but the loop over `at` then does not run at all.
  for (const size_t cut : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, asked.size()}) {
    std::vector<oe::store::SparseHit> got(asked.size());
    for (size_t at = 0; at < asked.size(); at += cut) {
      core.lookup_batch(asked.data() + at, std::min(cut, asked.size() - at), got.data() + at);
    }
    for (size_t i = 0; i < asked.size(); ++i) {
      const auto it = want.find(asked[i]);
      ASSERT_EQ(got[i].found, it != want.end()) << when << ", batches of " << cut << ": id " << asked[i];
      if (got[i].found) {
        ASSERT_EQ(got[i].generation, it->second.generation) << when << ", batches of " << cut;
        ASSERT_EQ(got[i].offset, it->second.offset) << when << ", batches of " << cut;
      }
    }
  }
}

}  // namespace

TEST(CaCore, LookupsAnswerAsAPlainMapThroughGrowthSplitsAndRewrites) {
  auto core = oe::store::CaCore::create();
  std::unordered_map<uint64_t, Held> want;
  std::vector<uint64_t> asked;
  uint64_t x = 0x2545F4914F6CDD1DULL;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Writes to the index and the map together. The map is searched before it is written, so an id
  // enters `asked` once, however often it is rewritten.
  const auto put = [&](uint64_t id, uint32_t generation, uint64_t offset) {
    core->insert(id, generation, offset);
    if (want.find(id) == want.end()) asked.push_back(id);
    want[id] = Held{generation, offset};
  };
  // 200 ids of one bucket with one tag: every probe of that bucket meets
  // many tag matches, and the bucket splits again and again under them.
  const std::vector<uint64_t> crowd = ids_sharing_a_tag(200, 6, 9, 0xA5, 1ULL << 36);
  for (size_t i = 0; i < crowd.size(); ++i) put(crowd[i], 1, 64 * i);
  // Ids of the crowd's tag and bucket that were never inserted.
  const std::vector<uint64_t> absent = ids_sharing_a_tag(50, 6, 9, 0xA5, crowd.back() + 1);
  std::vector<uint64_t> probe = asked;
  probe.insert(probe.end(), absent.begin(), absent.end());
  expect_answers_of(*core, want, probe, "the crowd");
  for (int round = 0; round < 6; ++round) {
    // Growth: random ids past the dense range.
    for (int i = 0; i < 40000; ++i) put((1ULL << 33) + next() % (1ULL << 40), 1, next() % (1ULL << 30));
    // Rewrites (a tombstone or a relocation overwrites the id's entry; the
    // index never removes one): some ids of the crowd and of the growth.
    for (int i = 0; i < 5000; ++i) {
      const uint64_t id = asked[next() % asked.size()];
      // The id is already in the map, so `asked` does not grow and the entry count must stay equal
      // to the number of distinct ids.
      put(id, want[id].generation + 1, next() % (1ULL << 30));
    }
    std::vector<uint64_t> ask = asked;
    // These ids are most likely absent, but the map decides: one that growth did insert is
    // expected to be found.
    for (int i = 0; i < 2000; ++i) ask.push_back((1ULL << 33) + next() % (1ULL << 40));
    ask.insert(ask.end(), absent.begin(), absent.end());
    // A shuffle from the back, each place swapping with one at or before it, so batches mix
    // present and absent ids.
    for (size_t i = ask.size(); i > 1; --i) std::swap(ask[i - 1], ask[next() % i]);
    expect_answers_of(*core, want, ask, "round " + std::to_string(round));
  }
  EXPECT_EQ(core->entry_count(), want.size());
  // After a re-initialised directory the old ids are gone, whatever tags
  // their buckets left behind, and new ones land in reused buckets.
  core->directory_init();
  want.clear();
  asked.clear();
  // Every second id returns, 100 of the 200. The others share their tag and low hash bits and must
  // still answer not found.
  for (size_t i = 0; i < crowd.size(); i += 2) put(crowd[i], 7, 4096 * i);
  std::vector<uint64_t> after = crowd;
  after.insert(after.end(), absent.begin(), absent.end());
  expect_answers_of(*core, want, after, "after the re-initialised directory");
}

TEST(CaCore, BatchLookupsDuringSplitsFromSeveralThreads) {
  auto core = oe::store::CaCore::create();
  const uint64_t n = 200000;
  auto id_of = [](uint64_t i) { return (1ULL << 34) + i * 104729; };
  std::atomic<uint64_t> inserted{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      uint64_t x = 88172645463325252ULL + r;
      std::vector<uint64_t> ids(37);
      std::vector<oe::store::SparseHit> hits(ids.size());
      std::vector<uint64_t> at(ids.size());
      while (!done.load(std::memory_order_acquire)) {
        // One load covers the whole batch: each of the 37 ids is drawn below `upto`, so none may
        // be missing.
        const uint64_t upto = inserted.load(std::memory_order_acquire);
        if (upto == 0) continue;
        for (size_t k = 0; k < ids.size(); ++k) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          at[k] = x % upto;
          ids[k] = id_of(at[k]);
        }
        core->lookup_batch(ids.data(), ids.size(), hits.data());
        for (size_t k = 0; k < ids.size(); ++k) {
          if (!hits[k].found || hits[k].offset != at[k] * 64) misses.fetch_add(1);
        }
      }
    });
  }
  std::thread second([&] {
    for (uint64_t i = 0; i < n; ++i) core->insert((1ULL << 50) + i, 1, i);
  });
  for (uint64_t i = 0; i < n; ++i) {
    core->insert(id_of(i), 1, i * 64);
    inserted.store(i + 1, std::memory_order_release);
  }
  second.join();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0u);
}
