#include "orvane_engine/src/write/fold.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <map>
#include <random>
#include <vector>

#include "base/src/panic.hpp"

namespace orvane_engine::write {
namespace {

// ---- a plain model ---------------------------------------------------------------

// Numbers modulo 2^128 as four 32-bit limbs, low first, with schoolbook
// carries: an arithmetic that shares nothing with the 128-bit types.
struct Limbs {
  std::array<uint32_t, 4> w{};
  // Sign-extends to 128 bits: -1 becomes four limbs of 0xFFFFFFFF, which is 2^128 - 1, so adding
  // it subtracts one modulo 2^128. Without the fill, negative lanes would enter the model as large
  // positive numbers.
  static Limbs of_i64(int64_t v) {
    Limbs l;
    const auto u = static_cast<uint64_t>(v);
    const uint32_t fill = v < 0 ? 0xFFFFFFFFu : 0;
    l.w = {static_cast<uint32_t>(u), static_cast<uint32_t>(u >> 32), fill, fill};
    return l;
  }
  // The carry out of the top limb is dropped, which is what makes the sum wrap at 2^128. A limb
  // sum is at most 2 * (2^32 - 1) + 1, so the 64-bit intermediate cannot overflow.
  Limbs operator+(const Limbs& o) const {
    Limbs r;
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const uint64_t s = uint64_t{w[i]} + o.w[i] + carry;
      r.w[i] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    return r;
  }
  // Keeps the low 128 bits of the product. Partial products that would land past limb 3 are
  // skipped, since they are multiples of 2^128. Because operands are sign-extended, the same
  // unsigned steps give the right result for negative values: -1 times -1 comes out as 1.
  Limbs operator*(const Limbs& o) const {
    std::array<uint64_t, 8> acc{};
    for (int i = 0; i < 4; ++i) {
      uint64_t carry = 0;
      for (int j = 0; i + j < 4; ++j) {
        // The largest case is (2^32 - 1)^2 + 2 * (2^32 - 1), exactly 2^64 - 1, so product,
        // accumulated limb and carry fit together in 64 bits without losing anything.
        const uint64_t p = uint64_t{w[i]} * o.w[j] + acc[i + j] + carry;
        acc[i + j] = p & 0xFFFFFFFFu;
        carry = p >> 32;
      }
    }
    Limbs r;
    for (int i = 0; i < 4; ++i) r.w[i] = static_cast<uint32_t>(acc[i]);
    return r;
  }
  Limbs negate() const {
    Limbs r;
    for (int i = 0; i < 4; ++i) r.w[i] = ~w[i];
    Limbs one;
    one.w[0] = 1;
    return r + one;
  }
  bool operator==(const Limbs&) const = default;
};

Limbs limbs(store::u128 v) {
  Limbs l;
  for (int i = 0; i < 4; ++i) l.w[i] = static_cast<uint32_t>(v >> (32 * i));
  return l;
}
// The cast to unsigned keeps the bit pattern, so a negative sum compares equal to its
// sign-extended limbs.
Limbs limbs(store::i128 v) { return limbs(static_cast<store::u128>(v)); }

TEST(FoldAcc, SumsAndSquaresOfBigValuesMatchAPlainModel) {
  // Values near the ends of i64: their sums overflow 64 bits within a few
  // adds, their squares' sums wrap 128 bits.
  std::mt19937_64 rng(7);
  std::vector<std::array<int64_t, 2>> values;
  for (int i = 0; i < 2000; ++i) {
    const int64_t big = static_cast<int64_t>(rng() | (uint64_t{1} << 62));
    // Every third value of lane 0 lies within 1000 of INT64_MIN. In lane 1 the shift keeps the
    // random number at or below INT64_MAX, so that negating it stays defined.
    values.push_back({i % 3 == 0 ? INT64_MIN + static_cast<int64_t>(rng() % 1000) : big,
                      -static_cast<int64_t>(rng() >> 1)});
  }
  store::FoldAcc acc;
  Limbs sum0, sum1, sq0, sq1;
  std::map<uint32_t, std::pair<Limbs, uint64_t>> model_buckets;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [a, b] = values[i];
    const uint32_t bucket = static_cast<uint32_t>(i % 5);
    fold_add(acc, store::FoldLanes{a, b, 0, 0}, bucket, 2);
    sum0 = sum0 + Limbs::of_i64(a);
    sum1 = sum1 + Limbs::of_i64(b);
    sq0 = sq0 + Limbs::of_i64(a) * Limbs::of_i64(a);
    sq1 = sq1 + Limbs::of_i64(b) * Limbs::of_i64(b);
    // A bucket sums lane 0 alone, so b never enters the bucket model.
    model_buckets[bucket].first = model_buckets[bucket].first + Limbs::of_i64(a);
    model_buckets[bucket].second += 1;
    lo = std::min(lo, a);
    hi = std::max(hi, a);
  }
  EXPECT_TRUE(acc.count == values.size());
  EXPECT_EQ(limbs(acc.sum[0]), sum0);
  EXPECT_EQ(limbs(acc.sum[1]), sum1);
  EXPECT_EQ(limbs(acc.sumsq[0]), sq0);
  EXPECT_EQ(limbs(acc.sumsq[1]), sq1);
  EXPECT_TRUE(acc.min[0] == lo && acc.max[0] == hi);
  EXPECT_TRUE(acc.sum[2] == 0 && acc.sumsq[2] == 0);  // lanes past L stay untouched
  EXPECT_TRUE(acc.min[2] == store::kI128Max && acc.max[2] == store::kI128Min);
  ASSERT_EQ(acc.buckets.size(), model_buckets.size());
  for (const auto& [b, fig] : model_buckets) {
    EXPECT_EQ(limbs(acc.buckets.at(b).sum), fig.first) << b;
    EXPECT_TRUE(acc.buckets.at(b).count == fig.second) << b;
  }

  // Retracting everything again brings every wrapped figure back to zero.
  for (size_t i = 0; i < values.size(); ++i) {
    // Retracts in the order of the additions. Since addition modulo 2^128 is reversible in any
    // order, wraps on the way leave no trace. Each retraction must name the lanes and the bucket
    // of its addition, or two buckets would be left with wrong figures. A bucket that gets back to
    // zero is dropped from the map.
    fold_retract(acc, store::FoldLanes{values[i][0], values[i][1], 0, 0}, static_cast<uint32_t>(i % 5), 2);
  }
  EXPECT_TRUE(acc.count == 0 && acc.sum[0] == 0 && acc.sum[1] == 0 && acc.sumsq[0] == 0 && acc.sumsq[1] == 0);
  EXPECT_TRUE(acc.buckets.empty());
}

TEST(FoldAcc, SumsWrapAt128BitsInsteadOfOverflowing) {
  store::FoldAcc acc;
  fold_add(acc, store::FoldLanes{store::kI128Max, 0, 0, 0}, std::nullopt, 1);
  fold_add(acc, store::FoldLanes{1, 0, 0, 0}, std::nullopt, 1);
  EXPECT_TRUE(acc.sum[0] == store::kI128Min);
  // Modulo 2^128 the square of 2^127 - 1 is 1, as 2^254 and 2^128 both vanish, so the expected sum
  // of squares is 1 + 1 = 2.
  EXPECT_EQ(limbs(acc.sumsq[0]), limbs(store::kI128Max) * limbs(store::kI128Max) + limbs(store::i128{1}));
  EXPECT_TRUE(acc.buckets.empty());  // versions without a bucket count only above
}

// Lane 0 decides first and a later lane counts only on a tie. Among the three rows starting with
// 5, {5, 2, 0} is the greatest by lane 1, and {5, 1, 3} beats {5, 1, 9} as the smallest by lane 2.
// The row starting with -1 then takes the minimum although its other lanes are far larger.
TEST(FoldAcc, LexicographicExtremesCompareLaneByLane) {
  store::FoldAcc acc;
  fold_add(acc, store::FoldLanes{5, 1, 9, 0}, std::nullopt, 3);
  fold_add(acc, store::FoldLanes{5, 2, 0, 0}, std::nullopt, 3);
  fold_add(acc, store::FoldLanes{5, 1, 3, 0}, std::nullopt, 3);
  EXPECT_TRUE(acc.lexmax_key == 5 && acc.lexmax == (store::FoldLanes{5, 2, 0, 0}));
  EXPECT_TRUE(acc.lexmin_key == 5 && acc.lexmin == (store::FoldLanes{5, 1, 3, 0}));
  fold_add(acc, store::FoldLanes{-1, 100, 100, 0}, std::nullopt, 3);
  EXPECT_TRUE(acc.lexmin_key == -1 && acc.lexmin == (store::FoldLanes{-1, 100, 100, 0}));

  // Merging keeps the best of both, by the same rule.
  store::FoldAcc engine;
  fold_add(engine, store::FoldLanes{5, 3, 0, 0}, std::nullopt, 3);
  store::FoldAcc empty;
  // An accumulator that has seen nothing still holds starting values for its extremes. Merging it
  // must leave the other side's extremes alone, or an idle part would spoil the result.
  fold_merge(engine, empty, 3);
  EXPECT_TRUE(engine.lexmin == (store::FoldLanes{5, 3, 0, 0}) && engine.lexmax == (store::FoldLanes{5, 3, 0, 0}));
  fold_merge(engine, acc, 3);
  EXPECT_TRUE(engine.lexmax == (store::FoldLanes{5, 3, 0, 0}));
  EXPECT_TRUE(engine.lexmin == (store::FoldLanes{-1, 100, 100, 0}));
  // One version added directly plus the four in acc.
  EXPECT_TRUE(engine.count == 5);
}

TEST(FoldAcc, MoreThanFourLanesPanics) {
  store::FoldAcc acc;
  // FoldLanes holds four entries, so a lane count of 5 would index past its end.
  EXPECT_THROW(fold_add(acc, store::FoldLanes{}, std::nullopt, 5), base::Panic);
}

// ---- specs ----------------------------------------------------------------------------

int64_t s64_at(const uint8_t* c, size_t at) { return static_cast<int64_t>(load_le64(c + at)); }
void two_lanes(const uint8_t* c, store::FoldLanes& out) {
  out[0] = s64_at(c, 24);
  out[1] = s64_at(c, 32);
  out[2] = 77;  // lanes past L are zeroed by the spec
}
void one_lane(const uint8_t* c, store::FoldLanes& out) { out[0] = s64_at(c, 24); }
// Yields a bucket from 0 to 63 and never declines, so under this rule each counted version has a
// bucket.
std::optional<uint32_t> low_six(const uint8_t* c) { return static_cast<uint32_t>(load_le64(c + 24) & 63); }

TEST(FoldSpec, SpecsTheFoldCannotEvaluateAreRefusedWithAText) {
  struct Row {
    uint64_t field, n;
    uint32_t lanes;
    store::FoldBucketFn bucket;
    const char* refusal;  // null: accepted
  };
  const std::vector<Row> rows = {
      {56, 8, 1, nullptr, nullptr},
      {57, 8, 1, nullptr, "fold 'f' key offset 57 must leave a full qword in the container (at most 56)"},
      {UINT64_MAX, 8, 1, nullptr,
       "fold 'f' key offset 18446744073709551615 must leave a full qword in the container (at most 56)"},
      {24, 0, 1, nullptr, "fold 'f' buckets the u64 at 24 modulo a bucket count of 0: n_buckets must be > 0"},
      {24, 1, 0, nullptr, "fold 'f' n_lanes 0 out of range 1..=4"},
      {24, 1, 5, nullptr, "fold 'f' n_lanes 5 out of range 1..=4"},
      {200, 0, 1, low_six, nullptr},  // the bucket function decides: no key offset is read
  };
  for (const Row& r : rows) {
    // The name passed here is the 'f' quoted in the refusal texts. Offset 56 is the last one
    // accepted because 56 + 8 is the container's 64 bytes. The UINT64_MAX row catches a bound
    // check written as offset + 8, which would wrap to 7 and pass.
    const auto spec = fold_spec_make("f", r.field, r.n, r.lanes, one_lane, r.bucket);
    if (r.refusal == nullptr) {
      EXPECT_TRUE(spec.ok()) << r.field << " " << r.n;
    } else {
      ASSERT_FALSE(spec.ok());
      EXPECT_EQ(spec.error(), r.refusal);
    }
  }
  // Offset, bucket count and lane count are all acceptable here, so the missing values function is
  // the only reason for the refusal.
  EXPECT_FALSE(fold_spec_make("f", 24, 4, 1, nullptr, nullptr).ok());
}

TEST(FoldSpec, ValuesZeroTheLanesPastLAndBucketsFollowTheRule) {
  Container c{};
  store_le64(c.data() + 24, 130);
  store_le64(c.data() + 32, static_cast<uint64_t>(-4));
  store_le64(c.data() + 40, 1003);
  const store::FoldSpec keyed = fold_spec_make("k", 40, 10, 2, two_lanes, nullptr).value();
  EXPECT_TRUE(fold_spec_values(keyed, c.data()) == (store::FoldLanes{130, -4, 0, 0}));
  // The key 1003 modulo 10 buckets gives 3.
  EXPECT_EQ(fold_spec_bucket(keyed, c.data()), 3u);
  const store::FoldSpec by_fn = fold_spec_make("b", 0, 0, 1, one_lane, low_six).value();
  // 130 is 128 + 2, so its low six bits give bucket 2. The spec was made with a bucket count of 0,
  // which is allowed because the function replaces the modulo.
  EXPECT_EQ(fold_spec_bucket(by_fn, c.data()), 130u & 63);
}

// ---- the batch fold --------------------------------------------------------------------

struct FakeVersions : FoldVersions {
  std::map<uint64_t, Container> stored;
  std::function<void()> on_catch_up;
  int catch_ups = 0;
  // Counts the calls, and lets a test change the fold's state at the moment the fold asks its
  // versions to catch up.
  void catch_up_if_behind() override {
    ++catch_ups;
    if (on_catch_up) on_catch_up();
  }
  std::optional<Container> stored_version(uint64_t id) override {
    const auto it = stored.find(id);
    if (it == stored.end()) return std::nullopt;
    return it->second;
  }
};

// The value at byte 24 is what one_lane reads, and the key at byte 40 is what the specs made with
// key offset 40 reduce to a bucket. Moving either field means changing those specs as well.
Container record(uint64_t id, uint32_t generation, int64_t value, uint64_t key) {
  Container c{};
  c[0] = 0x10;
  store_le32(c.data() + 2, generation);
  store_le64(c.data() + 8, id);
  store_le64(c.data() + 24, static_cast<uint64_t>(value));
  store_le64(c.data() + 40, key);
  return c;
}
Container tombstone(uint64_t id) {
  Container c{};
  c[0] = 0x01;
  // Newer than the records it ends: a tombstone of a lower generation
  // loses to them, as in the live index.
  store_le32(c.data() + 2, 9);
  store_le64(c.data() + 8, id);
  return c;
}

// Containers lie back to back, so number k of a batch starts at byte 64 * k, and its log offset is
// the batch's offset plus the same amount.
std::vector<uint8_t> batch_bytes(const std::vector<Container>& cs) {
  std::vector<uint8_t> out;
  for (const Container& c : cs) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// A state ready to fold: one lane from byte 24, and eight buckets by the key at byte 40. Keys in
// the tests using it stay below 8, so key and bucket number are the same.
struct Armed {
  Armed() {
    state.fold_spec = fold_spec_make("k", 40, 8, 1, one_lane, nullptr).value();
    state.fold_armed = true;
  }
  // Here at is the log offset of the batch's first container. After a completed fold the watermark
  // stands at the batch's end, at + 64 * cs.size().
  void fold(const std::vector<Container>& cs, uint64_t at) {
    const auto bytes = batch_bytes(cs);
    fold_batch(state, bytes.data(), bytes.size(), at, cs.size(), versions);
  }
  store::FoldState state;
  FakeVersions versions;
};

TEST(FoldBatch, ARecordWrittenTwiceInOneBatchCountsOnceWithItsLastValues) {
  Armed f;
  // Generation 2 replaces generation 1 inside the batch, so the sum is 250 and not 350, and bucket
  // 3 does not remain. The retracted flag is set even though no stored version was involved.
  f.fold({record(7, 1, 100, 3), record(7, 2, 250, 5)}, 4096);
  const store::FoldAcc& acc = f.state.fold_acc;
  EXPECT_TRUE(acc.count == 1);
  EXPECT_TRUE(acc.sum[0] == 250);
  ASSERT_EQ(acc.buckets.size(), 1u);
  EXPECT_TRUE(acc.buckets.at(5).count == 1 && acc.buckets.at(5).sum == 250);
  EXPECT_EQ(f.state.fold_watermark, 4096u + 128);
  EXPECT_TRUE(f.state.fold_retracted);
  EXPECT_EQ(f.versions.catch_ups, 1);
}

TEST(FoldBatch, ATombstoneOfAnEarlierRecordLowersItsCountsAndEmptiesItsBucket) {
  Armed f;
  const Container old = record(9, 1, 40, 2);
  f.fold({old, record(10, 1, 1, 6)}, 0);
  // The fold left the versions untouched, so the test stores the record itself. Otherwise the
  // tombstone would find nothing to take out and the count would stay at 2.
  f.versions.stored[9] = old;
  f.fold({tombstone(9)}, 4096);
  const store::FoldAcc& acc = f.state.fold_acc;
  EXPECT_TRUE(acc.count == 1 && acc.sum[0] == 1);
  EXPECT_EQ(acc.buckets.count(2), 0u);
  EXPECT_EQ(acc.buckets.count(6), 1u);
  EXPECT_TRUE(acc.max[0] == 40);  // extremes are never taken back
}

TEST(FoldBatch, AnUpdateMovesItsVersionBetweenBuckets) {
  Armed f;
  const Container old = record(3, 1, 10, 1);
  f.fold({old, record(4, 1, 20, 1)}, 0);
  f.versions.stored[3] = old;
  f.fold({record(3, 2, 11, 7)}, 4096);
  const store::FoldAcc& acc = f.state.fold_acc;
  // 10 + 20 becomes 20 + 11: the old version leaves bucket 1 with its own value and key, while the
  // new one enters bucket 7.
  EXPECT_TRUE(acc.count == 2 && acc.sum[0] == 31);
  EXPECT_TRUE(acc.buckets.at(1).count == 1 && acc.buckets.at(1).sum == 20);
  EXPECT_TRUE(acc.buckets.at(7).count == 1 && acc.buckets.at(7).sum == 11);
}

TEST(FoldBatch, ABucketThatNetsNoCountButASumKeepsTheSum) {
  // The batch adds a new record to bucket 4, then replaces a stored one of
  // bucket 4 with another value in the same bucket: the batch's entry nets
  // a count of 1 - 1 + 1; on the way it passes count 0 with sum 70 - 30.
  Armed f;
  const Container old = record(1, 1, 30, 4);
  f.fold({old}, 0);
  f.versions.stored[1] = old;
  // The batch's entry for bucket 4 runs through 70, then 40 at count 0, then 90 at count 1. Added
  // to the stored 30 this makes 120. Dropping the entry when its count touches zero would lose the
  // 40 and end at 80.
  f.fold({record(2, 1, 70, 4), record(1, 2, 50, 4)}, 4096);
  const store::FoldBucket& b = f.state.fold_acc.buckets.at(4);
  EXPECT_TRUE(b.count == 2);
  EXPECT_TRUE(b.sum == 120);
  EXPECT_TRUE(f.state.fold_acc.sum[0] == 120);
}

TEST(FoldBatch, OnlyRecordVersionsOfTheLogAreRetracted) {
  Armed f;
  Container not_a_record = record(5, 1, 99, 2);
  not_a_record[0] = 0x44;  // a stored container of another family
  f.versions.stored[5] = not_a_record;
  // Only the record of id 5 counts. The version it replaces was never counted, so taking it out
  // would make the sum wrong by 99. The tombstone has no stored version to end, and the zeroed
  // container is neither record nor tombstone.
  f.fold({record(5, 2, 1, 2), tombstone(6), Container{}}, 0);
  EXPECT_TRUE(f.state.fold_acc.count == 1 && f.state.fold_acc.sum[0] == 1);
  EXPECT_FALSE(f.state.fold_retracted);
}

TEST(FoldBatch, OneLaneSpecsLeaveTheOtherLexicographicLanesZero) {
  Armed f;
  Container c = record(1, 1, 8, 0);
  store_le64(c.data() + 32, 12345);  // never a lane of this spec
  f.fold({c}, 0);
  // Unused lanes of the lexicographic extremes are zero, unlike those of min and max, which keep
  // their starting limits.
  EXPECT_TRUE(f.state.fold_acc.lexmin == (store::FoldLanes{8, 0, 0, 0}));
  EXPECT_TRUE(f.state.fold_acc.lexmax == (store::FoldLanes{8, 0, 0, 0}));
}

TEST(FoldBatch, ASpecRemovedDuringTheBatchDiscardsIt) {
  Armed f;
  f.fold({record(1, 1, 5, 1)}, 0);
  const store::FoldAcc before = f.state.fold_acc;
  // The hook takes fold_lock itself, so this relies on the fold calling catch_up_if_behind without
  // holding that lock. The spec is gone once the fold goes on, so its figures must be dropped and
  // the watermark must stay at 64, the end of the first batch.
  f.versions.on_catch_up = [&] {
    const base::MutexGuard lock(f.state.fold_lock);
    f.state.fold_spec.reset();
  };
  f.fold({record(2, 1, 6, 1)}, 4096);
  EXPECT_TRUE(f.state.fold_acc == before);
  EXPECT_EQ(f.state.fold_watermark, 64u);

  // Without a spec nothing is looked at at all.
  f.versions.catch_ups = 0;
  // fold_armed is still true at this point, so it is the absent spec that stops the fold before it
  // asks for a catch-up.
  f.fold({record(3, 1, 7, 1)}, 8192);
  EXPECT_EQ(f.versions.catch_ups, 0);
}

// Stored versions that keep their generation, place and death, as the
// engine's index does: a batch folded one container at a time against them,
// each fold writing its winner back, is the plain model of a whole batch.
struct PlacedVersions : FoldVersions {
  std::map<uint64_t, StoredVersion> placed;
  void catch_up_if_behind() override {}
  // A dead version is hidden here but returned by stored_current with its flag. The fold needs the
  // dead one too: an older record arriving after a tombstone must lose to the tombstone's
  // generation instead of passing for a fresh id.
  std::optional<Container> stored_version(uint64_t id) override {
    const auto it = placed.find(id);
    if (it == placed.end() || it->second.dead) return std::nullopt;
    return it->second.container;
  }
  std::optional<StoredVersion> stored_current(uint64_t id) override {
    const auto it = placed.find(id);
    if (it == placed.end()) return std::nullopt;
    return it->second;
  }
};

TEST(FoldBatch, AWholeBatchFoldsAsItsContainersOneAtATime) {
  Container other = record(1, 1, 99, 2);
  other[0] = 0x44;  // a container the fold does not count
  struct Row {
    const char* what;
    std::vector<Container> stored;
    std::vector<Container> batch;
    uint64_t seeded_containers = 0;
  };
  const std::vector<Row> rows = {
      {"fresh ids rising one by one", {}, {record(1, 1, 5, 0), record(2, 1, -6, 1), record(3, 1, 7, 2), record(4, 1, 8, 3)}},
      {"rising with gaps and uncounted containers between",
       {},
       {record(10, 1, 1, 1), Container{}, record(40, 1, 2, 2), other, record(41, 1, 3, 1)}},
      {"rising over stored versions, one of them newer than the batch's",
       {record(2, 1, 20, 4), record(3, 5, 30, 5)},
       {record(1, 1, 1, 4), record(2, 2, 21, 6), record(3, 2, 31, 5), record(4, 1, 4, 6)}},
      {"rising tombstones of stored records among fresh ones",
       {record(2, 1, 20, 4), record(4, 1, 40, 6)},
       {tombstone(2), record(3, 1, 3, 4), tombstone(4), record(5, 1, 5, 6)}},
      {"one id twice at once", {}, {record(7, 1, 100, 3), record(7, 2, 250, 5)}},
      {"one id twice around an uncounted container", {}, {record(7, 1, 100, 3), other, record(7, 1, 9, 3)}},
      {"one id of one generation twice: the later wins", {}, {record(4, 1, 10, 2), record(4, 1, 12, 3)}},
      {"falling ids", {record(3, 1, 30, 1)}, {record(5, 1, 5, 1), record(3, 2, 33, 2), record(1, 1, 1, 3)}},
      {"rising, then an earlier id again", {}, {record(1, 1, 1, 1), record(2, 1, 2, 2), record(3, 1, 3, 3), record(1, 2, 11, 4)}},
      {"a tombstone, then an older record of its id", {}, {tombstone(9), record(9, 1, 90, 2), record(10, 1, 1, 2)}},
      {"rising only past the seeded containers",
       {},
       {record(50, 1, 5, 1), record(60, 1, 6, 2), record(1, 1, 1, 3), record(2, 1, 2, 4)},
       2},
      {"falling within the containers past the seeded ones",
       {},
       {record(1, 1, 5, 1), record(8, 1, 8, 2), record(8, 2, 9, 3), record(3, 1, 3, 4)},
       1},
  };
  constexpr uint64_t kAt = 8192;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Containers below this offset are taken as counted already by the seed, and the fold passes
    // over them. With two seeded containers the limit is 8192 + 128 = 8320, so ids 50 and 60 add
    // nothing and only ids 1 and 2 count.
    const uint64_t seeded_to = kAt + 64 * row.seeded_containers;
    store::FoldState whole;
    store::FoldState single;
    for (store::FoldState* s : {&whole, &single}) {
      s->fold_spec = fold_spec_make("k", 40, 8, 1, one_lane, nullptr).value();
      s->fold_armed = true;
      s->seeded_to = seeded_to;
    }
    PlacedVersions batch_versions;
    PlacedVersions model;
    for (size_t i = 0; i < row.stored.size(); ++i) {
      const Container& c = row.stored[i];
      // Stored versions get offsets from 0 upward, well below kAt, so at equal generations the
      // batch's container would be the later one and win.
      const StoredVersion v{false, container_generation(c.data()), 64 * i, false, c};
      batch_versions.placed[container_id(c.data())] = v;
      model.placed[container_id(c.data())] = v;
    }
    const auto bytes = batch_bytes(row.batch);
    fold_batch(whole, bytes.data(), bytes.size(), kAt, row.batch.size(), batch_versions);
    for (size_t i = 0; i < row.batch.size(); ++i) {
      const Container& c = row.batch[i];
      const uint64_t at = kAt + 64 * i;
      // The fold must come before the write-back below. In the other order the container would
      // meet itself as the stored version.
      fold_batch(single, c.data(), 64, at, 1, model);
      if (at < seeded_to || (!fold_counts_record(c.data()) && !fold_counts_tombstone(c.data()))) continue;
      const uint64_t id = container_id(c.data());
      const uint32_t generation = container_generation(c.data());
      const auto it = model.placed.find(id);
      // A version that loses must not overwrite the winner. In the row with a tombstone first,
      // generation 9 stays in place against the record's generation 1, so only id 10 counts. With
      // two containers of id 4 in one generation, the later offset wins and the sum is 12.
      if (it != model.placed.end() && !fold_replaces(generation, at, it->second)) continue;
      model.placed[id] = StoredVersion{fold_counts_tombstone(c.data()), generation, at, false, c};
    }
    EXPECT_TRUE(whole.fold_acc == single.fold_acc);
    EXPECT_TRUE(whole.fold_acc.count == single.fold_acc.count);
    EXPECT_TRUE(whole.fold_acc.sum[0] == single.fold_acc.sum[0]);
    EXPECT_EQ(whole.fold_acc.buckets.size(), single.fold_acc.buckets.size());
    EXPECT_EQ(whole.fold_retracted, single.fold_retracted);
    EXPECT_EQ(whole.fold_watermark, single.fold_watermark);
  }
}

// Stored versions that may be read from several threads at once, and that
// count their lookups and the copies made for the parts of a batch.
struct SharedVersions : FoldVersions {
  // Read without a lock by several threads at once, so place() may run only while no fold is
  // looking ids up.
  std::map<uint64_t, StoredVersion> placed;
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> forks{0};
  void catch_up_if_behind() override {}
  std::optional<Container> stored_version(uint64_t id) override {
    const auto it = placed.find(id);
    if (it == placed.end() || it->second.dead) return std::nullopt;
    return it->second.container;
  }
  std::optional<StoredVersion> stored_current(uint64_t id) override {
    // Relaxed order is enough, since the counter is only a tally and no other data is published
    // through it.
    lookups.fetch_add(1, std::memory_order_relaxed);
    const auto it = placed.find(id);
    if (it == placed.end()) return std::nullopt;
    return it->second;
  }
  // Refers back to the object that made it, so it must not outlive that object. Its lookups go
  // through the shared one and are counted there, whichever part of a batch made them.
  struct View : FoldVersions {
    explicit View(SharedVersions& of) : of(of) {}
    SharedVersions& of;
    void catch_up_if_behind() override {}
    std::optional<Container> stored_version(uint64_t id) override { return of.stored_version(id); }
    std::optional<StoredVersion> stored_current(uint64_t id) override { return of.stored_current(id); }
  };
  std::unique_ptr<FoldVersions> fork() override {
    forks.fetch_add(1, std::memory_order_relaxed);
    return std::make_unique<View>(*this);
  }
};

// Overwrites whatever was placed for the id, without comparing generations. The caller decides
// what is current.
void place(SharedVersions& v, const Container& c, uint64_t at) {
  v.placed[container_id(c.data())] = StoredVersion{fold_counts_tombstone(c.data()), container_generation(c.data()), at,
                                                   false, c};
}

TEST(FoldBatch, APreparedFoldIsMergedOnlyWhileItsLookupsStillHold) {
  // Between the lookups and the commit the stored version of id 2 changes
  // (as a batch rewriting it would change it); what was noted meanwhile
  // decides whether the prepared figures still stand or the batch is folded
  // again against the versions of the moment.
  struct Row {
    const char* what;
    // Spans include both ends. The batch covers ids 1 to 4, so {0, 1} and {4, 70} each touch it at
    // one id and force a new fold. With one span more than kFoldSpans, a note is no longer there
    // to be checked, so the lookups cannot be relied on even though the spans are all disjoint.
    std::vector<FoldIdSpan> noted;
    bool reinstalled = false;
    bool removed = false;
    bool refolds = false;
  };
  const std::vector<Row> rows = {
      {"nothing noted", {}, false, false, false},
      {"batches of other ids below and above", {{100, 200}, {0, 0}, {5, 9}}, false, false, false},
      {"a batch of no entries", {FoldIdSpan{}}, false, false, false},
      {"a batch ending at the first id", {{0, 1}}, false, false, true},
      {"a batch starting at the last id", {{4, 70}}, false, false, true},
      {"a batch inside the ids", {{2, 2}}, false, false, true},
      {"a disjoint batch after an overlapping one", {{2, 3}, {90, 91}}, false, false, true},
      {"more batches than the notes keep", std::vector<FoldIdSpan>(store::kFoldSpans + 1, FoldIdSpan{100, 100}), false,
       false, true},
      {"as many batches as the notes keep", std::vector<FoldIdSpan>(store::kFoldSpans, FoldIdSpan{100, 100}), false,
       false, false},
      {"the spec installed again", {}, true, false, true},
      {"the spec removed", {}, false, true, false},
  };
  const std::vector<Container> batch = {record(1, 1, 10, 1), record(2, 2, 20, 2), Container{}, record(4, 1, 40, 3)};
  const auto bytes = batch_bytes(batch);
  constexpr uint64_t kAt = 8192;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto arm = [](store::FoldState& s) {
      s.fold_spec = fold_spec_make("k", 40, 8, 1, one_lane, nullptr).value();
      s.fold_armed = true;
    };
    store::FoldState state;
    arm(state);
    SharedVersions versions;
    place(versions, record(2, 1, 7, 5), 64);
    // The earlier batches are noted: the first ones past what a note keeps.
    for (int k = 0; k < 3; ++k) fold_note_published(state, FoldIdSpan{1000, 1000});
    const FoldPrepared prepared = fold_batch_prepare(state, bytes.data(), bytes.size(), kAt, batch.size(), versions);
    ASSERT_TRUE(prepared.computed);
    // The zeroed container in the batch reads as id 0, yet the span starts at 1: containers that
    // are not counted do not widen it. If they did, the disjoint {0, 0} row would fold again.
    EXPECT_EQ(prepared.ids.low, 1u);
    EXPECT_EQ(prepared.ids.high, 4u);

    // The stored value goes from 7 to 9 and its bucket from 5 to 6, so the two outcomes differ:
    // prepared figures give 10 + 20 + 40 - 7 = 63, a new fold gives 61.
    place(versions, record(2, 1, 9, 6), 128);
    for (const FoldIdSpan& span : row.noted) fold_note_published(state, span);
    if (row.reinstalled) state.spec_generation += 1;
    if (row.removed) state.fold_spec.reset();
    const uint64_t before = versions.lookups.load();
    fold_batch_commit(state, prepared, bytes.data(), bytes.size(), kAt, batch.size(), versions);
    // The lookup counter tells which way the commit went: merging prepared figures looks nothing
    // up, while folding again does.
    EXPECT_EQ(versions.lookups.load() != before, row.refolds);

    // The model: the batch folded whole against the versions of the
    // lookups (merged) or of the commit (folded again).
    store::FoldState model;
    arm(model);
    SharedVersions then;
    place(then, row.refolds ? record(2, 1, 9, 6) : record(2, 1, 7, 5), row.refolds ? 128 : 64);
    // With the spec removed the model stays untouched, as the commit must neither merge nor fold
    // again, nor move the watermark.
    if (!row.removed) fold_batch(model, bytes.data(), bytes.size(), kAt, batch.size(), then);
    EXPECT_TRUE(state.fold_acc == model.fold_acc);
    EXPECT_TRUE(state.fold_acc.sum[0] == model.fold_acc.sum[0]);
    EXPECT_EQ(state.fold_retracted, model.fold_retracted);
    EXPECT_EQ(state.fold_watermark, model.fold_watermark);
  }
}

TEST(FoldBatch, APreparedFoldOfNoSpecFoldsAtTheCommit) {
  store::FoldState state;
  SharedVersions versions;
  const auto bytes = batch_bytes({record(1, 1, 10, 1)});
  const FoldPrepared prepared = fold_batch_prepare(state, bytes.data(), bytes.size(), 0, 1, versions);
  EXPECT_FALSE(prepared.computed);
  state.fold_spec = fold_spec_make("k", 40, 8, 1, one_lane, nullptr).value();
  // Nothing was computed at the prepare, for want of a spec. The commit finds one installed and
  // folds the batch itself instead of merging empty figures.
  fold_batch_commit(state, prepared, bytes.data(), bytes.size(), 0, 1, versions);
  EXPECT_TRUE(state.fold_acc.count == 1 && state.fold_acc.sum[0] == 10);
}

// The value is read as unsigned, so negative ones still land in 0 to 4: -1 reads as 2^64 - 1, a
// multiple of 5, and goes to bucket 0.
std::optional<uint32_t> bucket_by_value(const uint8_t* c) { return static_cast<uint32_t>(load_le64(c + 24) % 5); }

TEST(FoldBatch, ABatchFoldedInPartsFoldsAsInOnePass) {
  // Large batches of rising ids are prepared in parts over the pool; each
  // part looks its ids up on its own. The figures must be those of one pass
  // whatever the bucket rule: a small key-offset one (kept flat), one of
  // more buckets than the flat array holds, a bucket function.
  struct Spec {
    const char* what;
    store::FoldSpec spec;
  };
  const std::vector<Spec> specs = {
      {"8 buckets by key", fold_spec_make("k", 40, 8, 1, one_lane, nullptr).value()},
      {"100003 buckets by key", fold_spec_make("k", 40, 100003, 1, one_lane, nullptr).value()},
      {"a bucket function", fold_spec_make("f", 0, 0, 1, one_lane, bucket_by_value).value()},
  };
  struct Shape {
    const char* what;
    uint64_t containers;
    uint64_t seeded;
  };
  const std::vector<Shape> shapes = {
      {"two parts", 2 * 2048, 0},
      {"uneven parts", 5 * 2048 + 7, 0},
      {"more containers than parts", 40000, 0},
      {"the first containers seeded", 3 * 2048 + 1, 1500},
  };
  constexpr uint64_t kAt = 1 << 20;
  for (const Spec& sp : specs) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(sp.what) + ", " + shape.what);
      std::vector<Container> batch;
      SharedVersions versions;
      // Seeding with the container count gives the same batch for a shape under each of the specs.
      std::mt19937_64 rng(shape.containers);
      uint64_t id = 10;
      for (uint64_t k = 0; k < shape.containers; ++k) {
        // Steps of 1 to 3 keep the ids strictly rising, the case that is prepared in parts, and no
        // id occurs twice in the batch.
        id += 1 + rng() % 3;
        const int64_t value = static_cast<int64_t>(rng() % 2001) - 1000;
        const uint64_t key = rng();
        switch (rng() % 10) {
          case 0:
            batch.push_back(Container{});  // not counted
            break;
          case 1:  // a tombstone of a stored record
            // In the large shape these offsets run past kAt. That does no harm, because the stored
            // and new generations differ in each case here, so the offset never has to settle
            // which version is current.
            place(versions, record(id, 1, value * 3, key), 64 * k);
            batch.push_back(tombstone(id));
            break;
          case 2:  // an update of a stored record
            // The key one higher puts the old version in a different bucket under both key rules,
            // so the update has to take from one bucket and add to another.
            place(versions, record(id, 1, value * 7, key + 1), 64 * k);
            batch.push_back(record(id, 2, value, key));
            break;
          case 3:  // a stored version newer than the batch's
            place(versions, record(id, 4, value, key), 64 * k);
            batch.push_back(record(id, 3, -value, key));
            break;
          default:
            batch.push_back(record(id, 1, value, key));
        }
      }
      const auto bytes = batch_bytes(batch);
      store::FoldState parts;
      store::FoldState whole;
      for (store::FoldState* s : {&parts, &whole}) {
        s->fold_spec = sp.spec;
        s->fold_armed = true;
        s->seeded_to = kAt + 64 * shape.seeded;
        // Figures already there, so that the merge has something to meet.
        fold_add(s->fold_acc, store::FoldLanes{5, 0, 0, 0}, 1, 1);
      }
      const FoldPrepared prepared = fold_batch_prepare(parts, bytes.data(), bytes.size(), kAt, batch.size(), versions);
      // Shows that the batch really was split. Without this the comparison below could pass with a
      // single pass on both sides. It is read before the other folds, so the forks counted are
      // those of the prepare.
      EXPECT_GT(versions.forks.load(), 1u);
      fold_batch_commit(parts, prepared, bytes.data(), bytes.size(), kAt, batch.size(), versions);
      // Both states can use the same versions, because folding does not change what is stored.
      fold_batch(whole, bytes.data(), bytes.size(), kAt, batch.size(), versions);
      EXPECT_TRUE(parts.fold_acc == whole.fold_acc);
      EXPECT_TRUE(parts.fold_acc.count == whole.fold_acc.count);
      EXPECT_EQ(parts.fold_acc.buckets.size(), whole.fold_acc.buckets.size());
      EXPECT_EQ(parts.fold_retracted, whole.fold_retracted);
      EXPECT_EQ(parts.fold_watermark, whole.fold_watermark);
    }
  }
}

TEST(FoldBatch, ABufferShorterThanItsCountPanics) {
  Armed f;
  const auto bytes = batch_bytes({record(1, 1, 1, 1)});
  // The buffer holds 64 bytes where a count of 2 needs 128, so the fold must stop before reading
  // past its end.
  EXPECT_THROW(fold_batch(f.state, bytes.data(), bytes.size(), 0, 2, f.versions), base::Panic);
}

}  // namespace
}  // namespace orvane_engine::write

namespace orvane_engine::write {
namespace {

store::IndexMap fresh_map() {
  auto m = store::IndexMap::make();
  if (!m.ok()) throw std::runtime_error(m.error().text());
  return std::move(m).value();
}

struct NoHooks : store::LiveIndexHooks {
  void record_relocations(std::span<const store::RelocPair>) override {}
  void request_image_refresh(bool) override {}
};

// The log as a map from offset to container; no image, no plane.
struct LogServices : store::ResolveServices {
  std::map<uint64_t, Container> log;
  // With no image, a version can be found only through the live index and the log map above.
  std::optional<store::ImageHandle> image() override { return std::nullopt; }
  std::optional<Container> read_container(const store::ImageHandle*, store::ContainerFile file,
                                          uint64_t offset) override {
    if (file != store::ContainerFile::kLog) return std::nullopt;
    const auto it = log.find(offset);
    if (it == log.end()) return std::nullopt;
    return it->second;
  }
  io_conveyor::IoResult<store::PlaneAnswer> plane_lookup(uint64_t) override { return store::PlaneAnswer{}; }
};

TEST(FoldBatch, TheEngineFindsOldVersionsInACaughtUpIndex) {
  store::LocateIndex locate(fresh_map(), 16);
  store::DeadPlane dead(fresh_map());
  NoHooks hooks;
  store::LiveIndex live(std::make_unique<store::RecentWriteRing>(64), locate, dead, &hooks);
  LogServices services;
  const store::ResolveContext ctx{live, services, "log"};

  // Id 3 lives at 4096, id 5 was deleted, id 2^40 lives in the sparse index;
  // none of it is applied yet.
  const Container three = record(3, 1, 30, 1);
  const Container large = record(uint64_t{1} << 40, 1, 500, 2);
  services.log[4096] = three;
  services.log[8192] = record(5, 1, 50, 1);
  services.log[12288] = large;
  live.ring()->publish(std::vector<store::LiveEntry>{{3, 4096, 1, 0}, {5, 8192, 1, 0}, {5, 8256, 2, 1},
                                                     {uint64_t{1} << 40, 12288, 1, 0}},
                       [&] { live.catch_up(); });

  store::FoldState state;
  state.fold_spec = fold_spec_make("k", 40, 8, 1, one_lane, nullptr).value();
  // The figures as a seed scan would have left them over the three records.
  fold_add(state.fold_acc, store::FoldLanes{30, 0, 0, 0}, 1, 1);
  // Id 5 is left out of the seeded figures because its record was deleted, so the start is count 2
  // and sum 530.
  fold_add(state.fold_acc, store::FoldLanes{500, 0, 0, 0}, 2, 1);

  IndexFoldVersions versions(ctx, false);
  const auto bytes = batch_bytes({record(3, 2, 31, 1), record(5, 3, 7, 1), record(uint64_t{1} << 40, 2, 1, 2)});
  // The fold has to bring the index up to date before its lookups. If it missed the entries still
  // waiting in the ring, it would retract nothing and end with count 5 and sum 569. Caught up, it
  // takes out 30 and 500, and adds id 5 without a retraction since its last version is dead.
  fold_batch(state, bytes.data(), bytes.size(), 16384, 3, versions);
  EXPECT_EQ(live.ring()->applied(), live.ring()->published());
  EXPECT_TRUE(state.fold_acc.count == 3);
  EXPECT_TRUE(state.fold_acc.sum[0] == 31 + 7 + 1);
  EXPECT_TRUE(state.fold_acc.buckets.at(1).count == 2 && state.fold_acc.buckets.at(1).sum == 38);
  EXPECT_TRUE(state.fold_acc.buckets.at(2).count == 1 && state.fold_acc.buckets.at(2).sum == 1);
}

}  // namespace
}  // namespace orvane_engine::write
