/*
 * Checks how a host's memory facts become the belt budget and the lines that report it. Text from
 * meminfo and the cgroup files is parsed first, then judged into one node memory, and from that
 * come the walk pool, the budget and the elastic ceiling. Parsing and arithmetic are tested with
 * tables, file access with a FakeTree in place of the root directory, and the settings read from
 * the environment with probes run in fresh processes. Reports are largely compared word for word,
 * so a change of wording must be made here too.
 */
#include "orvane_engine/src/runtime/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/src/file_read.hpp"
#include "orvane_engine/tests/child_process.hpp"
#include "orvane_engine/tests/fake_tree.hpp"

namespace orvane_engine::runtime {
namespace {

using testing::FakeTree;

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

// Builds a file that was read successfully. The label decides how huge numbers are judged, so
// cases about v1 have to pass it explicitly.
CgroupMemFile file_of(std::string text, std::string label = std::string(kLabelV2),
                      std::string path = "/sys/fs/cgroup/memory.max") {
  return CgroupMemFile{std::move(text), std::move(path), std::move(label)};
}
// Same shape, but the outcome holds an error text instead of contents, and the label is fixed to
// v2.
CgroupMemFile unreadable_file(std::string error, std::string path) {
  return CgroupMemFile{base::error(std::move(error)), std::move(path), std::string(kLabelV2)};
}

TEST(AmountText, BytesThenGibWithTwoDecimals) {
  EXPECT_EQ(amount_text(0), "0 B (0.00 GiB)");
  EXPECT_EQ(amount_text(17179869184), "17179869184 B (16.00 GiB)");
  // 53175785569 / 2^30 is 49.5238, shown as 49.52. The exact byte count stands first because two
  // decimals of GiB hide small amounts: even 1 MiB prints as 0.00.
  EXPECT_EQ(amount_text(53175785569), "53175785569 B (49.52 GiB)");
  EXPECT_EQ(amount_text(536870912), "536870912 B (0.50 GiB)");
}

TEST(MemInfo, ParsesTheTwoKeys) {
  struct Case {
    const char* name;
    const char* text;
    // An empty optional means not known, which is different from zero.
    std::optional<uint64_t> total, avail;
  };
  // Only values in kB count, and they are multiplied by 1024. A product too large for 64 bits
  // stops at the maximum, while a number that does not fit 64 bits before the multiplication is
  // not accepted at all. A malformed line leaves an earlier good value standing.
  const Case cases[] = {
      {"plain", "MemTotal:       65536 kB\nMemFree: 1 kB\nMemAvailable:   1024 kB\n", 65536ull * 1024, 1024ull * 1024},
      {"plus sign", "MemTotal: +2 kB\n", 2048, std::nullopt},
      {"no unit", "MemTotal: 2048\nMemAvailable: 12 MB\n", std::nullopt, std::nullopt},
      {"later valid line replaces", "MemTotal: 1 kB\nMemTotal: 2 kB\n", 2048, std::nullopt},
      {"later bad line keeps the earlier", "MemTotal: 1 kB\nMemTotal: x kB\n", 1024, std::nullopt},
      {"key alone", "MemTotal:\nMemAvailable:\n", std::nullopt, std::nullopt},
      {"space before unit optional", "MemAvailable:7kB", std::nullopt, 7168},
      {"saturates", "MemTotal: 18446744073709551615 kB\n", UINT64_MAX, std::nullopt},
      {"too large for a count", "MemTotal: 18446744073709551616 kB\n", std::nullopt, std::nullopt},
      {"other keys only", "MemTotalX: 5 kB\nSwapTotal: 5 kB\n", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MemInfo mi = meminfo_parse(c.text);
    EXPECT_EQ(mi.memtotal, c.total) << c.name;
    EXPECT_EQ(mi.memavailable, c.avail) << c.name;
  }
}

TEST(MemInfo, UnreadableFileKnowsNothing) {
  FakeTree tree;
  // The tree is still empty: a missing file is no failure of the call, just two unknown values.
  MemInfo mi = meminfo_read(tree.root());
  EXPECT_FALSE(mi.memtotal);
  EXPECT_FALSE(mi.memavailable);
  tree.put("/proc/meminfo", "MemTotal: 4 kB\n");
  EXPECT_EQ(meminfo_read(tree.root()).memtotal, 4096u);
}

TEST(CgroupFiles, NamesTheCandidateFilesInOrder) {
  FakeTree tree;
  // Only two of the five candidates exist. The others must still be listed, each with its error,
  // so that a report can say what was tried.
  tree.put("/sys/fs/cgroup/a/b/memory.max", "1000\n");
  tree.put("/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");

  // A hybrid host: v1 memory controller plus the v2 line, trailing slashes
  // stripped, CRLF tolerated, lines without the memory controller ignored.
  std::vector<CgroupMemFile> files =
      cgroup_files_from("7:cpu,cpuacct:/x\n4:blkio,memory:/m/n//\r\n0::/a/b/\n", tree.root());
  // The v1 line gives its own directory and then the controller's root; the parent /m is not
  // tried. The v2 path is climbed one level at a time, /a/b, /a and the root, since a limit on an
  // ancestor binds as well.
  std::vector<std::pair<std::string, std::string>> want = {
      {"/sys/fs/cgroup/memory/m/n/memory.limit_in_bytes", std::string(kLabelV1)},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::string(kLabelV1)},
      {"/sys/fs/cgroup/a/b/memory.max", std::string(kLabelV2)},
      {"/sys/fs/cgroup/a/memory.max", std::string(kLabelV2)},
      {"/sys/fs/cgroup/memory.max", std::string(kLabelV2)},
  };
  // Has to stop the test on a mismatch, as the loop below indexes both lists by the same number.
  ASSERT_EQ(files.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The recorded path is the one a real host would have, without the FakeTree prefix, because it
    // ends up in the report.
    EXPECT_EQ(files[i].path, want[i].first) << i;
    EXPECT_EQ(files[i].label, want[i].second) << i;
  }
  EXPECT_FALSE(files[0].outcome.ok());
  ASSERT_TRUE(files[1].outcome.ok());
  // The contents are kept raw, newline included; trimming is left to cgroup_mem_value.
  EXPECT_EQ(files[1].outcome.value(), "9223372036854771712\n");
  ASSERT_TRUE(files[2].outcome.ok());
  EXPECT_EQ(files[2].outcome.value(), "1000\n");
  ASSERT_FALSE(files[3].outcome.ok());
  EXPECT_NE(files[3].outcome.error().find("(os error 2)"), std::string::npos) << files[3].outcome.error();
}

TEST(CgroupFiles, RootPathsAddOneFileEach) {
  FakeTree tree;
  std::vector<CgroupMemFile> files = cgroup_files_from("5:memory:/\n0::/\n", tree.root());
  // For the path "/" the process's own directory and the root are the same file, which must be
  // named once and not twice.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "/sys/fs/cgroup/memory/memory.limit_in_bytes");
  EXPECT_EQ(files[1].path, "/sys/fs/cgroup/memory.max");
  EXPECT_TRUE(cgroup_files_from("", tree.root()).empty());
}

TEST(CgroupFiles, UnreadableSelfCgroupIsOneExplainedFile) {
  FakeTree tree;
  std::vector<CgroupMemFile> files = cgroup_memory_limit(tree.root());
  // When the list of cgroups itself cannot be read, one entry carries the error on, so the cause
  // reaches the report and is not mistaken for a process without limits.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "/proc/self/cgroup");
  EXPECT_EQ(files[0].label, "cgroup");
  EXPECT_FALSE(files[0].outcome.ok());
  CgroupMemValue v = cgroup_mem_value(files[0]);
  EXPECT_EQ(v.kind, CgroupMemValue::Kind::kExplain);
  EXPECT_EQ(v.explanation, "unreadable (No such file or directory (os error 2))");
}

TEST(CgroupMemValue, ReadsLimitsMaxAndExplanations) {
  using K = CgroupMemValue::Kind;
  struct Case {
    CgroupMemFile file;
    K kind;
    uint64_t limit;
    const char* explanation;
  };
  const std::string v1(kLabelV1);
  // Surrounding blanks and a plus sign are accepted, but "max" only in lower case. Under the v1
  // label a number from 2^62 = 4611686018427387904 upwards means no limit, and one less is still a
  // limit. Under v2 the same huge number stays a limit, as there the word max says it.
  const Case cases[] = {
      {file_of("2147483648\n"), K::kLimit, 2147483648, ""},
      {file_of(" max \n"), K::kMax, 0, ""},
      {file_of("+5"), K::kLimit, 5, ""},
      {file_of("9223372036854771712\n"), K::kLimit, 9223372036854771712ull, ""},
      {file_of("9223372036854771712\n", v1), K::kMax, 0, ""},
      {file_of("4611686018427387903", v1), K::kLimit, 4611686018427387903ull, ""},
      {file_of("4611686018427387904", v1), K::kMax, 0, ""},
      {file_of(""), K::kExplain, 0, "not a byte count: "},
      {file_of(" 12k \n"), K::kExplain, 0, "not a byte count: 12k"},
      {file_of("Max"), K::kExplain, 0, "not a byte count: Max"},
      {unreadable_file("Permission denied (os error 13)", "/x"), K::kExplain, 0,
       "unreadable (Permission denied (os error 13))"},
  };
  for (const Case& c : cases) {
    CgroupMemValue v = cgroup_mem_value(c.file);
    // The rows have no names, so a failure is identified by the file's text or its error.
    const std::string& text = c.file.outcome.ok() ? c.file.outcome.value() : c.file.outcome.error();
    EXPECT_EQ(v.kind, c.kind) << text;
    // The limit and the explanation are compared only for the kind that uses them; in other rows
    // those columns are mere filler.
    if (c.kind == K::kLimit) {
      EXPECT_EQ(v.limit, c.limit) << text;
    }
    if (c.kind == K::kExplain) {
      EXPECT_EQ(v.explanation, c.explanation) << text;
    }
  }
}

TEST(NodeMemory, JudgesLimitsAgainstMemTotal) {
  const CgroupMemFile two_gib = file_of("2147483648", std::string(kLabelV2), "/sys/fs/cgroup/app/memory.max");
  const CgroupMemFile max_file = file_of("max", std::string(kLabelV2), "/sys/fs/cgroup/memory.max");
  const CgroupMemFile v1_huge =
      file_of("9223372036854771712", std::string(kLabelV1), "/sys/fs/cgroup/memory/memory.limit_in_bytes");
  const CgroupMemFile bad = unreadable_file("No such file or directory (os error 2)", "/sys/fs/cgroup/memory.max");
  struct Case {
    const char* name;
    std::optional<uint64_t> memtotal;
    std::vector<CgroupMemFile> files;
    uint64_t bytes;
    std::string source;
  };
  // A cgroup limit decides only when it is strictly below MemTotal, so an equal one leaves
  // MemTotal as the source. When MemTotal wins, the source lists what each file said. With
  // MemTotal unknown the limit decides alone, and with neither known the answer is 8 GiB.
  const Case cases[] = {
      {"limit below MemTotal", 64 * GiB, {max_file, two_gib}, 2 * GiB,
       "cgroup v2 memory.max 2147483648 B (2.00 GiB) at /sys/fs/cgroup/app/memory.max (below MemTotal 68719476736 B "
       "(64.00 GiB))"},
      {"limit above MemTotal", 1 * GiB, {two_gib, max_file, v1_huge, bad}, 1 * GiB,
       "MemTotal 1073741824 B (1.00 GiB) (cgroup: cgroup v2 memory.max 2147483648 at /sys/fs/cgroup/app/memory.max, "
       "cgroup v2 memory.max max at /sys/fs/cgroup/memory.max, cgroup v1 memory.limit_in_bytes max at "
       "/sys/fs/cgroup/memory/memory.limit_in_bytes, cgroup v2 memory.max unreadable (No such file or directory (os "
       "error 2)) at /sys/fs/cgroup/memory.max)"},
      {"limit equal to MemTotal", 2 * GiB, {two_gib}, 2 * GiB,
       "MemTotal 2147483648 B (2.00 GiB) (cgroup: cgroup v2 memory.max 2147483648 at /sys/fs/cgroup/app/memory.max)"},
      {"MemTotal unknown", std::nullopt, {max_file, two_gib}, 2 * GiB,
       "cgroup v2 memory.max 2147483648 B (2.00 GiB) at /sys/fs/cgroup/app/memory.max (MemTotal unreadable)"},
      {"nothing known", std::nullopt, {}, 8 * GiB,
       "the 8 GiB default (MemTotal unreadable; cgroup: no cgroup memory file on this process's path)"},
      {"no files, MemTotal known", 4 * GiB, {}, 4 * GiB,
       "MemTotal 4294967296 B (4.00 GiB) (cgroup: no cgroup memory file on this process's path)"},
  };
  for (const Case& c : cases) {
    NodeMemoryJudgement j = node_memory_judge(c.memtotal, c.files);
    EXPECT_EQ(j.bytes, c.bytes) << c.name;
    EXPECT_EQ(j.source, c.source) << c.name;
  }
}

TEST(NodeMemory, FirstOfEqualLimitsIsNamed) {
  // Both limits are 1000, so only the order of the list can choose between them. The earlier file
  // must keep its place, which a comparison by "less or equal" would break.
  std::vector<CgroupMemFile> files = {file_of("1000", std::string(kLabelV2), "/first"),
                                      file_of("1000", std::string(kLabelV1), "/second")};
  EXPECT_EQ(node_memory_judge(std::nullopt, files).source, "cgroup v2 memory.max 1000 B (0.00 GiB) at /first (MemTotal unreadable)");
}

TEST(WalkPool, DefaultIsASixteenthWithA16MibFloor) {
  EXPECT_EQ(walk_pool_default(0), 16 * MiB);
  // 268435471 / 16 is 16777215.9 rounded up by nobody: integer division gives 16777216, the floor
  // itself. One byte more, 268435472, gives 16777217, the first result above the floor.
  EXPECT_EQ(walk_pool_default(268435471), 16 * MiB);
  EXPECT_EQ(walk_pool_default(268435472), 16 * MiB + 1);
  EXPECT_EQ(walk_pool_default(64 * GiB), 4 * GiB);
  EXPECT_EQ(walk_pool_default(2 * GiB), 128 * MiB);
}

TEST(BeltBudgetFields, ArmsAtOneMib) {
  struct Case {
    uint64_t budget, stripe, boot, quarter;
    bool armed;
  };
  // An armed budget is divided by 256: 1048576 gives stripes of 4096, and 255 extra bytes are
  // dropped, so the boot budget is 256 whole stripes and can be below the request. The quarter is
  // a fourth of a stripe but at least 4096. Under 1 MiB nothing is armed and stripe and boot
  // budget are zero.
  const Case cases[] = {
      {0, 0, 0, 4096, false},
      {524288, 0, 0, 4096, false},
      {1048575, 0, 0, 4096, false},
      {1048576, 4096, 1048576, 4096, true},
      {1048576 + 255, 4096, 1048576, 4096, true},
      {16 * GiB, 67108864, 16 * GiB, 16777216, true},
  };
  for (const Case& c : cases) {
    BeltBudgetFields f = belt_budget_fields(c.budget);
    EXPECT_EQ(f.stripe_budget, c.stripe) << c.budget;
    EXPECT_EQ(f.boot_budget, c.boot) << c.budget;
    EXPECT_EQ(f.stripe_quarter, c.quarter) << c.budget;
    EXPECT_EQ(f.armed, c.armed) << c.budget;
  }
}

const std::string kElasticOff =
    "[fifo_res] elastic: OFF (KORVEL_BELT_ELASTIC=0, or the belt is off): the belt stays at its boot budget";

// The fixed wording of the first report line, with only the changing parts passed in. It ends at
// the closing bracket of the inputs, so a line with a notice about an ignored setting does not
// match it.
std::string budget_line(const std::string& budget, const std::string& source, const std::string& walk,
                        const std::string& bound, const std::string& inputs) {
  return "[fifo_res] belt budget " + budget + " from " + source +
         "; budget = min(25% of the node memory, admitted = node memory - walk pool " + walk +
         " - headroom 1/8 - 5% bookkeeping, 1/2 of MemAvailable), floor 512 MiB, NO upper literal; bound by: " +
         bound + " (inputs: " + inputs + ")";
}

TEST(BeltBudget, SixtyFourGibMachineWithoutLimit) {
  MemInfo mem{64 * GiB, 40 * GiB};
  // The candidates are a quarter of 64 GiB = 16 GiB, admitted (64 - 4 - 8) GiB * 100 / 105 = 49.52
  // GiB, and half of the available 40 GiB = 20 GiB. The smallest is 16 GiB, and the admitted
  // amount becomes the elastic ceiling.
  BeltBudgetPlan p = belt_budget_computed(mem, {}, walk_pool_default(64 * GiB), "", true);
  EXPECT_EQ(p.budget, 17179869184u);
  EXPECT_EQ(p.elastic_ceiling, 53175785569u);
  ASSERT_EQ(p.report.size(), 2u);
  EXPECT_EQ(p.report[0],
            budget_line("17179869184 B (16.00 GiB)",
                        "MemTotal 68719476736 B (64.00 GiB) (cgroup: no cgroup memory file on this process's path)",
                        "4294967296 B (4.00 GiB)", "memtotal",
                        "memtotal 68719476736, memavailable 42949672960, cgroup none"));
  EXPECT_EQ(p.report[1],
            "[fifo_res] elastic: ON: the belt grows from 17179869184 B (16.00 GiB) toward 53175785569 B (49.52 GiB) "
            "while it is full and evicting, with RSS under 60% of the ceiling and a quarter of MemTotal available, "
            "and gives memory back past 70% of the ceiling or under an eighth of MemTotal available (floor 512 MiB); "
            "rings stay sized from the boot budget");

  // Switching elastic off leaves the budget as it was; only the ceiling drops to zero and the
  // second line changes.
  BeltBudgetPlan off = belt_budget_computed(mem, {}, 4 * GiB, "", false);
  EXPECT_EQ(off.budget, 17179869184u);
  EXPECT_EQ(off.elastic_ceiling, 0u);
  ASSERT_EQ(off.report.size(), 2u);
  EXPECT_EQ(off.report[1], kElasticOff);
}

// The bound word and the budget for the shapes of memory a host can have.
TEST(BeltBudget, BoundByEachFact) {
  const CgroupMemFile v2_2g = file_of("2147483648\n");
  const CgroupMemFile v2_1g = file_of("1073741824\n");
  struct Case {
    const char* name;
    MemInfo mem;
    std::vector<CgroupMemFile> files;
    uint64_t walk;
    uint64_t budget;
    std::string bound;
    uint64_t elastic;
  };
  // The bound names the smallest candidate before the 512 MiB floor is applied, and a floored row
  // still shows the unfloored amount. In the 1 GiB row a quarter and half of MemAvailable are both
  // 256 MiB, and the cgroup is named. A walk pool of UINT64_MAX must bring the admitted amount to
  // 0 without wrapping, and the ceiling then rests on the floor too.
  const Case cases[] = {
      // Node memory 2 GiB: a quarter is exactly the floor, so not floored.
      {"cgroup v2 2 GiB", {64 * GiB, 2 * GiB}, {v2_2g}, 128 * MiB, 536870912, "cgroup", 1661743299},
      {"cgroup 1 GiB", {64 * GiB, 512 * MiB}, {v2_1g}, 64 * MiB, 536870912,
       "floor (unfloored 268435456 B, bound by cgroup)", 830871649},
      {"MemAvailable", {8 * GiB, 3 * GiB}, {}, 512 * MiB, 1610612736, "memavailable", 6646973196},
      {"nothing known", {}, {}, 512 * MiB, 2147483648, "memtotal", 6646973196},
      // quarter == admitted: the tie goes to admitted.
      {"tie", {8 * GiB, std::nullopt}, {}, 5261334937, 2147483648, "admitted", 2147483648},
      {"walk pool takes everything", {8 * GiB, 8 * GiB}, {}, UINT64_MAX, 536870912,
       "floor (unfloored 0 B, bound by admitted)", 536870912},
      {"MemAvailable tiny", {8 * GiB, 100 * MiB}, {}, 512 * MiB, 536870912,
       "floor (unfloored 52428800 B, bound by memavailable)", 6646973196},
  };
  for (const Case& c : cases) {
    BeltBudgetPlan p = belt_budget_computed(c.mem, c.files, c.walk, "", true);
    EXPECT_EQ(p.budget, c.budget) << c.name;
    EXPECT_EQ(p.elastic_ceiling, c.elastic) << c.name;
    ASSERT_EQ(p.report.size(), 2u) << c.name;
    // The text on both sides is part of the search, so "cgroup" cannot match inside the longer
    // floor wording.
    EXPECT_NE(p.report[0].find("; bound by: " + c.bound + " (inputs: "), std::string::npos) << c.name << "\n"
                                                                                           << p.report[0];
  }
}

TEST(BeltBudget, InputsAndNotice) {
  const std::string v1(kLabelV1);
  // The huge v1 number and the word max both mean no limit, so the inputs say "cgroup max"; with
  // no files at all they would say "cgroup none". The notice comes after the closing bracket.
  BeltBudgetPlan p = belt_budget_computed(MemInfo{std::nullopt, 3 * GiB},
                                          {file_of("9223372036854771712", v1), file_of("max")}, 512 * MiB,
                                          "; KORVEL_FIFO_RES_BYTES=12G is not a byte count and was ignored", true);
  EXPECT_TRUE(p.report[0].ends_with(
      "(inputs: memtotal unreadable, memavailable 3221225472, cgroup max); KORVEL_FIFO_RES_BYTES=12G is not a byte "
      "count and was ignored"))
      << p.report[0];

  // One real limit among a max and an unreadable value is the one reported.
  p = belt_budget_computed(MemInfo{4 * GiB, std::nullopt}, {file_of("max"), file_of("3000000000"), file_of("x")},
                           512 * MiB, "", true);
  EXPECT_TRUE(p.report[0].ends_with("(inputs: memtotal 4294967296, memavailable unreadable, cgroup 3000000000)"))
      << p.report[0];
}

TEST(BeltBudget, OverrideDecidesAloneOverAFakeTree) {
  // Static, because the lambdas below become plain function pointers and so cannot capture local
  // variables.
  static bool walk_called = false, elastic_called = false;
  // The initialiser of a static runs once per process, so this reset is needed when the test is
  // repeated in the same process.
  walk_called = elastic_called = false;
  auto walk = +[]() -> uint64_t {
    walk_called = true;
    return 0;
  };
  auto elastic = +[]() -> bool {
    elastic_called = true;
    return true;
  };
  FakeTree tree;  // empty: an override must not need it
  struct Case {
    uint64_t value;
    std::string amount;
    bool armed;
  };
  // An operator's value is taken exactly, without the 512 MiB floor: even 0 and 524288 stand,
  // although neither arms the belt.
  for (const Case& c : {Case{0, "0 B (0.00 GiB)", false}, Case{524288, "524288 B (0.00 GiB)", false},
                        Case{1048576, "1048576 B (0.00 GiB)", true}}) {
    runtime::FifoResBytes set;
    set.state = runtime::FifoResBytes::State::kValid;
    set.value = c.value;
    set.raw = " " + std::to_string(c.value) + " ";
    BeltBudgetPlan p = belt_budget_plan(set, tree.root(), walk, elastic);
    EXPECT_EQ(p.budget, c.value);
    EXPECT_EQ(p.elastic_ceiling, 0u);
    EXPECT_EQ(belt_budget_fields(p.budget).armed, c.armed);
    // There is no elastic line after an override, since the ceiling is zero and the operator's
    // word is final.
    ASSERT_EQ(p.report.size(), 1u);
    EXPECT_EQ(p.report[0], "[fifo_res] belt budget " + c.amount +
                               " from KORVEL_FIFO_RES_BYTES (operator override); bound by: operator");
  }
  // Neither function may run, so an override does not depend on the walk pool or the elastic
  // setting.
  EXPECT_FALSE(walk_called);
  EXPECT_FALSE(elastic_called);
}

TEST(BeltBudget, ComputedOverAFakeTree) {
  FakeTree tree;
  // In kB: 8 GiB in total and 6 GiB available.
  tree.put("/proc/meminfo", "MemTotal:        8388608 kB\nMemFree: 1 kB\nMemAvailable:    6291456 kB\n");
  tree.put("/proc/self/cgroup", "0::/user.slice/app\n");
  tree.put("/sys/fs/cgroup/user.slice/app/memory.max", "max\n");
  // The process's own group has no limit, but its parent is held to 4 GiB. The test fails if only
  // the innermost file is consulted.
  tree.put("/sys/fs/cgroup/user.slice/memory.max", "4294967296\n");
  runtime::FifoResBytes unset;
  BeltBudgetPlan p = belt_budget_plan(unset, tree.root(), +[]() -> uint64_t { return 256 * MiB; }, +[] { return true; });
  // N = 4 GiB (the parent's limit), quarter 1 GiB, admitted (4 GiB - 256 MiB
  // - 512 MiB) * 100 / 105, MemAvailable / 2 = 3 GiB.
  EXPECT_EQ(p.budget, 1 * GiB);
  // 3328 MiB * 100 / 105, rounded down to whole bytes.
  EXPECT_EQ(p.elastic_ceiling, 3323486598u);
  EXPECT_EQ(p.report[0],
            budget_line("1073741824 B (1.00 GiB)",
                        "cgroup v2 memory.max 4294967296 B (4.00 GiB) at /sys/fs/cgroup/user.slice/memory.max (below "
                        "MemTotal 8589934592 B (8.00 GiB))",
                        "268435456 B (0.25 GiB)", "cgroup",
                        "memtotal 8589934592, memavailable 6442450944, cgroup 4294967296"));
}

// The one-time plan of a fresh process, with what it printed.
const bool kPlanProbe = testing::register_probe("memory.plan", [](const std::string&) {
  // A writable array, because mkstemp puts the chosen name in place of the X characters.
  char path[] = "/tmp/fifo-res-stderr-XXXXXX";
  int fd = mkstemp(path);
  // Must come before the first call of fifo_res_budget, or its report would go to the old stderr.
  // The redirection is not undone, which is acceptable only because the probe has a process to
  // itself.
  dup2(fd, 2);
  const BeltBudgetPlan& p = fifo_res_budget();
  // Asked twice to show that the plan is made once: both references must name the same object, and
  // the captured text must hold the report a single time.
  const BeltBudgetPlan& again = fifo_res_budget();
  fflush(stderr);
  std::string err = base::read_file(path).value();
  unlink(path);
  // The first line holds the probe's own findings, and whatever was printed to stderr follows it.
  // The tests below split the text at that first newline.
  return std::to_string(p.budget) + " " + std::to_string(p.elastic_ceiling) + " " + (&p == &again ? "same" : "new") +
         "\n" + err;
});

TEST(FifoResBudget, OperatorOverrideInAFreshProcess) {
  // The blanks and the tab around the number are trimmed. Elastic is asked for as well, to show
  // that the override still prints no elastic line.
  auto a = testing::run_probe("memory.plan", {{"KORVEL_FIFO_RES_BYTES", " 1048576\t"}, {"KORVEL_BELT_ELASTIC", "1"}});
  ASSERT_TRUE(a.exited) << a.text;
  EXPECT_EQ(a.text,
            "1048576 0 same\n[fifo_res] belt budget 1048576 B (0.00 GiB) from KORVEL_FIFO_RES_BYTES (operator "
            "override); bound by: operator\n");
}

TEST(FifoResBudget, MalformedOverrideIsNamedAndIgnored) {
  auto a = testing::run_probe("memory.plan", {{"KORVEL_FIFO_RES_BYTES", "12G"}});
  ASSERT_TRUE(a.exited) << a.text;
  const size_t first_nl = a.text.find('\n');
  const size_t second_nl = a.text.find('\n', first_nl + 1);
  // Picks out the second line, the first one printed by the engine. Its middle depends on the
  // memory of the host running the test, so only the beginning and the end are compared.
  const std::string line = a.text.substr(first_nl + 1, second_nl - first_nl - 1);
  EXPECT_TRUE(line.starts_with("[fifo_res] belt budget ")) << line;
  EXPECT_TRUE(line.ends_with("; KORVEL_FIFO_RES_BYTES=12G is not a byte count and was ignored")) << line;
  EXPECT_TRUE(a.text.substr(second_nl + 1).starts_with("[fifo_res] elastic: ON: ")) << a.text;
}

TEST(FifoResBudget, ElasticSwitchIsTrimmed) {
  // Blanks around the word are ignored and false switches off, just as 0 does.
  auto a = testing::run_probe("memory.plan", {{"KORVEL_BELT_ELASTIC", " false "}});
  ASSERT_TRUE(a.exited) << a.text;
  // The budget in front depends on the host, so the search covers only the ceiling of 0 and what
  // follows it.
  EXPECT_NE(a.text.find(" 0 same\n"), std::string::npos) << a.text;
  EXPECT_TRUE(a.text.ends_with(kElasticOff + "\n")) << a.text;
}

// The variable exists for its initialiser, which registers the probe before main starts and hence
// before a test can ask for it.
const bool kWalkPoolProbe = testing::register_probe(
    "memory.walk_pool", [](const std::string&) { return std::to_string(walk_pool_bytes()); });

TEST(WalkPool, SettingIsAnUntrimmedCount) {
  // Worked out from the real host by the same steps, so the child must see the same MemTotal and
  // cgroup limits as this process.
  const uint64_t dflt = walk_pool_default(node_memory_judge(meminfo_read().memtotal, cgroup_memory_limit()).bytes);
  struct Case {
    const char* value;
    uint64_t want;
  };
  // Unlike KORVEL_FIFO_RES_BYTES, blanks around the number make it invalid and the default
  // applies. A valid count is taken as it is: 7 stays 7, because the 16 MiB floor belongs to the
  // default alone.
  for (const Case& c : {Case{"4294967296", 4294967296}, Case{"+7", 7}, Case{" 4294967296 ", dflt},
                        Case{"4G", dflt}, Case{nullptr, dflt}}) {
    auto a = testing::run_probe("memory.walk_pool", {{"KORVEL_WALK_POOL_BYTES", c.value}});
    ASSERT_TRUE(a.exited) << a.text;
    EXPECT_EQ(a.text, std::to_string(c.want)) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace orvane_engine::runtime
