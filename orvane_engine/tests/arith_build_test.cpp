/*
 * Builds arith and vector images from small logs in a temporary directory and compares them, slot
 * by slot, with a model that picks each id's winning version. The log is a row of 64-byte
 * containers, so index times 64 is a file offset, and the watermark is the offset up to which the
 * log was folded. Random logs cover sharding and re-splitting; the other tests pin the empty log,
 * the version rule, the slot limit, a stop request and skipped run bodies. Settings such as the
 * merge budget and the stop flag travel through the shared build context, so they must be set
 * before the build call.
 */
#include "orvane_engine/src/image/arith_build.hpp"

#include <gtest/gtest.h>

#include "orvane_engine/tests/arith_test_support.hpp"

namespace image = orvane_engine::image;
using namespace arith_test;

namespace {

struct Counts {
  uint64_t versioned = 0, stub = 0;
};
Counts counts_below(const LogBuilder& log, uint64_t wm) {
  Counts c;
  for (uint64_t k = 0; k < log.slots.size() && k * 64 < wm; ++k) {
    const auto& s = log.slots[k];
    if (get32(s.data() + 2) != 0) ++c.versioned;
    // The mask keeps the high nibble and the lowest bit, so kind 0x03 counts (0x03 & 0xF1 is 1)
    // while 0x02 and 0x11 do not. Bit 0 of the second byte must also be clear.
    if ((s[0] & 0xF1) == 1 && !(s[1] & 1)) ++c.stub;
  }
  return c;
}

// Every id of the model answers its winner from its image; the rest of the
// slots that the image holds are empty.
void expect_image_matches(const std::string& arith, const std::string* varith, const LogBuilder& log, uint64_t wm,
                          uint64_t n, uint64_t i) {
  ImageView a(arith);
  std::optional<ImageView> v;
  if (varith) v.emplace(*varith);
  std::map<uint64_t, Bytes64> a_expect, v_expect;
  for (auto& [id, c] : model_of(log, wm)) {
    // An id the shard owns sits at slot id / n. The division runs for an unpartitioned image too,
    // so n must be 1 there, not 0.
    if (n <= 1 || id % n == i) {
      a_expect[id / n] = expected_slot(c);
    } else if ((id >> 4) == 0 || (id >> 4) % n == i) {
      // Ids owned by other shards go to the vector image in blocks of 16. Block 0 is held by each
      // shard at slots 0 to 15; the others belong to shard block % n and are packed after it. With
      // n = 3 and i = 1, id 69 is block 4, offset 5: 4 % 3 is 1, so its slot is 16 + 16 * 1 + 5 =
      // 37.
      if (v) v_expect[(id >> 4) == 0 ? (id & 15) : 16 + 16 * ((id >> 4) / n) + (id & 15)] = expected_slot(c);
    }
  }
  // The image ends at its highest occupied slot, so the count is that slot plus one and gaps below
  // it must read as zeros.
  uint64_t want_a = a_expect.empty() ? 0 : a_expect.rbegin()->first + 1;
  EXPECT_EQ(a.slot_count(), want_a);
  EXPECT_EQ(a.watermark(), wm);
  for (uint64_t s = 0; s < a.slot_count(); ++s) {
    auto it = a_expect.find(s);
    EXPECT_EQ(a.slot(s), it == a_expect.end() ? Bytes64{} : it->second) << "arith slot " << s;
  }
  if (v) {
    uint64_t want_v = v_expect.empty() ? 0 : v_expect.rbegin()->first + 1;
    EXPECT_EQ(v->slot_count(), want_v);
    for (uint64_t s = 0; s < v->slot_count(); ++s) {
      auto it = v_expect.find(s);
      EXPECT_EQ(v->slot(s), it == v_expect.end() ? Bytes64{} : it->second) << "vector slot " << s;
    }
  }
  // The commit record after the last slot.
  uint64_t rec = 64 + 64 * a.slot_count();
  ASSERT_GE(a.size(), rec + 64);
  EXPECT_EQ(a.u8(rec), 0x90);
  // These counts take in the whole log below the watermark, including ids of other shards and
  // versions that lost.
  Counts c = counts_below(log, wm);
  EXPECT_EQ(a.u64(rec + 16), c.versioned);
  EXPECT_EQ(a.u64(rec + 24), c.stub);
  EXPECT_EQ(a.u64(rec + 32), wm);
}

// A random log: rewrites, stub kinds, tombstones, edges, vector containers,
// several shards' ids; pages closed with pads at random.
LogBuilder random_log(std::mt19937_64& rng, size_t count, uint64_t id_span) {
  LogBuilder log;
  std::map<uint64_t, uint32_t> gens;
  for (size_t k = 0; k < count; ++k) {
    uint64_t id = rng() % id_span;
    // The counter rises even when the next line steps g back. A third write stepped back gets
    // generation 2, the same as a second write that was not, and the later offset then decides.
    uint32_t g = ++gens[id];
    if (rng() % 5 == 0) g = gens[id] > 1 ? gens[id] - 1 : 1;  // an older generation written later
    switch (rng() % 8) {
      case 0: log.add(value_stub_kind(id, g)); break;
      case 1: log.add(tombstone(id, g)); break;
      case 2: log.add(edge(id, rng() % id_span)); break;
      case 3: log.add(vec(id, g)); break;
      default: log.add(node(id, g, rng())); break;
    }
    if (rng() % 40 == 0) log.close_page();
  }
  // Padding the last page makes the whole log count; callers rely on this when they expect a
  // watermark of slots.size() * 64.
  log.close_page();
  return log;
}

}  // namespace

TEST(ArithBuild, EmptyLogIsOnePageWithHeaderAndCommit) {
  ContextScope ctx;
  TempDir dir;
  LogBuilder log;
  log.write(dir.file("log"), 2);
  // The first path is where the image is built and the second its final name; without a final name
  // the image stays at the first.
  image::ArithOutput out{dir.file("log.arith"), std::nullopt, image::ImageKind::kArith};
  auto r = image::build_arith_node_store(dir.file("log"), {&out, 1}, 1, 0, 0, false, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value()[0].slot_count, 0u);
  ImageView a(dir.file("log.arith"));
  // The 64-byte header and the 64-byte commit record, with no slots between them, are padded to
  // one page.
  EXPECT_EQ(a.size(), 4096u);
  EXPECT_EQ(a.u8(0), 0x93);
  EXPECT_EQ(a.u8(64), 0x90);
  auto magic = a.read(72, 8);
  EXPECT_EQ(std::string(magic.begin(), magic.end()), "CALEVROK");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"log", "log.arith"}));
}

TEST(ArithBuild, NewestVersionWinsAndPartialPageIsLeftOut) {
  ContextScope ctx;
  TempDir dir;
  LogBuilder log;
  for (int k = 0; k < 250; ++k) log.add(node(1000 + k, 1));
  log.slots[100] = node(7, 1, 1);
  log.slots[200] = node(7, 3, 2);
  // Containers 150 and 200 tie at generation 3, so the higher log offset wins. The order of these
  // assignments does not matter, only the index.
  log.slots[150] = node(7, 3, 3);
  log.close_page();
  size_t whole = log.slots.size();
  // Generation 9 would beat the others if this page were read, so slot 7 shows whether it was left
  // out. The 250 containers were padded to 256, which puts the watermark at 16384.
  log.add(node(7, 9, 4));  // a partly written last page
  log.write(dir.file("log"));
  image::ArithOutput out{dir.file("scratch"), dir.file("log.arith"), image::ImageKind::kArith};
  auto r = image::build_arith_node_store(dir.file("log"), {&out, 1}, 1, 0, 0, false, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ImageView a(dir.file("log.arith"));
  EXPECT_EQ(a.watermark(), whole * 64);
  EXPECT_EQ(a.slot(7), node(7, 3, 2));
  expect_image_matches(dir.file("log.arith"), nullptr, log, whole * 64, 1, 0);
  EXPECT_EQ(a.u8(1) & 0x02, 0);  // rewrites seen
}

struct EquivCase {
  const char* name;
  uint64_t n, shard;
  bool two_outputs;
  uint64_t budget;  // 0 = the default
  uint64_t seed;
};

TEST(ArithBuild, RandomLogsResolveAsTheModel) {
  std::vector<EquivCase> cases = {
      {"unpartitioned", 1, 0, false, 0, 1},
      {"unpartitioned, re-split", 1, 0, false, 96 * 40, 2},
      {"shard 1 of 3 with vectors", 3, 1, true, 0, 3},
      {"shard 0 of 2 with vectors, re-split", 2, 0, true, 96 * 25, 4},
      {"shard 2 of 4 without vectors", 4, 2, false, 96 * 30, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextScope ctx;
    image::arith_build_context().merge_budget = c.budget;
    TempDir dir;
    std::mt19937_64 rng(c.seed);
    // 6000 writes over 3000 ids average two per id, so many slots have to choose between versions.
    LogBuilder log = random_log(rng, 6000, 3000);
    log.write(dir.file("log"), 1);
    std::vector<image::ArithOutput> outs;
    if (c.two_outputs) outs.push_back({dir.file("v.tmp"), dir.file("log.varith"), image::ImageKind::kVector});
    outs.push_back({dir.file("a.tmp"), dir.file("log.arith"), image::ImageKind::kArith});
    auto r = image::build_arith_node_store(dir.file("log"), outs, c.n, c.shard, 0, c.two_outputs, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::string v = dir.file("log.varith");
    expect_image_matches(dir.file("log.arith"), c.two_outputs ? &v : nullptr, log, log.slots.size() * 64, c.n,
                         c.shard);
    ImageView a(dir.file("log.arith"));
    // Bit 3 of the header's first byte records that a vector image was built alongside.
    EXPECT_EQ(a.u8(0) & 0x08, c.two_outputs ? 0x08 : 0);
    if (c.two_outputs) {
      EXPECT_EQ(ImageView(v).u8(0), 0x91);
    }
    // Only the log and its images remain: no partition or re-split file.
    std::vector<std::string> want{"log", "log.arith"};
    if (c.two_outputs) want.push_back("log.varith");
    EXPECT_EQ(dir.names(), want);
  }
}

TEST(ArithBuild, DenseLimit) {
  ContextScope ctx;
  TempDir dir;
  LogBuilder log;
  const uint64_t n = 2;
  const uint64_t near = (image::kDenseSlotLimit - 1) * n;  // the last slot: 4294967294
  log.add(node(near, 1));
  // Its ordinal is 4294967295, one past the last slot. Being dropped, it must raise neither the
  // slot count nor the highest id checked below.
  log.add(value_stub_kind(image::kDenseSlotLimit * n, 1));  // past it: a stub kind is dropped
  log.close_page();
  log.write(dir.file("log"));
  image::ArithOutput out{dir.file("a.tmp"), dir.file("log.arith"), image::ImageKind::kArith};
  auto r = image::build_arith_node_store(dir.file("log"), {&out, 1}, n, 0, 0, false, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value()[0].slot_count, image::kDenseSlotLimit);
  auto f = image::arith_header_check(dir.file("log.arith"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->highest_id, near);

  // A node at that same ordinal is refused, since dropping it would lose data. Page 0 holds
  // containers 0 to 63, so this one is at offset 4096, as the message says.
  log.add(node(image::kDenseSlotLimit * n, 1));
  log.close_page();
  log.write(dir.file("log"));
  auto refused = image::build_arith_node_store(dir.file("log"), {&out, 1}, n, 0, 0, false, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, image::IoError::Kind::kUnsupported);
  EXPECT_EQ(refused.error().text(), "ARITH-EDGE-TOMB: " + dir.file("log") + ": a node id 8589934590 at offset 4096 is "
                                    "past the dense limit on its per-shard ordinal (8589934590 / 2 >= 4294967295): no "
                                    "arith slot can hold it, the dense fold is refused");
}

TEST(ArithBuild, StopRequestLeavesNoFilesBehind) {
  ContextScope ctx;
  TempDir dir;
  std::mt19937_64 rng(9);
  random_log(rng, 500, 400).write(dir.file("log"));
  std::atomic<uint8_t> stop{1};
  // The flag is already 1 when the build starts, and the directory check below covers scratch and
  // partition files as well as the image.
  image::arith_build_context().stop = &stop;
  image::ArithOutput out{dir.file("a.tmp"), dir.file("log.arith"), image::ImageKind::kArith};
  auto r = image::build_arith_node_store(dir.file("log"), {&out, 1}, 1, 0, 0, false, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, image::IoError::Kind::kInterrupted);
  EXPECT_EQ(r.error().text(), "build stopped: its janitor was asked to stop");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"log"}));
}

TEST(ArithBuild, RunBodiesAreSkipped) {
  ContextScope ctx;
  TempDir dir;
  LogBuilder log;
  log.add(node(1, 1));
  log.close_page();
  // A RUN header at page 1 whose run covers two pages; its body looks like
  // nodes and must not be placed.
  log.add(make(0xE0, 0x08, 1, 500));
  while (log.slots.size() < 64 * 3) log.add(node(2, 7));
  // This is container 192, at offset 12288: the run starts at 4096 and spans 8192 bytes. A scan
  // that resumed a page late would miss it.
  log.add(node(3, 1));
  log.close_page();
  log.write(dir.file("log"));
  image::RunClassifier runs;
  runs.classify = [](const uint8_t* c, uint64_t, uint64_t) {
    image::RunVerdict v;
    if ((c[1] & 0x7C) == 0x08) {
      v.kind = image::RunVerdict::Kind::kRun;
      // The length counts from the header itself, so two pages cover the header's page and the one
      // after it.
      v.length = 2 * 4096;
    }
    return v;
  };
  image::ArithOutput out{dir.file("a.tmp"), dir.file("log.arith"), image::ImageKind::kArith};
  auto r = image::build_arith_node_store(dir.file("log"), {&out, 1}, 1, 0, 0, false, nullptr, runs);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ImageView a(dir.file("log.arith"));
  EXPECT_EQ(a.slot(1), node(1, 1));
  // The 127 body containers all carry id 2 at generation 7, so a single one taken for a node would
  // fill this slot.
  EXPECT_EQ(a.slot(2), Bytes64{});
  EXPECT_EQ(a.slot(3), node(3, 1));
  // The run body is neither read nor counted: page 0 (64, pads included),
  // the header, and page 3's 64.
  uint64_t rec = 64 + 64 * a.slot_count();
  // Node 1, the run header and node 3 carry a nonzero generation, which makes 3; the 127 body
  // containers would have made it 130.
  EXPECT_EQ(a.u64(rec + 16), 3u);
}
