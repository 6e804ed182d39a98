// Hamming top-k and code reads against a popcount brute force written here,
// over query lengths below, at and past the code width, with codes deleted
// and rewritten after the scan could first see them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/vectors/hamming.hpp"
#include "orvane_engine/src/write/tombstone.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"
#include "orvane_engine/tests/vector_fixture.hpp"
#include "orvane_engine/tests/vector_log_writer.hpp"

namespace {

using orvane_engine::testing::append_vectors;
using orvane_engine::testing::brute_top_k;
using orvane_engine::testing::open_engine;

namespace vectors = orvane_engine::vectors;
using orvane_engine::testing::TempLog;
using orvane_engine::testing::VectorLog;
using vectors::CodeCandidate;

using Engine = orvane_engine::testing::OwnedEngine;
// Counts differing bits over the first min(q.size(), 44) bytes. A short query ignores the code's
// tail, a long one has its own tail ignored, and an empty query scores 0 against every code. Each
// code must hold at least 44 bytes, since code[i] is read unchecked.
uint32_t brute_bits(const std::vector<uint8_t>& code, const std::vector<uint8_t>& q) {
  uint32_t n = 0;
  for (size_t i = 0; i < std::min<size_t>(q.size(), 44); ++i) {
    for (int b = 0; b < 8; ++b) n += ((code[i] ^ q[i]) >> b) & 1;
  }
  return n;
}

// Ranks by CodeCandidate's own operator<, as no order is passed to brute_top_k. The list is
// shorter than k when fewer codes are stored.
std::vector<CodeCandidate> brute(const std::map<uint64_t, std::vector<uint8_t>>& codes, const std::vector<uint8_t>& q,
                                 size_t k) {
  return brute_top_k<CodeCandidate>(codes, k, [&](const std::vector<uint8_t>& c) { return brute_bits(c, q); });
}

// Takes one draw per byte and keeps its low 8 bits, so adding or moving a call changes all later
// random data of the test.
std::vector<uint8_t> random_code(std::mt19937_64& rng) {
  std::vector<uint8_t> c(44);
  for (auto& b : c) b = static_cast<uint8_t>(rng());
  return c;
}

TEST(VectorHamming, TopKMatchesThePopcountBruteForceAtEveryQueryLength) {
  std::mt19937_64 rng(5);
  TempLog log("vec_hamming");
  Engine e{open_engine(log)};
  ASSERT_TRUE(e.e);
  std::map<uint64_t, std::vector<uint8_t>> codes;
  VectorLog w(0, true);
  for (uint64_t id = 1; id <= 3000; ++id) {
    codes[id] = random_code(rng);
    w.code(id, codes[id]);
    // Containers of the other vector kinds never answer, whatever they hold.
    static const uint8_t kOthers[] = {0x41, 0x45, 0x49, 0x4C, 0x4D};
    // Ids 900100 to 903000 get these kinds in turn, six of each (id 100 picks index 1, id 500
    // index 0). They stay out of codes, so a scan that scored one would differ from the brute
    // force at k = 5000.
    if (id % 100 == 0) w.code(900000 + id, random_code(rng), kOthers[id / 100 % 5]);
  }
  ASSERT_NO_FATAL_FAILURE(append_vectors(*e.e, w));
  for (const size_t len : {0u, 5u, 10u, 44u, 60u}) {
    std::vector<uint8_t> q(len);
    for (auto& b : q) b = static_cast<uint8_t>(rng());
    // 5000 exceeds the 3000 stored codes, so that answer must list every one of them.
    for (const uint64_t k : {1u, 10u, 5000u}) {
      auto got = vectors::top_k_hamming(*e.e, q, k);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value(), brute(codes, q, k)) << "len " << len << " k " << k;
    }
  }
  auto none = vectors::top_k_hamming(*e.e, std::vector<uint8_t>(44), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

TEST(VectorHamming, DeletedAndRewrittenCodesAnswerAsTheyStandNow) {
  std::mt19937_64 rng(9);
  TempLog log("vec_hamming_versions");
  Engine e{open_engine(log)};
  ASSERT_TRUE(e.e);
  std::map<uint64_t, std::vector<uint8_t>> codes;
  VectorLog w;
  for (uint64_t id = 1; id <= 200; ++id) {
    codes[id] = random_code(rng);
    w.code(id, codes[id]);
  }
  ASSERT_NO_FATAL_FAILURE(append_vectors(*e.e, w));
  // A copy, because id 7 is at distance 0 and so among the deleted: its entry in codes is erased
  // below while q is still needed.
  const std::vector<uint8_t> q = codes[7];
  // The nearest codes to q: delete the ten nearest, rewrite the next ten far.
  const auto before = brute(codes, q, 20);
  std::vector<uint64_t> dead;
  for (size_t i = 0; i < 10; ++i) dead.push_back(before[i].id);
  ASSERT_TRUE(orvane_engine::write::tombstone_append(*e.e, dead, false).ok());
  // The map must follow each change to the log, since brute ranks what it holds now.
  for (const uint64_t id : dead) codes.erase(id);
  VectorLog w2;
  for (size_t i = 10; i < 20; ++i) {
    std::vector<uint8_t> far = q;
    for (auto& b : far) b = static_cast<uint8_t>(~b);
    // The complement differs from q in all 352 bits; setting byte 0 to 10..19 keeps the ten codes
    // distinct and still at least 43 * 8 = 344 bits away. A stale version would show up at its
    // old, near distance.
    far[0] = static_cast<uint8_t>(i);
    codes[before[i].id] = far;
    w2.code(before[i].id, far, 0x40, 3);
  }
  ASSERT_NO_FATAL_FAILURE(append_vectors(*e.e, w2));
  // 190 codes remain, so 500 returns them all, the far ones included.
  for (const uint64_t k : {1u, 5u, 30u, 500u}) {
    auto got = vectors::top_k_hamming(*e.e, q, k);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), brute(codes, q, k)) << k;
  }
  // The codes read by id: 44 bytes each, zeros for the deleted.
  std::vector<uint64_t> ids = {before[0].id, before[12].id, before[12].id, 99999};
  const std::vector<uint8_t> got = vectors::read_vec_codes(*e.e, ids);
  // Stops here on a wrong size, as the slices below would run past the end.
  ASSERT_EQ(got.size(), 44u * 4);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 44), std::vector<uint8_t>(44, 0));
  // Slots follow the order of ids, and a repeated id fills a slot each time.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 44, got.begin() + 88), codes[before[12].id]);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 88, got.begin() + 132), codes[before[12].id]);
  // An id never stored reads as zeros, just like a deleted one.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 132, got.end()), std::vector<uint8_t>(44, 0));
}

TEST(VectorHamming, CodeReadsFollowTheKindTable) {
  TempLog log("vec_codes_kinds");
  Engine e{open_engine(log)};
  ASSERT_TRUE(e.e);
  VectorLog w;
  std::vector<uint8_t> payload(44);
  // Bytes 1 to 44, none zero, so a copied slot cannot pass for an empty one and a shifted copy
  // shows.
  for (size_t i = 0; i < 44; ++i) payload[i] = static_cast<uint8_t>(i + 1);
  w.code(1, payload, 0x40);
  w.code(2, payload, 0x41);
  w.code(3, payload, 0x4D);
  w.code(4, payload, 0x10);  // another family: its bytes 16..59 as they stand
  ASSERT_NO_FATAL_FAILURE(append_vectors(*e.e, w));
  const std::vector<uint64_t> ids = {1, 2, 3, 4, 6};
  const std::vector<uint8_t> got = vectors::read_vec_codes(*e.e, ids);
  const std::vector<bool> copied = {true, false, false, true, false};
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::vector<uint8_t> slot(got.begin() + static_cast<long>(44 * i), got.begin() + static_cast<long>(44 * i + 44));
    EXPECT_EQ(slot, copied[i] ? payload : std::vector<uint8_t>(44, 0)) << ids[i];
  }
  EXPECT_TRUE(vectors::read_vec_codes(*e.e, {}).empty());
}

}  // namespace
