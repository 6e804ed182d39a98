/*
 * Checks the ID-run plane format and its commit behaviour by comparing what the plane code writes
 * with pages laid out separately by idrun_golden. The pure tests drive the manifest and entry
 * codecs, the run shape and the commit rule in memory. The IdrunFile tests write real files in a
 * temporary directory, where a plane lives at the log path plus ".runs", with the manifest in page
 * 0 and runs after it. Replaceable file-system calls let tests record, refuse or kill single
 * writes. Run pages must reach the file before the commit rewrites page 0, and the last test kills
 * a child process between those steps to show why.
 */
#include "orvane_engine/src/plane/idrun_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/tests/child_process.hpp"
#include "orvane_engine/tests/idrun_golden.hpp"

namespace {

namespace plane = orvane_engine::plane;
namespace golden = idrun_golden;
namespace runtime = orvane_engine::runtime;
using Kind = plane::PlaneError::Kind;

// Copies the page into a vector so that it can be compared directly with buf_bytes and file_bytes,
// which yield vectors too.
std::vector<uint8_t> page_bytes(const golden::Page& p) { return {p.begin(), p.end()}; }
// Reads exactly one page, so the buffer must hold at least 4096 bytes.
std::vector<uint8_t> buf_bytes(const io_conveyor::AlignedBuf& b) { return {b.data(), b.data() + 4096}; }

// The version-2 fields stay at zero or false when v2 is false. Version 1 does not store them, so
// other values would be lost in encoding and the decoded manifest would no longer equal the
// original.
plane::PlaneManifest sample_manifest(bool v2) {
  plane::PlaneManifest m;
  m.version2 = v2;
  m.edges_done = true;
  m.dense_ids = v2;
  m.gen = 41;
  m.watermark = 0x123456789A;
  m.next_page = 77;
  m.max_id = v2 ? 0xFFFF0000FFFFull : 0;
  m.edge_wm = v2 ? 4096 : 0;
  // The second run takes its fields to their limits: 2^56 - 1 is the largest count that fits the
  // descriptor's 7-byte entries field, whose eighth byte holds the level. A count spilling over by
  // one byte would show up as a wrong level.
  m.runs = {{40, 5000, 1, 10, 99999}, {1, (1ull << 56) - 1, 0, 7, 0xFFFFFFFFFFFFFFFFull}};
  return m;
}

// Carries each field over by hand into the golden type, so both writers start from the same values
// while sharing no layout code.
golden::Manifest golden_of(const plane::PlaneManifest& m) {
  golden::Manifest g;
  g.version = m.version2 ? 2 : 1;
  g.edges_done = m.edges_done;
  g.dense_ids = m.dense_ids;
  g.gen = m.gen;
  g.watermark = m.watermark;
  g.next_page = m.next_page;
  g.max_id = m.max_id;
  g.edge_wm = m.edge_wm;
  for (const auto& r : m.runs) g.runs.push_back({r.page, r.entries, r.level, r.first_id, r.last_id});
  return g;
}

TEST(IdrunManifest, EncodesByteForByteAndDecodesBack) {
  for (bool v2 : {true, false}) {
    const plane::PlaneManifest m = sample_manifest(v2);
    auto page = plane::plane_manifest_encode(m);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(buf_bytes(page.value()), page_bytes(golden::manifest_page(golden_of(m)))) << "v2=" << v2;
    // Direct I/O generally needs an aligned buffer, so the encoder's page has to start on a
    // 4096-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page.value().data()) % 4096, 0u);
    auto back = plane::plane_manifest_decode({page.value().data(), 4096});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
  }
  // The magics read backwards on disk.
  auto page = plane::plane_manifest_encode(sample_manifest(true));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.value().data() + 8), 8), "3PLEVROK");
  page = plane::plane_manifest_encode(sample_manifest(false));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.value().data() + 8), 8), "2PLEVROK");
}

// Covers both directions: the encoder must drop version-2 values set on a version-1 manifest, and
// the decoder must not pick up bytes that happen to lie in their places.
TEST(IdrunManifest, VersionOneIgnoresTheVersionTwoFields) {
  plane::PlaneManifest m = sample_manifest(false);
  m.dense_ids = true;
  m.max_id = 5;
  m.edge_wm = 6;
  auto page = plane::plane_manifest_encode(m);
  ASSERT_TRUE(page.ok());
  // Byte 2 is where version 2 keeps dense_ids, and bytes 48 to 63 hold max_id and edge_wm. In a
  // version-1 page all of them must be zero.
  EXPECT_EQ(page.value().data()[2], 0);
  for (int i = 48; i < 64; ++i) EXPECT_EQ(page.value().data()[i], 0) << i;
  // Bytes written there by another writer are not read.
  golden::Manifest g = golden_of(sample_manifest(false));
  golden::Page raw = golden::manifest_page(g);
  // Plants a set dense_ids, a max_id of 999 and an edge_wm of 777 in a page whose magic still says
  // version 1.
  raw[2] = 1;
  golden::put_le(&raw[48], 999, 8);
  golden::put_le(&raw[56], 777, 8);
  auto back = plane::plane_manifest_decode(raw);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->version2);
  EXPECT_FALSE(back->dense_ids);
  EXPECT_EQ(back->max_id, 0u);
  EXPECT_EQ(back->edge_wm, 0u);
}

TEST(IdrunManifest, MagicDecidesTheVersionNotByteSix) {
  golden::Manifest g;
  g.version = 2;
  golden::Page raw = golden::manifest_page(g);
  // Byte 6 now says 1 while the magic still says version 2, so the two disagree and the result
  // shows which one the decoder follows.
  raw[6] = 1;
  auto back = plane::plane_manifest_decode(raw);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->version2);
}

TEST(IdrunManifest, RefusesWhatIsNotAManifest) {
  struct Case {
    const char* what;
    int at;
    uint8_t value;
  };
  // Each case spoils one byte of an otherwise valid empty manifest, so a refusal can come from
  // that byte alone. Only the high nibble of byte 0 is the kind, because its low bit carries
  // edges_done. Subtype 5 is the one a run header uses.
  const Case cases[] = {
      {"kind nibble", 0, 0xD0}, {"subtype", 1, 5}, {"magic", 8, 'X'}, {"magic of a run", 15, 'R'},
  };
  for (const Case& c : cases) {
    golden::Page raw = golden::manifest_page(golden::Manifest{});
    raw[c.at] = c.value;
    EXPECT_FALSE(plane::plane_manifest_decode(raw).has_value()) << c.what;
  }
  // An empty span has no byte to inspect, so the decoder must check the length before it looks at
  // the page.
  EXPECT_FALSE(plane::plane_manifest_decode(std::span<const uint8_t>()).has_value());
}

// The limit follows from the page size: descriptors start at byte 64 and take 32 bytes each, and
// 64 + 126 * 32 is exactly 4096. A 127th would begin past the end of the page.
TEST(IdrunManifest, HoldsAtMost126Runs) {
  plane::PlaneManifest m;
  for (uint64_t k = 0; k < 126; ++k) m.runs.push_back({1 + 3 * k, 2, 0, 10 * k, 10 * k + 1});
  auto page = plane::plane_manifest_encode(m);
  ASSERT_TRUE(page.ok());
  auto back = plane::plane_manifest_decode({page.value().data(), 4096});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->runs.size(), 126u);
  EXPECT_EQ(back->runs.back(), m.runs.back());

  m.runs.push_back({999, 1, 0, 1, 1});
  auto refused = plane::plane_manifest_encode(m);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::kInvalidInput);
  EXPECT_EQ(refused.error().text(), "ID-RUN: 127 runs > 126 slots");

  golden::Manifest g;
  // The encoder refuses to produce such a page, so the golden writer forges the count. The page
  // claims 127 runs while its descriptor area is empty, and the decoder must reject it on the
  // count.
  g.run_count_override = 127;
  EXPECT_FALSE(plane::plane_manifest_decode(golden::manifest_page(g)).has_value());
}

// A data page holds 128 entries, an index page 512 keys and the run header 504 root keys. Levels
// are added until the topmost has at most 504 pages. For instance, 64513 entries need 505 data
// pages, one too many for the header, so one index page covers them. With 258049 data pages the
// first level has 505 pages, which again is too many, and a second level of one page follows.
TEST(IdrunShape, LevelsFollowFromTheDataPages) {
  struct Case {
    uint64_t entries, data;
    std::vector<uint64_t> levels;
  };
  const Case cases[] = {
      {1, 1, {}},
      {128, 1, {}},
      {129, 2, {}},
      {64512, 504, {}},
      {64513, 505, {1}},
      {128ull * 512 * 504, 258048, {504}},
      {128ull * 512 * 504 + 1, 258049, {505, 1}},
  };
  for (const Case& c : cases) {
    const plane::RunShape s = plane::run_shape(c.entries);
    EXPECT_EQ(s.data_pages, c.data) << c.entries;
    EXPECT_EQ(s.levels, c.levels) << c.entries;
  }
}

// ---- The run writer against the independent layout --------------------------------

std::vector<golden::Entry> golden_entries(uint64_t n, uint64_t seed) {
  std::vector<golden::Entry> out;
  uint64_t id = seed;
  for (uint64_t i = 0; i < n; ++i) {
    // The step is between 1 and 5, so ids rise strictly, as the writer demands, but with uneven
    // gaps. A layout that derived ids from positions would not match.
    id += 1 + (i * 7919 + seed) % 5;
    // Varies the other fields on different cycles (gen 1 to 9, every fourth entry dead, source
    // alternating), so swapped or shifted fields show up in the byte comparison.
    out.push_back({id, 64 * (i * 3 + 1), static_cast<uint32_t>(i % 9 + 1), i % 4 == 0, i & 1});
  }
  return out;
}

// Records every page written, in order, and the first page and page count
// of every write.
std::vector<uint64_t>* g_write_order = nullptr;
std::vector<std::pair<uint64_t, uint64_t>>* g_write_calls = nullptr;
// Notes the pages before passing the write on to the kernel. Each log is optional: a null pointer
// switches it off, and the write still takes place.
ssize_t recording_pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (g_write_order != nullptr) {
    for (uint64_t p = 0; p < n / 4096; ++p) g_write_order->push_back(static_cast<uint64_t>(off) / 4096 + p);
  }
  if (g_write_calls != nullptr) g_write_calls->push_back({static_cast<uint64_t>(off) / 4096, n / 4096});
  return ::pwrite(fd, buf, n, off);
}

class IdrunFile : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ has to come before log_, and log_ before
  // runs_. The directory goes away with the fixture, which keeps tests from seeing each other's
  // files.
  golden::TempDir dir_{"idrun_file_test"};
  std::string log_ = dir_.file("shard.log");
  std::string runs_ = log_ + ".runs";
};

// For each size, feeds the same entries to the engine's writer and to the golden one, then
// compares the write calls, the returned descriptor and every page of the file.
TEST_F(IdrunFile, RunsMatchTheIndependentLayout) {
  plane::PlaneFileSys sys = plane::kernel_plane_sys();
  sys.pwrite = recording_pwrite;
  // Around the seams of a page, of one write's 256 pages (255, 256 and 257
  // data pages) and of the first index level.
  for (const uint64_t n : {1ull, 128ull, 129ull, 32640ull, 32641ull, 32768ull, 32769ull, 64512ull, 64513ull,
                           65665ull}) {
    const int fd = ::open(runs_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const auto entries = golden_entries(n, n);
    std::vector<uint64_t> order;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    g_write_order = &order;
    g_write_calls = &calls;
    // The header goes to page 3 and the run's level is 2. Starting beyond page 1 shows that page
    // numbers are taken from the given start, and it leaves pages 0 to 2 as a hole that still
    // counts in the file size.
    plane::RunWriter w(fd, sys, 3, 2);
    for (const auto& e : entries) {
      ASSERT_TRUE(plane::run_entries_check(w, {e.id, e.offset, e.gen, static_cast<uint8_t>(e.dead),
                                            static_cast<uint8_t>(e.source)})
                      .ok());
    }
    auto done = plane::run_encode(w);
    g_write_order = nullptr;
    g_write_calls = nullptr;
    ::close(fd);
    ASSERT_TRUE(done.ok()) << done.error().text();
    const golden::Run want = golden::run_pages(3, entries, 2);
    // The pages after the header go out in full writes of 256 pages and one
    // for the rest, in page order; the header is a write of its own, last.
    const uint64_t body = want.page_count - 1;
    // For n = 32769 there are 257 data pages and no index page, so the body is 257 pages and three
    // calls are expected: 256 pages from page 4, one page at 260, then the header at page 3.
    ASSERT_EQ(calls.size(), (body + 255) / 256 + 1) << n;
    for (size_t c = 0; c + 1 < calls.size(); ++c) {
      EXPECT_EQ(calls[c].first, 4 + 256 * c) << n;
      EXPECT_EQ(calls[c].second, std::min<uint64_t>(256, body - 256 * c)) << n;
    }
    EXPECT_EQ(calls.back(), (std::pair<uint64_t, uint64_t>{3, 1})) << n;
    EXPECT_EQ(done.value().descriptor, (plane::RunDescriptor{3, n, 2, entries.front().id, entries.back().id}));
    EXPECT_EQ(done.value().bytes, 4096 * want.page_count) << n;
    // The end page is worked out from the descriptor alone, so it must agree with the number of
    // pages really written. A smaller answer would let a later run start inside this one.
    EXPECT_EQ(plane::run_end_page(done.value().descriptor), 3 + want.page_count);
    const auto bytes = golden::file_bytes(runs_);
    ASSERT_EQ(bytes.size(), 4096 * (3 + want.page_count)) << n;
    for (const auto& [page, content] : want.pages) {
      ASSERT_EQ(std::memcmp(bytes.data() + 4096 * page, content.data(), 4096), 0) << "n=" << n << " page " << page;
    }
    // The header is written last, every page once.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), 3u);
    EXPECT_EQ(order.size(), want.page_count);
  }
}

TEST_F(IdrunFile, SixtyFourThousandFiveHundredThirteenEntriesMakeOneIndexPageAndOneRootKey) {
  const int fd = ::open(runs_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  plane::RunWriter w(fd, plane::kernel_plane_sys(), 1, 0);
  // Ids are 2i + 5, so the first id of data page d is 256d + 5, which makes the expected index
  // keys easy to compute.
  for (uint64_t i = 0; i < 64513; ++i) ASSERT_TRUE(plane::run_entries_check(w, {i * 2 + 5, i * 64, 1, 0, 1}).ok());
  auto done = plane::run_encode(w);
  ::close(fd);
  ASSERT_TRUE(done.ok());
  const auto bytes = golden::file_bytes(runs_);
  // Header at 1, data pages 2..506, the one index page at 507.
  ASSERT_EQ(bytes.size(), 4096u * 508);
  const uint8_t* header = bytes.data() + 4096;
  // Root keys start at byte 64 of the header. The single index page begins with id 5, so that is
  // the only root key and the next slot stays zero.
  EXPECT_EQ(golden::get_le(header + 64, 8), 5u);
  EXPECT_EQ(golden::get_le(header + 72, 8), 0u);
  const uint8_t* index = bytes.data() + 4096 * 507;
  // Slot 504 belongs to the last of the 505 data pages, whose first id is 504 * 128 * 2 + 5 =
  // 129029. Slot 505 is unused and zero.
  EXPECT_EQ(golden::get_le(index + 8 * 504, 8), 504 * 128 * 2 + 5u);
  EXPECT_EQ(golden::get_le(index + 8 * 505, 8), 0u);
  // The last data page holds one entry, then zeros.
  const uint8_t* last = bytes.data() + 4096 * 506;
  EXPECT_EQ(golden::get_le(last, 8), 64512 * 2 + 5u);
  for (int i = 32; i < 4096; ++i) ASSERT_EQ(last[i], 0) << i;
}

TEST_F(IdrunFile, WriterRefusesOutOfOrderIdsAndEmptyRuns) {
  const int fd = ::open(runs_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  plane::RunWriter w(fd, plane::kernel_plane_sys(), 1, 0);
  // Encoding with no entries has to fail before anything is written, which the empty file
  // confirms. The same writer then still accepts entries.
  auto empty = plane::run_encode(w);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, Kind::kInvalidInput);
  EXPECT_EQ(empty.error().text(), "ID-RUN: an empty run is never written");
  EXPECT_TRUE(golden::file_bytes(runs_).empty());

  ASSERT_TRUE(plane::run_entries_check(w, {5, 0, 1, 0, 0}).ok());
  // An equal id is refused just like a lower one, since the order must be strict and a run may
  // hold an id only once.
  auto same = plane::run_entries_check(w, {5, 64, 2, 0, 0});
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().kind, Kind::kInvalidInput);
  EXPECT_EQ(same.error().text(), "ID-RUN: entries must be strictly increasing by id (5 after 5)");
  auto lower = plane::run_entries_check(w, {3, 64, 2, 0, 0});
  EXPECT_EQ(lower.error().text(), "ID-RUN: entries must be strictly increasing by id (3 after 5)");
  ::close(fd);
}

TEST(IdrunEntry, GenAndDeadShareOneWord) {
  uint8_t raw[32];
  plane::entry_encode({0xFFFFFFFFFFFFFFFFull, 128, 0xFFFFFFFFu, 1, 1}, raw);
  // The word is gen * 2 + dead. With the largest gen and dead set this is 0x1FFFFFFFF, which needs
  // 33 bits, so computing it in 32 bits would lose the top bit of gen.
  EXPECT_EQ(golden::get_le(raw + 16, 8), 0x1FFFFFFFFull);
  EXPECT_EQ(golden::get_le(raw + 24, 8), 1u);
  // Only bit 0 of the source word is read.
  golden::put_le(raw + 24, 6, 8);
  // The planted 6 is binary 110 with bit 0 clear, so source decodes to 0 and the higher bits leave
  // no trace.
  EXPECT_EQ(plane::entry_decode(raw), (plane::PlaneEntry{0xFFFFFFFFFFFFFFFFull, 128, 0xFFFFFFFFu, 1, 0}));
}

// ---- Commit rule -----------------------------------------------------------------

TEST(IdrunCommit, RuleKeepsEdgesDoneAndTheWatermarksMonotone) {
  struct Case {
    const char* what;
    bool v2;
    plane::PlaneManifest old_m, next, want;
  };
  auto m = [](bool v2, bool done, bool dense, uint64_t gen, uint64_t max_id, uint64_t edge_wm) {
    plane::PlaneManifest x;
    x.version2 = v2;
    x.edges_done = done;
    x.dense_ids = dense;
    x.gen = gen;
    x.max_id = max_id;
    x.edge_wm = edge_wm;
    return x;
  };
  // Each row gives the old manifest, the requested one and the result. The version comes from the
  // old manifest and gen is the old gen plus one, whatever was requested. max_id takes the larger
  // value and edge_wm the smaller, so 500 and 700 give 500. Once set, edges_done and dense_ids
  // stay set. Under version 1 dense_ids and edge_wm remain cleared, but max_id still rises from 3
  // to 9.
  const Case cases[] = {
      {"gen + 1, max_id kept", true, m(true, false, false, 4, 90, 500), m(true, false, false, 0, 10, 700),
       m(true, false, false, 5, 90, 500)},
      {"edge_wm lowered to 0 sets edges_done", true, m(true, false, false, 0, 0, 500),
       m(true, false, false, 0, 0, 0), m(true, true, false, 1, 0, 0)},
      {"edge_wm 0 stays 0 and done", true, m(true, true, false, 2, 0, 0), m(true, false, false, 0, 0, 9000),
       m(true, true, false, 3, 0, 0)},
      {"dense_ids sticks", true, m(true, false, true, 0, 0, 5), m(true, false, false, 0, 0, 5),
       m(true, false, true, 1, 0, 5)},
      {"dense_ids asked", true, m(true, false, false, 0, 0, 5), m(true, false, true, 0, 200, 5),
       m(true, false, true, 1, 200, 5)},
      {"version 1", false, m(false, true, false, 7, 3, 0), m(true, false, true, 0, 9, 44),
       m(false, true, false, 8, 9, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plane::plane_commit_rule(c.old_m, c.next), c.want) << c.what;
  }
}

TEST_F(IdrunFile, CreateWritesAnEmptyVersionTwoManifest) {
  // A bound of 0 leaves no edges outstanding, so that plane is created with edges_done set; with
  // 8192 it starts unset.
  for (const uint64_t edge_wm : {0ull, 8192ull}) {
    ::unlink(runs_.c_str());
    auto made = plane::plane_create(log_, edge_wm);
    ASSERT_TRUE(made.ok()) << made.error().text();
    golden::Manifest g;
    g.edge_wm = edge_wm;
    g.edges_done = edge_wm == 0;
    EXPECT_EQ(golden::file_bytes(runs_), page_bytes(golden::manifest_page(g)));
    EXPECT_EQ(made.value().manifest().next_page, 1u);
    EXPECT_EQ(made.value().manifest().gen, 0u);
  }
}

TEST_F(IdrunFile, CommitRewritesPageZeroOnly) {
  auto made = plane::plane_create(log_, 500);
  ASSERT_TRUE(made.ok());
  // The variable shares its name with the namespace alias. Name lookup before :: skips variables,
  // so plane::PlaneManifest below still refers to the namespace.
  plane::OpenPlane plane = std::move(made).value();
  plane::PlaneManifest next = plane.manifest();
  next.watermark = 4096;
  next.edge_wm = 0;
  ASSERT_TRUE(plane::plane_manifest_commit(plane, next).ok());
  EXPECT_EQ(plane.manifest().gen, 1u);
  EXPECT_TRUE(plane.manifest().edges_done);
  next = plane.manifest();
  // Asks to raise edge_wm again after the first commit brought it to 0. The commit applies the
  // rule to the request, so both the 0 and edges_done survive.
  next.edge_wm = 1 << 20;
  ASSERT_TRUE(plane::plane_manifest_commit(plane, next).ok());
  // Reads the manifest afresh from the file, so the checks below see what was stored and not just
  // the state held in memory.
  auto reread = plane::plane_manifest_read(log_);
  ASSERT_TRUE(reread.ok());
  ASSERT_TRUE(reread.value().has_value());
  EXPECT_EQ(reread.value()->manifest().gen, 2u);
  EXPECT_EQ(reread.value()->manifest().edge_wm, 0u);
  EXPECT_TRUE(reread.value()->manifest().edges_done);
  EXPECT_EQ(golden::file_bytes(runs_).size(), 4096u);
}

// A version-1 manifest from another writer becomes version 2 in place: the
// runs, watermark and next page kept, gen + 1, max_id from the runs' last
// ids, edge_wm the larger of the given bound and the watermark. A
// version-2 plane is left alone.
TEST_F(IdrunFile, AVersionOneManifestIsConvertedInPlace) {
  struct Case {
    uint64_t watermark, bound, want_edge_wm;
  };
  for (const Case c : {Case{8192, 4096, 8192}, Case{4096, 1 << 20, 1 << 20}, Case{0, 0, 0}}) {
    golden::Manifest v1;
    v1.version = 1;
    v1.gen = 6;
    v1.watermark = c.watermark;
    v1.next_page = 9;
    v1.runs = {{1, 3, 0, 20, 900}, {5, 2, 1, 7, 40}};
    // Only page 0 is written although the manifest names two runs. Conversion therefore has to get
    // max_id from the descriptors, here the larger of 900 and 40, without opening the run pages.
    golden::write_plane(runs_, golden::manifest_page(v1), {});
    auto read = plane::plane_manifest_read(log_);
    ASSERT_TRUE(read.ok() && read.value().has_value());
    auto converted = plane::plane_convert_v2(*read.value(), c.bound);
    ASSERT_TRUE(converted.ok()) << converted.error().text();
    ASSERT_EQ(converted.value(), std::optional<uint64_t>(c.want_edge_wm));

    // Starts from a copy of the version-1 manifest, so any field not overridden here must come
    // through the conversion unchanged.
    golden::Manifest v2 = v1;
    v2.version = 2;
    v2.gen = 7;
    v2.max_id = 900;
    v2.edge_wm = c.want_edge_wm;
    v2.edges_done = c.want_edge_wm == 0;
    EXPECT_EQ(golden::file_bytes(runs_), page_bytes(golden::manifest_page(v2)));
    EXPECT_EQ(read.value()->manifest().gen, 7u);

    // The first call also updated the open plane in memory, so a repeat finds version 2, answers
    // an empty optional and leaves gen and the file as they are.
    auto again = plane::plane_convert_v2(*read.value(), c.bound);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value().has_value());
    EXPECT_EQ(golden::file_bytes(runs_), page_bytes(golden::manifest_page(v2)));
  }
}

// Stands in for a full disk: it writes nothing and reports ENOSPC.
ssize_t failing_pwrite(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(IdrunFile, FailedCommitKeepsTheOldManifest) {
  ASSERT_TRUE(plane::plane_create(log_, 0).ok());
  plane::PlaneFileSys sys = plane::kernel_plane_sys();
  sys.pwrite = failing_pwrite;
  auto read = plane::plane_manifest_read(log_, sys);
  ASSERT_TRUE(read.ok());
  plane::OpenPlane& plane = *read.value();
  plane::PlaneManifest next = plane.manifest();
  next.watermark = 64;
  auto st = plane::plane_manifest_commit(plane, next);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, Kind::kOs);
  EXPECT_EQ(st.error().os_error, ENOSPC);
  // The manifest in memory may advance only once the write has succeeded. Otherwise this plane
  // would go on with a gen and watermark that the file does not hold.
  EXPECT_EQ(plane.manifest().gen, 0u);
  EXPECT_EQ(plane.manifest().watermark, 0u);
}

TEST_F(IdrunFile, OpeningAnswersNoPlaneAForeignPageOrAShortFile) {
  // A missing file is an ordinary answer, not an error: the read gives an empty optional and the
  // load a null pointer. Callers have to check for that before using the value.
  auto none = plane::plane_manifest_read(log_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  auto none_load = plane::plane_manifest_load(log_);
  ASSERT_TRUE(none_load.ok());
  EXPECT_EQ(none_load.value(), nullptr);

  golden::Page foreign{};
  // These two bytes are the kind and subtype of a run header, so the page looks like part of a
  // plane but is no manifest.
  foreign[0] = 0xE0;
  foreign[1] = 5;
  golden::write_plane(runs_, foreign, {});
  const std::string want = "ID-RUN: " + runs_ + ": page 0 is not a plane manifest";
  auto bad = plane::plane_manifest_read(log_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, Kind::kInvalidData);
  EXPECT_EQ(bad.error().text(), want);
  auto bad_load = plane::plane_manifest_load(log_);
  ASSERT_FALSE(bad_load.ok());
  EXPECT_EQ(bad_load.error().text(), want);

  // Less than one page remains. The short file is reported as kUnexpectedEof, ahead of any verdict
  // on its contents, which are still foreign.
  ASSERT_EQ(::truncate(runs_.c_str(), 4000), 0);
  auto short_read = plane::plane_manifest_read(log_);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().kind, Kind::kUnexpectedEof);
  auto short_load = plane::plane_manifest_load(log_);
  ASSERT_FALSE(short_load.ok());
  EXPECT_EQ(short_load.error().kind, Kind::kUnexpectedEof);
}

// Imitates a file system without O_DIRECT support, for which open fails with EINVAL; opens without
// the flag go through.
int no_direct_open(const char* path, int flags, mode_t mode) {
  if (flags & O_DIRECT) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path, flags, mode);
}

TEST_F(IdrunFile, FallsBackToBufferedWhenODirectIsRefused) {
  plane::PlaneFileSys sys = plane::kernel_plane_sys();
  sys.open = no_direct_open;
  // The counters are shared by the whole process, so the test compares differences from these
  // starting values rather than absolute numbers.
  const uint64_t refused = runtime::snapshot.load(runtime::Snapshot::kDirectRefused);
  const uint64_t taken = runtime::snapshot.load(runtime::Snapshot::kDirectOpens);
  ASSERT_TRUE(plane::plane_create(log_, 0, sys).ok());
  auto read = plane::plane_manifest_read(log_, sys);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read.value().has_value());
  auto load = plane::plane_manifest_load(log_, sys);
  ASSERT_TRUE(load.ok());
  ASSERT_NE(load.value(), nullptr);
  // Create, read and load each try O_DIRECT once, are refused, and then open the file buffered,
  // which makes three refusals and no direct open.
  EXPECT_EQ(runtime::snapshot.load(runtime::Snapshot::kDirectRefused) - refused, 3u);
  EXPECT_EQ(runtime::snapshot.load(runtime::Snapshot::kDirectOpens), taken);
  // The real file system takes O_DIRECT and counts it.
  ASSERT_TRUE(plane::plane_manifest_load(log_).ok());
  EXPECT_EQ(runtime::snapshot.load(runtime::Snapshot::kDirectOpens) - taken, 1u);
}

// ---- A kill between the run pages and the commit ----------------------------------

// The probe's writes: it kills itself just before the write with this index
// (counted from 0 over every write of one plane_runs_from_store).
int g_kill_at = -1;
int g_writes = 0;
ssize_t killing_pwrite(int fd, const void* buf, size_t n, off_t off) {
  // The signal is raised before the pwrite, so nothing of the chosen write reaches the file, while
  // all earlier writes stay there. SIGKILL cannot be caught, so no cleanup code runs either.
  if (g_writes++ == g_kill_at) ::raise(SIGKILL);
  return ::pwrite(fd, buf, n, off);
}

std::vector<plane::PlaneEntry> crash_batch(uint64_t base, uint64_t n, uint32_t gen) {
  std::vector<plane::PlaneEntry> out;
  // Ids step by 3, so batches with base 1 and base 2 never share an id, and a lookup shows which
  // batch answered.
  for (uint64_t i = 0; i < n; ++i) out.push_back({base + i * 3, (base + i) * 64, gen, 0, 0});
  return out;
}

// arg: "<log path> <kill index> <entries>". Writes a second run of that
// many entries over a plane that holds one.
const bool kCrashProbe = orvane_engine::testing::register_probe("idrun_crash_commit", [](const std::string& arg) {
  // Splits from the right, so a log path containing spaces still parses. In "a b.log 2 300" the
  // last space precedes 300, the one before it precedes 2, and the rest is the path.
  const size_t last = arg.rfind(' ');
  const size_t space = arg.rfind(' ', last - 1);
  const std::string log = arg.substr(0, space);
  g_kill_at = std::stoi(arg.substr(space + 1, last - space - 1));
  plane::PlaneFileSys sys = plane::kernel_plane_sys();
  sys.pwrite = killing_pwrite;
  const auto batch = crash_batch(1, std::stoull(arg.substr(last + 1)), 9);
  auto wrote = plane::plane_runs_from_store(log, batch, 1 << 20, 0, false, 0, sys);
  return wrote.ok() ? std::string("committed") : wrote.error().text();
});

TEST_F(IdrunFile, AKillBeforeTheCommitLeavesTheOldManifestInForce) {
  // A run of 300 entries has 3 data pages and a header: write 0 is its data
  // pages, write 1 its header, write 2 the commit. One of 40,000 has 313 data
  // pages: writes 0 and 1 carry 256 and 57 of them, 2 is the header, 3 the
  // commit. `reached` is how many pages past the old next_page the file holds.
  struct Case {
    uint64_t entries;
    int kill_at;
    uint64_t reached;
  };
  // With {300, 1} the header is never written, yet the file reaches 4 pages further: the 3 data
  // pages lie behind the header's place, which remains a hole. In the same way {40000, 1} gives 1
  // + 256 = 257 pages, and the full run gives 1 + 313 = 314.
  for (const Case c : {Case{300, 2, 4}, Case{300, 1, 4}, Case{300, 0, 0}, Case{40000, 1, 257}, Case{40000, 2, 314},
                       Case{40000, 3, 314}}) {
    const int kill_at = c.kill_at;
    ::unlink(runs_.c_str());
    const auto first = crash_batch(2, 200, 3);
    ASSERT_TRUE(plane::plane_runs_from_store(log_, first, 4096, 0, false, 0).ok());
    const auto before = golden::file_bytes(runs_);

    const auto child = orvane_engine::testing::run_probe(
        "idrun_crash_commit", {}, log_ + " " + std::to_string(kill_at) + " " + std::to_string(c.entries));
    // The child must have died by the signal. A normal exit would mean that the chosen write was
    // never reached and the case proved nothing.
    EXPECT_FALSE(child.exited) << child.text;

    auto load = plane::plane_manifest_load(log_);
    ASSERT_TRUE(load.ok()) << load.error().text();
    ASSERT_NE(load.value(), nullptr);
    const plane::PlaneManifest& m = load.value()->manifest;
    EXPECT_EQ(m.gen, 1u) << kill_at;
    ASSERT_EQ(m.runs.size(), 1u);
    EXPECT_EQ(m.watermark, 4096u);
    const uint64_t old_end = m.next_page;
    const auto after = golden::file_bytes(runs_);
    // The range starts at page 0, so it covers the old manifest as well as the old run.
    EXPECT_EQ(std::memcmp(after.data(), before.data(), 4096 * old_end), 0) << "the committed pages are untouched";
    if (kill_at > 0) {
      EXPECT_GT(after.size(), 4096 * old_end) << "run pages reached the file past next_page";
    }
    EXPECT_EQ(after.size(), 4096 * (old_end + c.reached)) << c.entries << " kill " << kill_at;

    // The old run still answers; the lost batch's ids are absent.
    plane::FilePlanePages source;
    plane::PlaneShard shard{log_, 1, false, &source};
    // Id 452 is entry 150 of the first batch, and gen 3 confirms its origin. Id 31 below belongs
    // only to the lost batch, so it must be absent even where its pages did reach the file.
    auto hit = plane::plane_lookup_ids(shard, load.value().get(), 2 + 3 * 150);
    ASSERT_TRUE(hit.ok());
    ASSERT_TRUE(hit.value().has_value());
    EXPECT_EQ(hit.value()->gen, 3u);
    auto miss = plane::plane_lookup_ids(shard, load.value().get(), 1 + 3 * 10);
    ASSERT_TRUE(miss.ok());
    EXPECT_FALSE(miss.value().has_value());

    // The next writer overwrites the garbage and commits over it.
    ASSERT_TRUE(plane::plane_runs_from_store(log_, crash_batch(1, 300, 9), 1 << 20, 0, false, 0).ok());
    auto again = plane::plane_manifest_load(log_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value()->manifest.runs.size(), 2u);
    // The same id 31 that was absent after the kill is now found with gen 9, because the new
    // commit makes the rewritten pages reachable.
    auto found = plane::plane_lookup_ids(shard, again.value().get(), 1 + 3 * 10);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found.value().has_value());
    EXPECT_EQ(found.value()->gen, 9u);
  }
}

}  // namespace
