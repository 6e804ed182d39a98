/*
 * Turns the text of /proc/meminfo and of the cgroup limit files into byte figures, and those into
 * the belt's budget plan. Data flows one way: the readers gather text or errors, cgroup_mem_value
 * classifies a file's text, node_memory_judge settles on one figure, and belt_budget_computed
 * derives the budget and its report from it. The process-wide figures sit in function-local
 * statics, so the first call fixes them. These statics nest: a computed budget forces the walk
 * pool, which forces the node memory, so an inner one must not call back into an outer one while
 * it is being built.
 */
#include "orvane_engine/src/runtime/memory.hpp"

#include <cstdio>
#include <limits>
#include <mutex>

#include "base/src/count_parse.hpp"
#include "base/src/file_read.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::runtime {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// cgroup v1 writes a page-rounded 2^63 - 1 when no limit is set.
constexpr uint64_t kV1NoLimitAbove = (1ull << 62) - 1;

// Calls f(line) for each piece of `text` split at '\n'.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Text that ends in '\n' gives one last empty piece, and empty text gives one empty piece, so
  // the callbacks must cope with an empty line.
  while (true) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // The product of two 64-bit values fits in 128 bits, so the comparison sees the true result and
  // not a wrapped one.
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > kU64Max ? kU64Max : static_cast<uint64_t>(p);
}

// Compares against kU64Max - b before adding, because the sum itself could wrap and then look
// small.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// A meminfo value: "<count> kB" after trimming.
std::optional<uint64_t> meminfo_value(std::string_view line) {
  // The caller has already matched a key that includes its colon, so the find succeeds. "MemTotal:
  // 16384 kB" leaves "16384 kB", then "16384", and returns 16384 * 1024 = 16777216.
  size_t colon = line.find(':');
  std::string_view v = base::trim_ascii_space(line.substr(colon + 1));
  if (!v.ends_with("kB")) return std::nullopt;
  v.remove_suffix(2);
  std::optional<uint64_t> kb = base::parse_count(base::trim_ascii_space(v));
  if (!kb) return std::nullopt;
  return saturating_mul(*kb, 1024);
}

// A failed read is added too, with its error as the outcome, so that the report can name the path
// that could not be read. The read must come before the push, which moves `path` away.
void add_file(std::vector<CgroupMemFile>& out, std::string_view root, std::string path, std::string_view label) {
  base::Result<std::string> outcome = base::read_file_under(root, path);
  out.push_back(CgroupMemFile{std::move(outcome), std::move(path), std::string(label)});
}

std::string describe(const CgroupMemFile& f) {
  CgroupMemValue v = cgroup_mem_value(f);
  switch (v.kind) {
    case CgroupMemValue::Kind::kLimit:
      return f.label + " " + std::to_string(v.limit) + " at " + f.path;
    case CgroupMemValue::Kind::kMax:
      return f.label + " max at " + f.path;
    case CgroupMemValue::Kind::kExplain:
      break;
  }
  // Reached by the kExplain case, whose explanation stands where the other kinds show a number or
  // "max".
  return f.label + " " + v.explanation + " at " + f.path;
}

// The smallest limit among the files (the first of equal ones), if any.
const CgroupMemFile* smallest_limit(const std::vector<CgroupMemFile>& files, uint64_t* limit) {
  const CgroupMemFile* best = nullptr;
  for (const CgroupMemFile& f : files) {
    CgroupMemValue v = cgroup_mem_value(f);
    if (v.kind == CgroupMemValue::Kind::kLimit && (best == nullptr || v.limit < *limit)) {
      best = &f;
      *limit = v.limit;
    }
  }
  return best;
}

std::string bytes_or_unreadable(const std::optional<uint64_t>& v) {
  return v ? std::to_string(*v) : std::string("unreadable");
}

}  // namespace

std::string amount_text(uint64_t bytes) {
  // The largest uint64_t is about 17179869184.00 GiB, so 64 bytes hold any result. 1610612736
  // gives "1610612736 B (1.50 GiB)".
  char gib[64];
  std::snprintf(gib, sizeof gib, "%.2f", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return std::to_string(bytes) + " B (" + gib + " GiB)";
}

MemInfo meminfo_parse(std::string_view text) {
  MemInfo mi;
  for_each_line(text, [&](std::string_view line) {
    std::optional<uint64_t>* field = nullptr;
    if (line.size() >= 9 && line.starts_with("MemTotal:")) {
      field = &mi.memtotal;
    } else if (line.size() >= 13 && line.starts_with("MemAvailable:")) {
      field = &mi.memavailable;
    } else {
      return;
    }
    if (std::optional<uint64_t> v = meminfo_value(line)) *field = v;
  });
  return mi;
}

MemInfo meminfo_read(std::string_view root) {
  base::Result<std::string> f = base::read_file_under(root, "/proc/meminfo");
  return f.ok() ? meminfo_parse(f.value()) : MemInfo{};
}

std::vector<CgroupMemFile> cgroup_files_from(std::string_view proc_self_cgroup, std::string_view root) {
  std::vector<CgroupMemFile> out;
  for_each_line(proc_self_cgroup, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) return;
    // Only the first two colons separate fields, so a path may itself contain colons. Lines with
    // fewer than two, such as the empty piece after the final newline, are skipped.
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    // Trailing slashes go, so the root path "/" becomes empty. Below, an empty path means the root
    // of the hierarchy, and the file names are joined without a double slash.
    std::string_view path = line.substr(c2 + 1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // A filled controller field marks a v1 line. The list is split at commas and compared whole,
    // so "cpu,memory" matches but a longer name that merely contains "memory" does not.
    if (!controllers.empty()) {
      bool memory = false;
      std::string_view items = controllers;
      while (true) {
        size_t comma = items.find(',');
        if (items.substr(0, comma) == "memory") memory = true;
        if (comma == std::string_view::npos) break;
        items.remove_prefix(comma + 1);
      }
      if (!memory) return;
      add_file(out, root, "/sys/fs/cgroup/memory" + std::string(path) + "/memory.limit_in_bytes", kLabelV1);
      if (!path.empty()) add_file(out, root, "/sys/fs/cgroup/memory/memory.limit_in_bytes", kLabelV1);
      return;
    }
    // Walks from the process's cgroup up to the root, since a limit on an ancestor binds as well.
    // "/a/b" adds the files of /a/b, then /a, then the root, whose turn comes with the empty path
    // and ends the loop after its file is added.
    while (true) {
      add_file(out, root, "/sys/fs/cgroup" + std::string(path) + "/memory.max", kLabelV2);
      if (path.empty()) break;
      size_t slash = path.rfind('/');
      path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
  });
  return out;
}

std::vector<CgroupMemFile> cgroup_memory_limit(std::string_view root) {
  base::Result<std::string> self = base::read_file_under(root, "/proc/self/cgroup");
  if (!self.ok()) {
    std::vector<CgroupMemFile> out;
    out.push_back(CgroupMemFile{std::move(self), "/proc/self/cgroup", std::string(kLabelCgroup)});
    return out;
  }
  return cgroup_files_from(self.value(), root);
}

// An unreadable file or odd text keeps the default kind kExplain, so it can never count as a
// limit; it only shows up in the report.
CgroupMemValue cgroup_mem_value(const CgroupMemFile& file) {
  CgroupMemValue v;
  if (!file.outcome.ok()) {
    v.explanation = "unreadable (" + file.outcome.error() + ")";
    return v;
  }
  std::string_view t = base::trim_ascii_space(file.outcome.value());
  if (t == "max") {
    v.kind = CgroupMemValue::Kind::kMax;
    return v;
  }
  if (std::optional<uint64_t> n = base::parse_count(t)) {
    // The version is recognised by "v1" in the label text, so a change to kLabelV1 must keep those
    // characters or the huge v1 figure for no limit would be taken as a real one.
    bool v1 = file.label.find("v1") != std::string::npos;
    v.kind = v1 && *n > kV1NoLimitAbove ? CgroupMemValue::Kind::kMax : CgroupMemValue::Kind::kLimit;
    // Set for an unlimited v1 file as well, so readers must check `kind` before they use `limit`.
    v.limit = *n;
    return v;
  }
  v.explanation = "not a byte count: " + std::string(t);
  return v;
}

// With MemTotal at 16 GiB and limits of 8 and 4 GiB the figure is 4 GiB. A limit equal to or above
// MemTotal does not bind, and MemTotal is reported. The joined description of all files appears
// only in the MemTotal and default texts; a deciding limit names just its own file.
NodeMemoryJudgement node_memory_judge(std::optional<uint64_t> memtotal, const std::vector<CgroupMemFile>& files) {
  std::string joined;
  for (const CgroupMemFile& f : files) {
    if (!joined.empty()) joined += ", ";
    joined += describe(f);
  }
  if (files.empty()) joined = "no cgroup memory file on this process's path";

  uint64_t limit = 0;
  const CgroupMemFile* lim = smallest_limit(files, &limit);
  if (memtotal && lim && limit < *memtotal) {
    return {limit, lim->label + " " + amount_text(limit) + " at " + lim->path + " (below MemTotal " +
                       amount_text(*memtotal) + ")"};
  }
  if (memtotal) return {*memtotal, "MemTotal " + amount_text(*memtotal) + " (cgroup: " + joined + ")"};
  if (lim) return {limit, lim->label + " " + amount_text(limit) + " at " + lim->path + " (MemTotal unreadable)"};
  return {kDefaultNodeMemory, "the 8 GiB default (MemTotal unreadable; cgroup: " + joined + ")"};
}

uint64_t node_memory() {
  static const uint64_t figure = [] {
    MemInfo mi = meminfo_read();
    return node_memory_judge(mi.memtotal, cgroup_memory_limit()).bytes;
  }();
  return figure;
}

// The floor takes over below 256 MiB of node memory: 8 GiB gives 512 MiB, while 128 MiB would give
// 8 MiB and is raised to 16 MiB.
uint64_t walk_pool_default(uint64_t node_memory_bytes) { return std::max(node_memory_bytes / 16, 16 * kMiB); }

uint64_t walk_pool_bytes() {
  static const uint64_t figure = [] {
    // The default forces the node memory figure even when the setting wins.
    const uint64_t dflt = walk_pool_default(node_memory());
    return runtime::walk_pool_bytes_setting().value_or(dflt);
  }();
  return figure;
}

// The division rounds down, so the boot budget can be up to 255 bytes below the budget asked for.
// 512 MiB gives stripes of 2 MiB and a quarter of 512 KiB; exactly 1 MiB gives stripes of 4096,
// whose quarter of 1024 is raised to 4096. Below 1 MiB the stripe and boot budgets are 0.
BeltBudgetFields belt_budget_fields(uint64_t budget) {
  BeltBudgetFields f;
  f.armed = budget >= kBeltArmBytes;
  f.stripe_budget = f.armed ? budget / kBeltStripes : 0;
  f.boot_budget = f.stripe_budget * kBeltStripes;
  f.stripe_quarter = std::max<uint64_t>(f.stripe_budget / 4, 4096);
  return f;
}

BeltBudgetPlan belt_budget_overridden(uint64_t budget) {
  BeltBudgetPlan plan;
  plan.budget = budget;
  plan.report.push_back("[fifo_res] belt budget " + amount_text(budget) +
                        " from KORVEL_FIFO_RES_BYTES (operator override); bound by: operator");
  return plan;
}

BeltBudgetPlan belt_budget_computed(const MemInfo& mem, const std::vector<CgroupMemFile>& files,
                                    uint64_t walk_pool, std::string_view ignored_notice, bool elastic) {
  // Judges the facts passed in and does not use node_memory(), so a plan over a fake tree depends
  // on that tree's files alone.
  NodeMemoryJudgement node = node_memory_judge(mem.memtotal, files);
  const uint64_t n = node.bytes;
  const uint64_t quarter = n / 4;
  // Capping the reserve at n keeps n - reserved from wrapping when the walk pool exceeds the node
  // memory; the admitted figure is then 0 and the floor decides.
  const uint64_t reserved = std::min(n, saturating_add(walk_pool, n / 8));
  // Dividing by 1.05 leaves room for 5% on top, and the 128-bit product cannot overflow. With 8
  // GiB of node memory and a 512 MiB walk pool, 1.5 GiB is reserved and 6.5 GiB * 100 / 105 is
  // about 6.19 GiB.
  const uint64_t admitted =
      static_cast<uint64_t>(static_cast<unsigned __int128>(n - reserved) * 100 / 105);

  uint64_t candidate = admitted;
  std::string bound = "admitted";
  if (quarter < admitted) {
    candidate = quarter;
    // Relies on the wording of node_memory_judge: its source text begins with the file's label,
    // and so with "cgroup", exactly when a cgroup limit decided.
    bound = node.source.starts_with("cgroup") ? "cgroup" : "memtotal";
  }
  // The comparison is strict, so on a tie the earlier bound keeps its name. In the 8 GiB example
  // the quarter gives 2 GiB; 3 GiB available lowers that to 1.5 GiB, bound by "memavailable".
  if (mem.memavailable && *mem.memavailable / 2 < candidate) {
    candidate = *mem.memavailable / 2;
    bound = "memavailable";
  }
  const uint64_t budget = std::max(candidate, kBeltFloorBytes);
  // The report keeps the figure from before the floor. With 600 MiB available the candidate is
  // 314572800 B, the budget becomes 512 MiB, and the text names both the floor and "memavailable".
  if (candidate < kBeltFloorBytes) {
    bound = "floor (unfloored " + std::to_string(candidate) + " B, bound by " + bound + ")";
  }

  // A numeric limit wins over "max", and "none" stands for everything else, including files that
  // could not be read.
  std::string cgroup_text = "none";
  uint64_t limit = 0;
  if (smallest_limit(files, &limit)) {
    cgroup_text = std::to_string(limit);
  } else {
    for (const CgroupMemFile& f : files) {
      if (cgroup_mem_value(f).kind == CgroupMemValue::Kind::kMax) cgroup_text = "max";
    }
  }

  BeltBudgetPlan plan;
  plan.budget = budget;
  plan.report.push_back(
      "[fifo_res] belt budget " + amount_text(budget) + " from " + node.source +
      "; budget = min(25% of the node memory, admitted = node memory - walk pool " + amount_text(walk_pool) +
      " - headroom 1/8 - 5% bookkeeping, 1/2 of MemAvailable), floor 512 MiB, NO upper literal; bound by: " +
      bound + " (inputs: memtotal " + bytes_or_unreadable(mem.memtotal) + ", memavailable " +
      bytes_or_unreadable(mem.memavailable) + ", cgroup " + cgroup_text + ")" + std::string(ignored_notice));

  const BeltBudgetFields fields = belt_budget_fields(budget);
  // The admitted figure can lie below the boot budget once the floor has raised the budget, so the
  // larger of the two is taken and the ceiling never falls under the starting size.
  if (elastic && fields.armed) plan.elastic_ceiling = std::max(fields.boot_budget, admitted);

  if (plan.elastic_ceiling != 0) {
    plan.report.push_back("[fifo_res] elastic: ON: the belt grows from " + amount_text(fields.boot_budget) +
                          " toward " + amount_text(plan.elastic_ceiling) +
                          " while it is full and evicting, with RSS under 60% of the ceiling and a quarter of "
                          "MemTotal available, and gives memory back past 70% of the ceiling or under an eighth "
                          "of MemTotal available (floor 512 MiB); rings stay sized from the boot budget");
  } else {
    plan.report.push_back(
        "[fifo_res] elastic: OFF (KORVEL_BELT_ELASTIC=0, or the belt is off): the belt stays at its boot budget");
  }
  return plan;
}

BeltBudgetPlan belt_budget_plan(const FifoResSetting& fifo_res, std::string_view root, uint64_t (*walk_pool)(),
                                bool (*elastic)()) {
  if (fifo_res.state == FifoResSetting::State::kValid) return belt_budget_overridden(fifo_res.value);
  MemInfo mem = meminfo_read(root);
  std::vector<CgroupMemFile> files = cgroup_memory_limit(root);
  // The walk pool and the elastic switch come in as functions, so that a valid override returns
  // above without forcing their one-time values.
  const uint64_t w = walk_pool();
  return belt_budget_computed(mem, files, w, fifo_res.ignored_notice(), elastic());
}

const BeltBudgetPlan& fifo_res_budget() {
  static const BeltBudgetPlan plan = [] {
    // Printing happens inside the initializer, so the report lines appear once per process however
    // many threads ask first.
    BeltBudgetPlan p = belt_budget_plan(runtime::fifo_res_bytes(), "", &walk_pool_bytes, &runtime::belt_elastic);
    for (const std::string& line : p.report) std::fprintf(stderr, "%s\n", line.c_str());
    return p;
  }();
  return plan;
}

}  // namespace orvane_engine::runtime
