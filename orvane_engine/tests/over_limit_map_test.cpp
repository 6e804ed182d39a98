/*
 * Feeds lists of record versions to OverLimitMap and to a plain hash-map model, and requires the
 * drained records to match the model's field for field. map_cases supplies the lists, keyed_model
 * works out the expected records once per list, and the test repeats each list with several
 * first-settle values, since the result must not depend on them. The same map object is then used
 * again after drain and clear to show that neither leaves anything behind.
 */
#include "orvane_engine/src/image/over_limit_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using orvane_engine::image::OverLimitMap;
using orvane_engine::image::PlaneBoundRecord;

// The keyed map the builds kept before: the first version of an id stays
// until one with a higher generation, or an equal generation and a higher
// offset, replaces it.
std::vector<PlaneBoundRecord> keyed_model(const std::vector<PlaneBoundRecord>& versions) {
  std::unordered_map<uint64_t, PlaneBoundRecord> map;
  for (const PlaneBoundRecord& v : versions) {
    auto [it, fresh] = map.try_emplace(v.id, v);
    if (fresh) continue;
    PlaneBoundRecord& e = it->second;
    // Both comparisons are strict, so a version equal in generation and offset never replaces the
    // kept one. Of three versions of id 5 at offset 64 and generation 2, with marks 0/1, 1/0 and
    // 1/1, the first stays and the result carries 0/1.
    if (v.generation > e.generation || (v.generation == e.generation && v.offset > e.offset)) e = v;
  }
  std::vector<PlaneBoundRecord> out;
  for (const auto& [id, r] : map) out.push_back(r);
  // Hash-map iteration order is unspecified and the test compares entry by entry, so the model has
  // to be put in drain's order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::string text_of(const PlaneBoundRecord& r) {
  return "{id " + std::to_string(r.id) + ", offset " + std::to_string(r.offset) + ", gen " +
         std::to_string(r.generation) + ", marks " + std::to_string(r.family_zero) + "/" + std::to_string(r.route) + "}";
}

struct MapCase {
  std::string name;
  std::vector<PlaneBoundRecord> versions;
};

std::vector<MapCase> map_cases() {
  std::vector<MapCase> cases;
  // One generator with a fixed seed feeds the cases in turn, so adding or moving a random case
  // changes the data of those after it.
  std::mt19937_64 rng(54);
  const auto random_case = [&](std::string name, uint64_t ids, uint64_t count, uint64_t high) {
    MapCase c{std::move(name), {}};
    for (uint64_t k = 0; k < count; ++k) {
      // Offsets repeat too, so that versions equal in generation and offset
      // (whose marks differ) show which one stays.
      c.versions.push_back({high + rng() % ids, 64 * (rng() % (count / 2 + 1)), static_cast<uint32_t>(rng() % 3),
                            static_cast<uint8_t>(rng() % 2), static_cast<uint8_t>(rng() % 2)});
    }
    cases.push_back(std::move(c));
  };
  cases.push_back({"empty", {}});
  cases.push_back({"one version", {{7, 64, 1, 0, 1}}});
  cases.push_back({"a lower generation later loses", {{5, 0, 2, 0, 0}, {5, 64, 1, 1, 1}}});
  cases.push_back({"a higher offset at an equal generation wins", {{5, 0, 2, 0, 0}, {5, 64, 2, 1, 1}}});
  cases.push_back({"a lower offset at an equal generation loses", {{5, 128, 2, 0, 0}, {5, 64, 2, 1, 1}}});
  cases.push_back({"equal versions keep the first", {{5, 64, 2, 0, 1}, {5, 64, 2, 1, 0}, {5, 64, 2, 1, 1}}});
  random_case("scattered ids, many repeats", 300, 5000, 0);
  random_case("scattered ids, few repeats", 1 << 20, 5000, 0);
  // Ids past the dense limit: they differ in their high bytes only.
  random_case("ids past the dense limit", 1000, 4000, uint64_t{0xFFFFFFFF} << 24);
  {
    MapCase c{"ids differing in every byte", {}};
    for (uint64_t k = 0; k < 3000; ++k) {
      // About one draw in 64 repeats an earlier id; the emptiness check keeps the first pass from
      // taking a remainder by zero.
      c.versions.push_back({rng() % 64 == 0 ? c.versions.empty() ? 1 : c.versions[rng() % c.versions.size()].id : rng(),
                            64 * k, static_cast<uint32_t>(rng() % 4), 0, 1});
    }
    cases.push_back(std::move(c));
  }
  {
    MapCase c{"ascending, each id twice in a row", {}};
    // k % 3 picks the outcome: generation 0 loses to the first version's 1, generation 1 ties and
    // wins on offset (k = 4: 576 over 512), and generation 2 wins outright.
    for (uint64_t k = 0; k < 3000; ++k) {
      c.versions.push_back({k, 128 * k, 1, 0, 1});
      c.versions.push_back({k, 128 * k + 64, static_cast<uint32_t>(k % 3), 1, 1});
    }
    cases.push_back(std::move(c));
  }
  {
    MapCase c{"descending", {}};
    for (uint64_t k = 3000; k-- > 0;) c.versions.push_back({k * 257, 64 * (3000 - k), 1, 0, 0});
    cases.push_back(std::move(c));
  }
  {
    MapCase c{"one id over and over", {}};
    for (uint64_t k = 0; k < 2000; ++k) c.versions.push_back({42, 64 * (rng() % 500), static_cast<uint32_t>(rng() % 5), 0, 1});
    cases.push_back(std::move(c));
  }
  return cases;
}

// Whatever the versions and however often the store settles on the way, the
// drain is the keyed map's content, ascending by id.
TEST(OverLimitMap, DrainsWhatAKeyedMapOfTheNewestKeeps) {
  for (const MapCase& c : map_cases()) {
    const std::vector<PlaneBoundRecord> want = keyed_model(c.versions);
    // Zero stands for the default constructor; 1 << 30 exceeds the longest list, which has 6000
    // versions.
    for (const size_t first_settle : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{100}, size_t{1} << 30}) {
      SCOPED_TRACE(c.name + ", first settle at " + std::to_string(first_settle));
      OverLimitMap map = first_settle == 0 ? OverLimitMap() : OverLimitMap(first_settle);
      for (const PlaneBoundRecord& v : c.versions) map.collect(v.id, v.generation, v.offset, v.family_zero, v.route);
      EXPECT_EQ(map.empty(), c.versions.empty());
      const std::vector<PlaneBoundRecord> got = map.drain();
      EXPECT_TRUE(map.empty());
      // Fatal, because the loop below indexes got up to want.size().
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(text_of(got[i]), text_of(want[i])) << "entry " << i;
      }
      // Drained and cleared maps start again from nothing.
      map.collect(9, 1, 64, 0, 0);
      map.clear();
      EXPECT_TRUE(map.empty());
      EXPECT_TRUE(map.drain().empty());
      map.collect(9, 1, 64, 0, 0);
      ASSERT_EQ(map.drain().size(), 1u);
    }
  }
}

}  // namespace
