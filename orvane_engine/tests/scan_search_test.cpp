// Which containers the search's live scan counts (id-keyed: one current
// version each) and which its raw pass counts where they lie.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane_engine/src/scan/scan_search.hpp"

namespace {

TEST(SearchKindClass, IdKeyedContainersFollowTheFamilyTable) {
  struct Case {
    uint8_t kind, subtype;
    bool id_keyed;
  };
  // The kind byte alone does not settle every case: 0x41 and 0x4F are id-keyed but 0x48 between
  // them is not, and under 0xE0 the subtype decides, with 0x80 and 0x8C in and 0x88 out.
  for (const Case& c : {Case{0x10, 0, true}, Case{0x1F, 0xFF, true}, Case{0x41, 0, true}, Case{0x48, 0, false},
                        Case{0x4F, 0, true}, Case{0xE0, 0x80, true}, Case{0xE0, 0x88, false},
                        Case{0xE0, 0x8C, true}, Case{0xE0, 0xF8, true}, Case{0xE3, 0x7F, false},
                        Case{0x00, 0, false}, Case{0x01, 0, false}, Case{0x20, 0, false}, Case{0x30, 0, false},
                        Case{0xD0, 0, false}, Case{0xF0, 0x80, false}}) {
    std::array<uint8_t, 64> container{};
    container[0] = c.kind;
    container[1] = c.subtype;
    EXPECT_EQ(orvane_engine::scan::is_id_keyed(container.data()), c.id_keyed)
        << std::hex << int(c.kind) << "/" << int(c.subtype);
  }
}

}  // namespace

namespace {

namespace scan = orvane_engine::scan;

// Records the runs a mask hands over, as (first slot, slots).
class RunRecorder final : public scan::LiveKind {
 public:
  // The base must be the start of the buffer being walked, since visit_run turns pointers into
  // slot numbers by subtracting it.
  explicit RunRecorder(const uint8_t* base) : base_(base) {}
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  std::unique_ptr<scan::LiveKind> partial() const override { return std::make_unique<RunRecorder>(base_); }
  // Runs recorded by a partial are dropped here, so the expectations hold only when the runs reach
  // this recorder directly.
  void merge(const scan::LiveKind&) override {}
  void visit_run(const uint8_t* bytes, uint64_t len) override {
    // Slots are 64 bytes: a run at byte 4352 of 7936 bytes is recorded as (68, 124).
    runs.emplace_back(static_cast<uint64_t>(bytes - base_) / 64, len / 64);
  }
  void take_back(const uint8_t*) override {}

 private:
  const uint8_t* base_;
};

TEST(OverlayPageMask, MarkedSlotsAreLeftOutOfTheRuns) {
  // Three pages of 64 slots each, 192 in all, so one 64-bit mask covers a page.
  std::vector<uint8_t> buf(3 * 4096);
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> masks;  // page offset (from 8192) -> mask
    uint64_t len;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  };
  // In "one slot", bit 3 of the second page is slot 64 + 3 = 67. The run before it crosses the
  // page boundary unbroken as (0, 67), and the rest is (68, 124).
  const std::vector<Case> cases = {
      {"no table", {}, 3 * 4096, {{0, 192}}},
      {"a page without an entry is visited whole", {{8192 + 5 * 4096, 1}}, 3 * 4096, {{0, 192}}},
      {"one slot", {{8192 + 4096, 1ull << 3}}, 3 * 4096, {{0, 67}, {68, 124}}},
      {"adjacent slots leave no empty run", {{8192, 0b0110}}, 4096, {{0, 1}, {3, 61}}},
      {"a full page contributes nothing", {{8192 + 4096, ~0ull}}, 3 * 4096, {{0, 64}, {128, 64}}},
      {"the last slot of the buffer", {{8192 + 2 * 4096, 1ull << 63}}, 3 * 4096, {{0, 191}}},
      {"a piece shorter than a page is whole", {{8192, 1}}, 2048, {{0, 32}}},
  };
  for (const Case& c : cases) {
    std::unordered_map<uint64_t, uint64_t, orvane_engine::runtime::KeyedU64Hash> masks;
    for (const auto& [page, mask] : c.masks) masks[page] = mask;
    RunRecorder rec(buf.data());
    scan::overlay_page_mask(masks, rec, 8192, buf.data(), c.len);
    // The whole list is compared, so two touching runs in place of one would fail too.
    EXPECT_EQ(rec.runs, c.want) << c.what;
  }
}

}  // namespace
