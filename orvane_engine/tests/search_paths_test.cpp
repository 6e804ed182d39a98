// The search's two paths over one store: the image path (the live scan and
// the raw pass) and the log path (every slot the relocation mask leaves),
// with the image brought forward at each point where a background refresh
// can land between a test's appends and its search: before a rewrite, after
// it, while the rewrite's live entries still wait in the recent-write ring,
// and around a delete and a re-creation. Whichever path the store takes,
// the answer must not depend on when the refresh landed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/scan/scan_search.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/image_adopt.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace scan = orvane_engine::scan;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::TempLog;
using Bytes = std::array<uint8_t, 64>;

uint64_t get_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

Bytes node(uint8_t kind, uint32_t gen, uint64_t id) {
  Bytes c{};
  c[0] = kind;
  for (int i = 0; i < 4; ++i) c[2 + i] = static_cast<uint8_t>(gen >> (8 * i));
  for (int i = 0; i < 8; ++i) c[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  for (int i = 16; i < 64; ++i) c[i] = static_cast<uint8_t>(id * 31 + gen * 7 + i);
  return c;
}

// What a store's whole pages hold, read from the files themselves.
struct FileTotals {
  scan::SearchTotals raw;  // not id-keyed and not relocated: the raw pass
  scan::SearchTotals all;  // every slot not relocated: the log path
};

FileTotals file_totals(const std::string& path, uint64_t durable, uint64_t needle) {
  std::set<uint64_t> relocated;
  if (const int r = ::open((path + ".reloc").c_str(), O_RDONLY | O_CLOEXEC); r >= 0) {
    uint8_t rec[16];
    for (off_t at = 64; ::pread(r, rec, 16, at) == 16; at += 16) relocated.insert(get_le(rec));
    ::close(r);
  }
  FileTotals t;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::vector<uint8_t> page(4096);
  for (uint64_t p = 0; p + 4096 <= durable; p += 4096) {
    EXPECT_EQ(::pread(fd, page.data(), 4096, static_cast<off_t>(p)), 4096);
    for (uint64_t i = 0; i < 4096; i += 64) {
      const uint8_t* c = page.data() + i;
      if (relocated.count(p + i) != 0) continue;
      const bool hit = get_le(c + 8) == needle;
      ++t.all.counted;
      t.all.matches += hit ? 1 : 0;
      if (scan::is_id_keyed(c)) continue;
      ++t.raw.counted;
      t.raw.matches += hit && (c[0] >> 4) != 0 ? 1 : 0;
    }
  }
  ::close(fd);
  return t;
}

enum class Step {
  kFirst,        // ids 1..60, generation 1
  kRewrite,      // ids 5..16 again, generation 2
  kDelete,       // a tombstone for id 6
  kRecreate,     // id 6 again, generation 4
  kRefresh,      // the background refresher's body, run here
  kHoldApplier,  // the live applier stops: appends leave their entries in the ring
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

class SearchPaths : public ::testing::Test {
 protected:
  void open() {
    auto opened = opening::shard_open_body(log_.path(), true, std::nullopt, false, lifecycle::LockWait{});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    engine_ = std::move(opened.value());
  }
  void TearDown() override {
    if (engine_) lifecycle::shard_engine_drop(std::move(engine_));
  }

  void append(const std::vector<Bytes>& batch) {
    std::vector<uint8_t> raw;
    for (const Bytes& c : batch) raw.insert(raw.end(), c.begin(), c.end());
    auto r = orvane_engine::write::shard_append_body(*engine_, raw.data(), raw.size());
    ASSERT_TRUE(r.ok()) << r.error();
    for (const Bytes& c : batch) {
      const uint64_t id = get_le(c.data() + 8);
      if ((c[0] & 0xF1) == 0x01) {
        live_.erase(id);
      } else {
        live_[id] = c;
      }
    }
  }

  // What the image refresher runs, on this thread, forced past its marks.
  void refresh() {
    store::ShardStore& st = *engine_->store;
    std::shared_lock gate(st.append_gate);
    store::ImageAdoptEnv env = store::engine_adopt_env(*engine_);
    store::refresh_arith_image(env, /*wait=*/true, /*force=*/true);
    st.image_end.store(st.image.image_watermark.load(std::memory_order_acquire), std::memory_order_release);
    // The refresh must have brought the image to the log's end.
    const orvane_engine::io::DataFilesRef files = orvane_engine::io::data_files_get(engine_->data_files);
    EXPECT_TRUE(files && files->slot_count > 0);
    EXPECT_EQ(st.image.image_watermark.load(), engine_->durable_end.load());
  }

  void run(Step s) {
    switch (s) {
      case Step::kFirst: {
        std::vector<Bytes> b;
        for (uint64_t id = 1; id <= 60; ++id) b.push_back(node(0x10, 1, id));
        append(b);
        break;
      }
      case Step::kRewrite: {
        std::vector<Bytes> b;
        for (uint64_t id = 5; id <= 16; ++id) b.push_back(node(0x10, 2, id));
        append(b);
        break;
      }
      case Step::kDelete: append({node(0x01, 3, 6)}); break;
      case Step::kRecreate: append({node(0x10, 4, 6)}); break;
      case Step::kRefresh:
        // Unless held, the applier is done before the refresh: each case
        // then stands for one order of events only.
        if (!holding_) engine_->store->live.catch_up();
        held_at_refresh_ += engine_->store->live.ring()->unapplied();
        refresh();
        break;
      case Step::kHoldApplier:
        engine_->live_applier.stop();
        holding_ = true;
        break;
    }
  }

  // The answer of the search NIF: the image path when the store allows it,
  // else the log in scoped threads.
  scan::SearchTotals nif_search(uint64_t needle, uint64_t width) {
    store::LiveIndex& live = engine_->store->live;
    if (live.ring() != nullptr && live.ring()->unapplied() > 0) live.catch_up();
    auto r = scan::search_image_path(*engine_) ? scan::scan_search(*engine_, needle, width)
                                                : scan::search_log_threads(*engine_, needle, width);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : scan::SearchTotals{};
  }

  TempLog log_;
  std::unique_ptr<store::ShardEngine> engine_;
  std::map<uint64_t, Bytes> live_;
  bool holding_ = false;
  uint64_t held_at_refresh_ = 0;  // ring entries still unapplied when a refresh began
};

TEST_F(SearchPaths, TheAnswerDoesNotDependOnWhereTheImageRefreshLanded) {
  using S = Step;
  const std::vector<Case> cases = {
      {"no refresh", {S::kFirst, S::kRewrite}},
      {"refresh before the rewrite", {S::kFirst, S::kRefresh, S::kRewrite}},
      {"refresh after the rewrite", {S::kFirst, S::kRewrite, S::kRefresh}},
      {"refresh before and after the rewrite", {S::kFirst, S::kRefresh, S::kRewrite, S::kRefresh}},
      {"refresh while the rewrite's entries wait in the ring", {S::kHoldApplier, S::kFirst, S::kRewrite, S::kRefresh}},
      {"refresh while both batches wait in the ring",
       {S::kHoldApplier, S::kFirst, S::kRewrite, S::kRefresh, S::kRefresh}},
      {"refresh between the first batch and a held rewrite",
       {S::kFirst, S::kRefresh, S::kHoldApplier, S::kRewrite, S::kRefresh}},
      {"delete after the rewrite, no refresh", {S::kFirst, S::kRewrite, S::kDelete}},
      {"delete of an imaged rewrite", {S::kFirst, S::kRewrite, S::kRefresh, S::kDelete}},
      {"delete, then refresh", {S::kFirst, S::kRewrite, S::kDelete, S::kRefresh}},
      {"delete and re-create, no refresh", {S::kFirst, S::kRewrite, S::kDelete, S::kRecreate}},
      {"refresh between delete and re-create", {S::kFirst, S::kRewrite, S::kDelete, S::kRefresh, S::kRecreate}},
      {"re-create, then refresh", {S::kFirst, S::kRefresh, S::kRewrite, S::kDelete, S::kRecreate, S::kRefresh}},
  };
  const uint64_t width = std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    for (const char* suffix : {"", ".arith", ".varith", ".parith", ".runs", ".sb", ".col", ".reloc"}) {
      ::unlink((log_.path() + suffix).c_str());
    }
    live_.clear();
    held_at_refresh_ = 0;
    holding_ = false;
    open();
    const uint64_t generation_at_open = engine_->image_generation.load();
    for (Step s : c.steps) run(s);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const bool held = std::count(c.steps.begin(), c.steps.end(), S::kHoldApplier) != 0;
    // A held applier leaves the rewrite's entries for the refresh to meet.
    EXPECT_EQ(held, held_at_refresh_ > 0);
    // Without a refresh the store has no image slots and takes the log path.
    EXPECT_EQ(scan::search_image_path(*engine_), std::count(c.steps.begin(), c.steps.end(), S::kRefresh) != 0);
    // Appends this small never bring the image forward themselves: each
    // adoption is one of the case's own refreshes.
    EXPECT_EQ(engine_->image_generation.load() - generation_at_open,
              static_cast<uint64_t>(std::count(c.steps.begin(), c.steps.end(), S::kRefresh)));
    const bool rewrite_only = c.steps.back() != S::kDelete && c.steps.back() != S::kRecreate &&
                              std::count(c.steps.begin(), c.steps.end(), S::kDelete) == 0;

    for (uint64_t needle : {uint64_t{5}, uint64_t{6}, uint64_t{16}, uint64_t{17}, uint64_t{61}}) {
      SCOPED_TRACE("needle " + std::to_string(needle));
      for (uint64_t w : {uint64_t{1}, width}) {
        const scan::SearchTotals nif = nif_search(needle, w);
        const uint64_t durable = engine_->durable_end.load() & ~uint64_t{4095};
        const FileTotals files = file_totals(log_.path(), durable, needle);
        // Each live id once, every other container where it lies.
        const scan::SearchTotals want{(live_.count(needle) != 0 ? 1u : 0u) + files.raw.matches,
                                       live_.size() + files.raw.counted};
        auto image = scan::scan_search(*engine_, needle, w);
        ASSERT_TRUE(image.ok()) << image.error().text();
        EXPECT_EQ(image.value(), want) << "image path, width " << w;
        if (!scan::search_image_path(*engine_)) {
          // Taken only where every older version is relocated away.
          auto log = scan::search_log_threads(*engine_, needle, w);
          ASSERT_TRUE(log.ok()) << log.error().text();
          EXPECT_EQ(log.value(), files.all) << "log path, width " << w;
          EXPECT_EQ(files.all.counted, want.counted) << "log path, width " << w;
        }
        const bool tomb_hit = needle == 6 && !rewrite_only;
        if (!tomb_hit) {
          EXPECT_EQ(nif, want) << "the search's own choice, width " << w;
        }
        if (rewrite_only) {
          // Two whole pages, twelve old versions left behind.
          EXPECT_EQ(nif, (scan::SearchTotals{needle <= 60 ? 1u : 0u, 116})) << "width " << w;
        }
      }
    }
  }
}

}  // namespace
