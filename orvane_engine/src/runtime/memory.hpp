// Memory facts of the process and the byte budget of the belt.
//
// The engine sizes itself from what the machine and the cgroups allow:
// MemTotal and MemAvailable from /proc/meminfo and the memory limits of the
// process's cgroups (v1 memory.limit_in_bytes, v2 memory.max up the path).
// From them come three process-wide figures, each computed once by its first
// user and fixed afterwards: the node memory, the walk pool, and the belt's
// budget plan (with its "[fifo_res]" report on standard error).
//
// Every reader takes a file-tree root ("" is the real tree) so a test can
// point it at a fake /proc and /sys built in a temp dir. Unreadable or
// malformed files never fail anything: they make a fact unknown or add an
// explanation to the texts. The parsing and judging functions are pure and
// safe from any thread; the one-time figures let concurrent first callers
// wait and are then read without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/os_error.hpp"
#include "base/src/result.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::runtime {

inline constexpr uint64_t kMiB = 1ull << 20;
inline constexpr uint64_t kGiB = 1ull << 30;
// The belt holds nothing below this budget.
inline constexpr uint64_t kBeltArmBytes = kMiB;
// A computed belt budget never goes below this; the heap governor never
// shrinks the belt below it either.
inline constexpr uint64_t kBeltFloorBytes = 512 * kMiB;
// Node memory when neither MemTotal nor a cgroup limit is known.
inline constexpr uint64_t kDefaultNodeMemory = 8 * kGiB;
inline constexpr uint64_t kBeltStripes = 256;

// ---- Reports -----------------------------------------------------------

// The worker pool still names the OS error text through this namespace.
using base::os_error_text;

// "{bytes} B ({bytes / 2^30 with two decimals} GiB)".
std::string amount_text(uint64_t bytes);

// ---- /proc/meminfo -------------------------------------------------------

struct MemInfo {
  std::optional<uint64_t> memtotal;      // bytes
  std::optional<uint64_t> memavailable;  // bytes
};

// MemTotal and MemAvailable from the text of /proc/meminfo: the value after
// the colon, trimmed, must end with "kB" and be a count; it is kept as
// count * 1024, saturating. A later valid line of a key replaces an earlier
// one; a line that fails a check changes nothing.
MemInfo meminfo_parse(std::string_view text);

// /proc/meminfo under `root`, read afresh at every call; both fields absent
// when the file cannot be read.
MemInfo meminfo_read(std::string_view root = "");

// ---- Cgroup memory limits ------------------------------------------------

inline constexpr std::string_view kLabelV2 = "cgroup v2 memory.max";
inline constexpr std::string_view kLabelV1 = "cgroup v1 memory.limit_in_bytes";
inline constexpr std::string_view kLabelCgroup = "cgroup";

// One candidate memory-limit file of this process.
struct CgroupMemFile {
  base::Result<std::string> outcome;  // the file's text, or the error reading it gave
  std::string path;   // as the system names it (without the test root)
  std::string label;  // kLabelV2, kLabelV1, or kLabelCgroup
};

// The candidate files named by the text of /proc/self/cgroup, in line order:
// for a v1 line with the memory controller its own memory.limit_in_bytes and,
// below the root, the hierarchy root's; for the v2 line memory.max of the
// process's cgroup and of each ancestor up to the root. Each file is read
// under `root` as it is added.
std::vector<CgroupMemFile> cgroup_files_from(std::string_view proc_self_cgroup, std::string_view root);

// /proc/self/cgroup under `root` and the files it names, all read afresh. An
// unreadable /proc/self/cgroup gives one file labelled "cgroup" holding the
// error.
std::vector<CgroupMemFile> cgroup_memory_limit(std::string_view root = "");

// What one file says.
struct CgroupMemValue {
  enum class Kind { kLimit, kMax, kExplain };
  Kind kind = Kind::kExplain;
  uint64_t limit = 0;       // kLimit
  std::string explanation;  // kExplain
};

// A read error explains itself as "unreadable (...)"; the trimmed text "max"
// is no limit; a count is a limit, except that a v1 file's count above
// 2^62 - 1 is no limit (v1 writes a huge number for none); anything else
// explains itself as "not a byte count: ...".
CgroupMemValue cgroup_mem_value(const CgroupMemFile& file);

// ---- Node memory ---------------------------------------------------------

struct NodeMemoryJudgement {
  uint64_t bytes = 0;
  std::string source;  // where the figure came from, for the report
};

// The node memory: the smallest cgroup limit when it is below MemTotal (or
// MemTotal is unknown), else MemTotal, else 8 GiB; with a source text that
// names the file or fact it came from and describes every file.
NodeMemoryJudgement node_memory_judge(std::optional<uint64_t> memtotal, const std::vector<CgroupMemFile>& files);

// The one-time node memory figure of the real tree (nothing is printed).
uint64_t node_memory();

// max(node memory / 16, 16 MiB): the walk pool when KORVEL_WALK_POOL_BYTES
// does not give it.
uint64_t walk_pool_default(uint64_t node_memory_bytes);

// The one-time walk pool figure: KORVEL_WALK_POOL_BYTES, else the default
// from node_memory().
uint64_t walk_pool_bytes();

// ---- The belt's budget ---------------------------------------------------

// The budget fields a belt is built with from a byte budget.
struct BeltBudgetFields {
  uint64_t stripe_budget = 0;  // budget / 256 when armed, else 0
  uint64_t boot_budget = 0;    // stripe_budget * 256
  uint64_t stripe_quarter = 0; // max(stripe_budget / 4, 4096)
  bool armed = false;          // budget >= 1 MiB
};
BeltBudgetFields belt_budget_fields(uint64_t budget);

// The belt's budget, its elastic ceiling (0: the heap governor never grows
// the belt) and the report lines (without newlines) to print when it is made.
struct BeltBudgetPlan {
  uint64_t budget = 0;
  uint64_t elastic_ceiling = 0;
  std::vector<std::string> report;
};

// KORVEL_FIFO_RES_BYTES as the settings read it.
using FifoResSetting = runtime::FifoResBytes;

// The plan of an operator override: that budget exactly, no elastic growth.
BeltBudgetPlan belt_budget_overridden(uint64_t budget);

// The plan computed from the memory facts and the walk pool:
// min(a quarter of the node memory, what is left after the walk pool, a
// headroom of 1/8 and 5 % bookkeeping, half of MemAvailable), floored at
// 512 MiB; elastic up to the admitted figure when `elastic` and the belt is
// armed. `ignored_notice` ends the report line (an override that was not a
// byte count).
BeltBudgetPlan belt_budget_computed(const MemInfo& mem, const std::vector<CgroupMemFile>& files,
                                    uint64_t walk_pool, std::string_view ignored_notice, bool elastic);

// The whole plan over a tree: a valid override decides alone (no file is
// read, and neither `walk_pool` nor `elastic` is called); otherwise the facts
// under `root` are read and the plan is computed.
BeltBudgetPlan belt_budget_plan(const FifoResSetting& fifo_res, std::string_view root, uint64_t (*walk_pool)(),
                                bool (*elastic)());

// The one-time plan of the process (the belt's first user forces it): reads
// the settings and the real tree and prints the report lines on standard
// error. The belt is built with belt_budget_fields(plan.budget) and the plan's
// elastic ceiling.
const BeltBudgetPlan& fifo_res_budget();

}  // namespace orvane_engine::runtime
