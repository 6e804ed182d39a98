// The fat image build against images the test writes itself (the graph
// tests' independent writer): the bytes of a built image equal the model's,
// and the fat-node reader opens it and answers its neighbours.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "orvane_engine/src/fatnode/fat_build_seam.hpp"
#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/fatnode/fat_trailer.hpp"
#include "orvane_engine/src/graph/out_edges.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace image = orvane_engine::image;
namespace graph = orvane_engine::graph;
namespace fatnode = orvane_engine::fatnode;
using fat_fixture::le;

namespace {

struct EdgeIn {
  uint64_t id, src, dst, rel;
  uint32_t gen = 1;
};

// A log of edges (and extra containers put by `extra`), ended by zeros.
struct LogModel {
  log_fixture::LogBytes log;
  uint64_t edge(const EdgeIn& e) {
    const uint64_t off = log.put(0x20, 0, e.gen, 1, e.id);
    uint8_t* c = log.at(off);
    le(c + 16, e.src, 8);
    le(c + 24, e.dst, 8);
    le(c + 32, e.rel, 8);
    c[40] = 0x5A;
    return off;
  }
  // The bytes, with a page of zeros so that the first all-zero container ends
  // the log at `size()`.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b = log.bytes();
    b.resize(fat_fixture::page_up(b.size() + 64), 0);
    return b;
  }
};

uint64_t identity_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const uint64_t id = fatnode::image_file_identity_of(fd).value();
  ::close(fd);
  return id;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out(std::filesystem::file_size(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  ::close(fd);
  return out;
}

// The model's adjacency: live edges by source in append order, the later copy
// of a repeated (dst, rel) kept at its own place.
void model_adjacency(const std::vector<EdgeIn>& live, const std::vector<uint64_t>& ids, fat_fixture::FatGraph& g) {
  auto rank = [&](uint64_t id) -> uint64_t {
    if (ids.empty()) return id;
    return static_cast<uint64_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  g.adj.assign(g.n, {});
  g.rels.assign(g.n, {});
  for (size_t i = 0; i < live.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < live.size(); ++j) {
      if (live[j].src == live[i].src && live[j].dst == live[i].dst && live[j].rel == live[i].rel) later = true;
    }
    if (later) continue;
    g.adj[rank(live[i].src)].push_back(static_cast<uint32_t>(rank(live[i].dst)));
    g.rels[rank(live[i].src)].push_back(live[i].rel);
  }
}

std::string built(const fat_fixture::TempDir& dir, const std::string& log_path, image::FatBuildReport* rep = nullptr) {
  image::FatBuildArgs args;
  args.sources = {log_path};
  args.output = dir.path("img");
  auto a = fatnode::fat_build_run(args, UINT64_MAX);
  EXPECT_TRUE(a.result.ok()) << (a.result.ok() ? "" : a.result.error().text());
  if (rep != nullptr && a.result.ok()) *rep = a.result.value();
  return args.output;
}

size_t files_in(const fat_fixture::TempDir& dir, const std::string& name) {
  size_t k = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir.path(name)).parent_path())) {
    (void)e;
    ++k;
  }
  return k;
}

}  // namespace

// Degrees 0, 9, 10, 11 and 25 (inline, one block, two blocks, three), a
// repeated edge whose later copy survives, an edge killed by its own
// tombstone of higher generation written before it, and a node past every
// edge: the image equals the model byte for byte and reads back.
TEST(FatBuild, DenseImageEqualsTheModel) {
  fat_fixture::TempDir dir;
  LogModel m;
  std::vector<EdgeIn> live;
  uint64_t id = 1000;
  m.log.edge_tombstone(999, 7);  // kills the edge of id 999 written later at generation 1
  const std::vector<std::pair<uint64_t, uint64_t>> degrees = {{1, 9}, {2, 10}, {3, 11}, {5, 25}};
  for (const auto& [src, d] : degrees) {
    for (uint64_t k = 0; k < d; ++k) {
      EdgeIn e{id++, src, (src * 7 + k * 3) % 40, k % 4};
      m.edge(e);
      live.push_back(e);
    }
  }
  m.edge(EdgeIn{999, 1, 33, 1});
  EdgeIn again{id++, 2, live[9].dst, live[9].rel};  // a repeat of rank 2's first edge
  m.edge(again);
  live.push_back(again);
  m.log.record(44, 1);  // a node container: n reaches 45
  fat_fixture::TempDir logs;
  const std::string log_path = logs.write("log", m.bytes());

  image::FatBuildReport rep;
  const std::string img = built(dir, log_path, &rep);
  fat_fixture::FatGraph g;
  g.n = 45;
  model_adjacency(live, {}, g);
  g.rows = {{0, m.log.size(), identity_of(log_path), 1}};
  fat_fixture::Layout L;
  EXPECT_EQ(read_file(img), fat_fixture::write_image(g, &L));
  EXPECT_EQ(rep.n, 45u);
  EXPECT_EQ(rep.edges, 9u + 10 + 11 + 25);
  EXPECT_EQ(rep.duplicates, 1u);
  // The shape figures of the report are the layout's.
  EXPECT_EQ(rep.extent_start, L.overflow);
  EXPECT_EQ(rep.rel_first_page, L.rel / 4096);
  EXPECT_EQ(rep.extent_pages, (L.watermark - L.overflow) / 4096);
  EXPECT_EQ(rep.rank_entries, 0u);
  EXPECT_EQ(rep.beyond, 0u);
  EXPECT_GE(rep.merges, 1u);
  EXPECT_GT(rep.page_writes, 0u);

  auto store = fatnode::open_fatnode(img);
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto nb = graph::neighbours(*store.value(), 3);
  ASSERT_TRUE(nb.ok()) << nb.error().text();
  std::vector<uint64_t> want(g.adj[3].begin(), g.adj[3].end());
  EXPECT_EQ(nb.value(), want);
  EXPECT_EQ(files_in(dir, "img"), 1u);  // no scratch file is left
}

// The report says whether every spill was written direct: a spill created
// buffered (O_DIRECT refused) clears the flag, and the image is the same.
TEST(FatBuild, SpillsDirectFlagFollowsTheSpillOpens) {
  LogModel m;
  for (uint64_t k = 0; k < 30; ++k) m.edge({k + 1, k % 7, (k * 5) % 11, k});
  fat_fixture::TempDir logs;
  const std::string log_path = logs.write("log", m.bytes());
  std::vector<std::vector<uint8_t>> images;
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    fat_fixture::TempDir dir;
    image::spill_refuse_direct(refuse);
    image::FatBuildReport rep;
    const std::string img = built(dir, log_path, &rep);
    image::spill_refuse_direct(false);
    const std::string probe = dir.path("probe");
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(rep.spills_direct, !refuse && fd >= 0);
    images.push_back(read_file(img));
  }
  EXPECT_EQ(images[0], images[1]);
}

// Three copies (5, 7), (3, 1), (5, 7): degree 2, 3 then 5, one duplicate.
TEST(FatBuild, TheLaterCopyKeepsItsPlace) {
  fat_fixture::TempDir dir;
  LogModel m;
  m.edge({1, 0, 5, 7});
  m.edge({2, 0, 3, 1});
  m.edge({3, 0, 5, 7});
  const std::string log_path = dir.write("log", m.bytes());
  image::FatBuildReport rep;
  const std::string img = built(dir, log_path, &rep);
  fat_fixture::FatGraph g;
  g.n = 6;
  g.adj = {{3, 5}, {}, {}, {}, {}, {}};
  g.rels = {{1, 7}};
  g.rows = {{0, m.log.size(), identity_of(log_path), 0}};
  EXPECT_EQ(read_file(img), fat_fixture::write_image(g));
  EXPECT_EQ(rep.duplicates, 1u);
}

// An empty log: no slots, a header at 0x61 and the watermark row at 0.
TEST(FatBuild, EmptyLogGivesAnEmptyImage) {
  fat_fixture::TempDir dir;
  const std::string log_path = dir.write("log", std::vector<uint8_t>(4096, 0));
  const std::string img = built(dir, log_path);
  fat_fixture::FatGraph g;
  g.rows = {{0, 0, identity_of(log_path), 0}};
  EXPECT_EQ(read_file(img), fat_fixture::write_image(g));
}

// Ids past the rank cap take the sparse arm: a rank table of the distinct
// ids (504 and 505 put the node table at 4096 and 8192).
TEST(FatBuild, SparseArmWritesTheRankTable) {
  for (uint64_t nodes : {504u, 505u}) {
    SCOPED_TRACE(nodes);
    fat_fixture::TempDir dir;
    LogModel m;
    std::vector<EdgeIn> live;
    std::vector<uint64_t> ids;
    for (uint64_t k = 0; k < nodes; ++k) ids.push_back(20'000'000 + 1000 * k);
    for (uint64_t k = 0; k + 1 < nodes; ++k) {
      EdgeIn e{k + 1, ids[k], ids[k + 1], k};
      m.edge(e);
      live.push_back(e);
    }
    for (uint64_t k = 0; k < 12; ++k) {  // one node of degree 12
      EdgeIn e{5000 + k, ids[7], ids[k * 3], 1};
      m.edge(e);
      live.push_back(e);
    }
    const std::string log_path = dir.write("log", m.bytes());
    image::FatBuildReport rep;
    const std::string img = built(dir, log_path, &rep);
    EXPECT_EQ(rep.rank_entries, nodes);
    EXPECT_EQ(rep.beyond, 0u);  // counted, but a sparse image reports none
    fat_fixture::FatGraph g;
    g.n = nodes;
    g.ids = ids;
    model_adjacency(live, ids, g);
    g.rows = {{0, m.log.size(), identity_of(log_path), 0}};
    fat_fixture::Layout L;
    EXPECT_EQ(read_file(img), fat_fixture::write_image(g, &L));
    EXPECT_EQ(L.base, nodes == 504 ? 4096u : 8192u);
    auto store = fatnode::open_fatnode(img);
    ASSERT_TRUE(store.ok()) << store.error().text();
  }
}

// Refusals before anything is written; a failed build leaves no file.
TEST(FatBuild, RefusalsLeaveNothing) {
  fat_fixture::TempDir dir;
  LogModel m;
  m.edge({1, 0, 1, 0});
  const std::string log_path = dir.write("log", m.bytes());
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::string output;
    std::vector<uint64_t> ids;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"ids for every source", {log_path, log_path, log_path}, dir.path("img"), {1, 2},
       "fat build: 2 shard ids for 3 source logs (the watermark rows must name every source)"},
      {"no source", {}, dir.path("img"), {}, "build_fatnode_ordered_from: at least one source log"},
      {"the output is the source", {log_path}, log_path, {}, nullptr},
      {"a missing source", {dir.path("none")}, dir.path("img"), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image::FatBuildArgs args;
    args.sources = c.sources;
    args.output = c.output;
    args.shard_ids = c.ids;
    auto a = fatnode::fat_build_run(args, UINT64_MAX);
    ASSERT_FALSE(a.result.ok());
    if (c.text != nullptr) {
      EXPECT_EQ(a.result.error().text(), c.text);
    }
    EXPECT_EQ(files_in(dir, "log"), 1u);
    EXPECT_EQ(read_file(log_path), m.bytes());
  }
}

// The sparse arm's admission is charged to the allowance: a small cap refuses
// with its held and needed bytes and leaves nothing.
TEST(FatBuild, SparseAdmissionOverTheCapIsRefused) {
  fat_fixture::TempDir dir;
  LogModel m;
  m.edge({1, 30'000'000, 1, 0});
  const std::string log_path = dir.write("log", m.bytes());
  image::FatBuildArgs args;
  args.sources = {log_path};
  args.output = dir.path("img");
  auto a = fatnode::fat_build_run(args, 1000);
  ASSERT_FALSE(a.result.ok());
  ASSERT_TRUE(a.refused.has_value());
  EXPECT_EQ(a.refused->need, 268435456u);
  EXPECT_EQ(a.result.error().text().rfind("fat_build_allowance_refused: ", 0), 0u) << a.result.error().text();
  EXPECT_EQ(files_in(dir, "log"), 1u);
}

// A merge window of 4000 bytes: ranks 0..2 share a partition that is
// re-split, ranks 0 and 1 (300 and 200 edges, repeats among them) stream
// through the super-hub runs; the image is the in-memory build's, byte for
// byte, and leaves no scratch file. A node whose 200 copies all name one
// destination cannot be judged in the window and is refused by name.
TEST(FatBuild, ReSplitAndSuperHubGiveTheInMemoryBytes) {
  LogModel m;
  std::vector<EdgeIn> live;
  uint64_t id = 1;
  auto add = [&](uint64_t src, uint64_t dst, uint64_t rel) {
    EdgeIn e{id++, src, dst, rel};
    m.edge(e);
    live.push_back(e);
  };
  for (uint64_t k = 0; k < 300; ++k) add(0, (k * 37) % 250, k % 5);  // (dst, rel) repeats from k = 250 on
  for (uint64_t k = 0; k < 200; ++k) add(1, 599 - (k % 150) * 4, 0);
  for (uint64_t k = 2; k < 599; ++k) add(k, k + 1, 5);
  fat_fixture::TempDir logs;
  const std::string log_path = logs.write("log", m.bytes());

  std::vector<std::vector<uint8_t>> images;
  std::vector<uint64_t> dups;
  for (uint64_t window : {0u, 4000u}) {
    SCOPED_TRACE(window);
    fat_fixture::TempDir dir;
    image::FatBuildArgs args;
    args.sources = {log_path};
    args.output = dir.path("img");
    args.window = window;
    auto a = fatnode::fat_build_run(args, UINT64_MAX);
    ASSERT_TRUE(a.result.ok()) << a.result.error().text();
    dups.push_back(a.result.value().duplicates);
    images.push_back(read_file(args.output));
    EXPECT_EQ(files_in(dir, "img"), 1u);
  }
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(dups[0], dups[1]);
  EXPECT_EQ(dups[0], 50u + 50u);
  // The rel region is sized for the spilled records, repeats included, so
  // the image is read back against the model rather than compared whole.
  fat_fixture::FatGraph g;
  g.n = 600;
  model_adjacency(live, {}, g);
  fat_fixture::TempDir dir0;
  const std::string img = dir0.write("img", images[1]);
  auto store = fatnode::open_fatnode(img);
  ASSERT_TRUE(store.ok()) << store.error().text();
  for (uint64_t r : {0u, 1u, 2u, 598u, 599u}) {
    auto nb = graph::neighbours(*store.value(), r);
    ASSERT_TRUE(nb.ok()) << nb.error().text();
    EXPECT_EQ(nb.value(), std::vector<uint64_t>(g.adj[r].begin(), g.adj[r].end())) << r;
  }

  LogModel one;
  for (uint64_t k = 0; k < 200; ++k) one.edge({k + 1, 0, 7, k % 2});
  fat_fixture::TempDir dir;
  const std::string hub_log = dir.write("log", one.bytes());
  image::FatBuildArgs args;
  args.sources = {hub_log};
  args.output = dir.path("img");
  args.window = 4000;
  auto a = fatnode::fat_build_run(args, UINT64_MAX);
  ASSERT_FALSE(a.result.ok());
  EXPECT_EQ(a.result.error().text(),
            "fat build: super-hub rank 0 holds 200 records to ONE dst 7 (past the 4000 B window: its same-id copies "
            "cannot be judged in bounded RAM; refused by name, never emitted with its copies)");
  EXPECT_EQ(files_in(dir, "log"), 1u);
}

// A write of PASS 2 that fails (the file-size limit stops the node table's
// first flush past 128 KiB, while every spill stays below it) is the
// build's error and leaves neither the image nor a scratch file.
TEST(FatBuild, APass2WriteFailureLeavesNothing) {
  fat_fixture::TempDir dir;
  LogModel m;
  for (uint64_t k = 0; k + 1 < 10'000; ++k) m.edge({k + 1, k, k + 1, 0});
  const std::string log_path = dir.write("log", m.bytes());
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit small = was;
  small.rlim_cur = 128 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  image::FatBuildArgs args;
  args.sources = {log_path};
  args.output = dir.path("img");
  auto a = fatnode::fat_build_run(args, UINT64_MAX);
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(a.result.ok());
  EXPECT_EQ(a.result.error().kind, image::IoError::Kind::kOs) << a.result.error().text();
  EXPECT_EQ(a.result.error().os_error, EFBIG) << a.result.error().text();
  EXPECT_EQ(files_in(dir, "log"), 1u);
  EXPECT_EQ(read_file(log_path), m.bytes());
}

// The tombstone completion pass hands the liveness every container below
// the covered prefix, and only when it holds tombstones; a log shorter than
// the prefix (replaced during the build) is refused by name.
TEST(FatBuild, TombstoneCompletionReadsThePrefixOnly) {
  struct Counting final : image::FatSourceLiveness {
    bool tombs = false;
    std::vector<uint64_t> noted;
    int completed = 0;
    image::IoStatus note_tombstone(uint64_t, uint32_t, uint64_t) override { return {}; }
    bool has_tombstones() const override { return tombs; }
    void note_container(const uint8_t*, uint64_t off) override { noted.push_back(off); }
    void complete() override { ++completed; }
    bool edge_live(const uint8_t*, uint64_t) const override { return true; }
    bool node_live(const uint8_t*, uint64_t) const override { return true; }
    uint64_t ids() const override { return 0; }
  };
  LogModel m;
  for (uint64_t k = 0; k < 70; ++k) m.edge({k + 1, k, k + 1, 0});  // past the first page
  fat_fixture::TempDir dir;
  const std::string log_path = dir.write("log", m.bytes());
  struct Case {
    bool tombs;
    uint64_t prefix;
    size_t noted;
    int completed;
    const char* error;
  };
  const Case cases[] = {
      {false, 64 * 70, 0, 0, nullptr},
      {true, 64 * 70, 70, 1, nullptr},
      {true, 64 * 10, 10, 1, nullptr},
      {true, 3 * 4096, 0, 0, ": the committed prefix 12288 lies past the log's length 8192: the log was replaced during "
                              "the build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Counting live;
    live.tombs = c.tombs;
    auto st = image::coloc_source_open(live, log_path, c.prefix);
    if (c.error != nullptr) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), log_path + c.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(live.noted.size(), c.noted);
    EXPECT_EQ(live.completed, c.completed);
    if (!live.noted.empty()) {
      EXPECT_EQ(live.noted.back(), 64 * (c.noted - 1));
    }
  }
}
