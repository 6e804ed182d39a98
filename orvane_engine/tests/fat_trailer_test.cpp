// Fat image trailers as the fixture writes them: the layout checks, the
// retired kinds, the file identity and the image state report.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/fatnode/fat_trailer.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace {

namespace fatnode = orvane_engine::fatnode;
using fat_fixture::FatGraph;
using fat_fixture::TempDir;

// Opens the image as an engine, asks for its trailer and drops the engine again, so each call
// reads the file anew. With w2 true only a W2 trailer is accepted: a current one is then refused
// just as an unknown one is.
fatnode::TrailerAnswer read_trailer(const std::string& path, bool w2) {
  auto s = fatnode::open_fatnode(path);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  fatnode::TrailerAnswer a = fatnode::fat_image_state_text(*s.value(), w2);
  orvane_engine::lifecycle::shard_engine_drop(std::move(s.value()));
  return a;
}

// Returns the refusal's text, or an empty string when the answer holds facts, so a caller's
// comparison fails as well. As retired defaults to false, a plain call also checks that the
// refusal is not marked retired.
std::string refusal(const fatnode::TrailerAnswer& a, bool retired = false) {
  const auto* r = std::get_if<fatnode::TrailerRefusal>(&a);
  EXPECT_NE(r, nullptr);
  if (r == nullptr) return {};
  EXPECT_EQ(r->retired, retired) << r->text;
  return r->text;
}

// Every row field is computed from the index, so a test can rebuild any row, such as the last,
// without keeping the graph.
FatGraph rows_graph(size_t rows) {
  FatGraph g;
  g.n = 2;
  g.adj = {{1}, {}};
  for (size_t i = 0; i < rows; ++i) g.rows.push_back({i, 4096 * i, 77 + i, i % 3});
  g.placement = 9;
  return g;
}

TEST(FatTrailer, RowsInOnePageOrSeveral) {
  TempDir dir;
  // 126 and 127 straddle a page boundary: at 32 bytes a row, 126 rows and the 64-byte footer fill
  // 4096 bytes exactly, while 127 need 4128 and so start two pages before the end.
  for (size_t g : {0, 1, 126, 127, 300}) {
    fat_fixture::Layout L;
    const std::string p = dir.write("rows" + std::to_string(g), fat_fixture::write_image(rows_graph(g), &L));
    fatnode::TrailerAnswer a = read_trailer(p, false);
    const auto* f = std::get_if<fatnode::TrailerFacts>(&a);
    ASSERT_NE(f, nullptr) << g << ": " << std::get<fatnode::TrailerRefusal>(a).text;
    EXPECT_EQ(f->rows.size(), g);
    EXPECT_EQ(f->placement, 9u);
    EXPECT_EQ(f->rows_at, L.watermark);
    if (g == 127) {
      EXPECT_EQ(L.watermark, L.length - 8192);
    }
    // g is unsigned, so with no rows g - 1 would wrap and back() would have nothing to return.
    if (g > 0) {
      EXPECT_EQ(f->rows.back(), (fatnode::WatermarkRow{g - 1, 4096 * (g - 1), 77 + g - 1, (g - 1) % 3}));
    }
    EXPECT_EQ(refusal(read_trailer(p, true)), "not a retired W2 trailer");
  }
}

TEST(FatTrailer, RefusalsNameWhatIsWrong) {
  TempDir dir;
  fat_fixture::Layout L;
  const std::vector<uint8_t> good = fat_fixture::write_image(rows_graph(2), &L);
  // One page only, or a length off the page grid.
  std::vector<uint8_t> one(good.begin(), good.begin() + 4096);
  EXPECT_EQ(refusal(read_trailer(dir.write("one", one), false)),
            "4096 bytes, no watermark trailer (an image built before r11.47, or truncated)");
  std::vector<uint8_t> odd = good;
  odd.resize(good.size() + 100);
  EXPECT_EQ(refusal(read_trailer(dir.write("odd", odd), false)),
            std::to_string(odd.size()) + " bytes, no watermark trailer (an image built before r11.47, or truncated)");
  // Overwrites w bytes at offset `at` of the 64-byte footer in a fresh copy of the good image, so
  // a refusal comes from that one change. Offset and value go into the file name, which keeps the
  // patched files apart.
  auto patched = [&](uint64_t at, uint64_t v, int w) {
    std::vector<uint8_t> b = good;
    fat_fixture::le(b.data() + b.size() - 64 + at, v, w);
    return dir.write("p" + std::to_string(at) + "_" + std::to_string(v), b);
  };
  const std::string unknown = patched(8, fat_fixture::be_text("KORVELW9"), 8);
  EXPECT_EQ(refusal(read_trailer(unknown, false)), "no watermark trailer (an image built before r11.47)");
  EXPECT_EQ(refusal(read_trailer(unknown, true)), "not a retired W2 trailer");
  EXPECT_EQ(refusal(read_trailer(patched(56, 65, 8), false)), "no watermark trailer (an image built before r11.47)");
  // Offset 40 holds where the rows start. Moved one page back, two rows from there no longer reach
  // the footer at the end of the file, though the tag is still the current one.
  EXPECT_EQ(refusal(read_trailer(patched(40, L.watermark - 4096, 8), false)),
            "the watermark footer names 2 rows at " + std::to_string(L.watermark - 4096) + ", which do not end the " +
                std::to_string(good.size()) + "-byte file");
  const std::string w1 = patched(8, fat_fixture::be_text("KORVELW1"), 8);
  for (bool mode : {false, true}) {
    EXPECT_NE(refusal(read_trailer(w1, mode), true).find("a W1 trailer"), std::string::npos);
  }
  // Only the tag changes, so the same two rows must come back in W2 mode, while normal mode
  // refuses them as retired. A W1 tag is refused in both modes.
  const std::string w2 = patched(8, fat_fixture::be_text("KORVELW2"), 8);
  EXPECT_NE(refusal(read_trailer(w2, false), true).find("a W2 trailer"), std::string::npos);
  fatnode::TrailerAnswer w2_read = read_trailer(w2, true);
  ASSERT_TRUE(std::holds_alternative<fatnode::TrailerFacts>(w2_read));
  EXPECT_EQ(std::get<fatnode::TrailerFacts>(w2_read).rows.size(), 2u);
}

TEST(FatTrailer, TableBytes) {
  // Sizes are 50 times a power of two: 3 entries take 4 * 50 = 200, 7 take 8 * 50 = 400, but 8
  // already take 16 * 50 = 800. Zero entries cost nothing, and growth stops at 50 << 24, which
  // 2^23 and 2^40 share.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0},   {1, 50},   {2, 100},           {3, 200},
                                                 {7, 400}, {8, 800},  {8'388'608, 50ull << 24}, {1ull << 40, 50ull << 24}};
  for (const auto& [n, want] : cases) EXPECT_EQ(fatnode::table_bytes(n), want) << n;
}

TEST(FatTrailer, IdentityKeptByAppendsChangedByARecreate) {
  TempDir dir;
  const std::string p = dir.write("log", std::vector<uint8_t>(4096, 1));
  // Opens the path on every call, so it describes whichever file holds the name at that moment.
  auto identity = [&] {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const uint64_t id = fatnode::image_file_identity_of(fd).value();
    ::close(fd);
    return id;
  };
  const uint64_t first = identity();
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::write(fd, "more", 4), 4);
  ::close(fd);
  EXPECT_EQ(identity(), first);
  // Keep the old inode alive so the new file cannot reuse its number.
  const std::string keep = dir.path("kept");
  ASSERT_EQ(::rename(p.c_str(), keep.c_str()), 0);
  dir.write("log", std::vector<uint8_t>(4096, 1));
  // The new file has the same name and bytes as the first, so the difference cannot come from its
  // content.
  EXPECT_NE(identity(), first);
  // The hash of the three fields, by hand for one value.
  uint64_t h = 0xcbf29ce484222325ull;
  // This is 64-bit FNV-1a over three 8-byte values, low byte first. The time enters as one
  // nanosecond count: 7 s and 8 ns give 7'000'000'008.
  for (uint64_t v : {uint64_t{5}, uint64_t{6}, uint64_t{7'000'000'008}}) {
    for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  }
  EXPECT_EQ(fatnode::image_file_identity(5, 6, true, 7, 8), h);
  // A nanosecond part of a full second is out of range, and the time then counts as absent, giving
  // the same hash as passing false.
  EXPECT_EQ(fatnode::image_file_identity(5, 6, true, 7, 1'000'000'000),
            fatnode::image_file_identity(5, 6, false, 0, 0));
}

TEST(FatTrailer, ImageStates) {
  TempDir dir;
  FatGraph g = rows_graph(0);
  g.rows = {{3, 8192, 111, 0}, {5, 4096, 222, 2}};
  g.placement = 4;
  const std::string p = dir.write("img", fat_fixture::write_image(g));
  using L = fatnode::LiveShardFact;
  const std::vector<L> fresh = {{3, 8192, 111}, {5, 4096, 222}};
  fatnode::ImageStateReport r = fatnode::fat_image_states(p, fresh, 4);
  EXPECT_EQ(r.state, fatnode::kFresh);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.dead_bytes, fatnode::table_bytes(2));
  // Shard 3's log has grown by 640 bytes, which is 10 slots of 64. The image is stale, not
  // invalid, and the delta is sized for those 10 slots alone.
  r = fatnode::fat_image_states(p, std::vector<L>{{3, 8192 + 640, 111}, {5, 4096, 222}}, 4);
  EXPECT_EQ(r.state, fatnode::kStale);
  EXPECT_EQ(r.text, "shard 3: next_offset 8832 != P 8192");
  EXPECT_EQ(r.delta_bytes, fatnode::table_bytes(10));
  // The offsets still match here; the differing identity alone makes the image invalid.
  r = fatnode::fat_image_states(p, std::vector<L>{{3, 8192, 111}, {5, 4096, 999}}, 4);
  EXPECT_EQ(r.state, fatnode::kInvalid);
  EXPECT_EQ(r.text, "shard 5: its log was recreated since the build");
  r = fatnode::fat_image_states(p, fresh, 7);
  EXPECT_EQ(r.text, "built for placement 4 != live 7");
  r = fatnode::fat_image_states(p, std::vector<L>{{3, 8192, 111}}, 4);
  EXPECT_EQ(r.text, "built over shards [3, 5] != live group [3]");
  r = fatnode::fat_image_states(dir.path("none"), fresh, 4);
  EXPECT_EQ(r.state, fatnode::kInvalid);
  EXPECT_EQ(r.text.find("no image at " + dir.path("none") + ": "), 0u);
  // Without an image the delta covers both logs whole, 128 and 64 slots. Each shard gets its own
  // table, so the sizes are added rather than taken once for 192.
  EXPECT_EQ(r.delta_bytes, fatnode::table_bytes(8192 / 64) + fatnode::table_bytes(4096 / 64));
  const std::string empty = dir.write("empty", fat_fixture::write_image(rows_graph(0)));
  // rows_graph sets placement 9, so it must be passed here for an image without rows to match an
  // empty live group.
  r = fatnode::fat_image_states(empty, {}, 9);
  EXPECT_EQ(r.state, fatnode::kFresh);
  EXPECT_EQ(r.dead_bytes + r.delta_bytes, 0u);
}

}  // namespace
