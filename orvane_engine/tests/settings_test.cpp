/*
 * Checks how runtime settings turn environment texts into values, by rendering each result as a
 * string and comparing it with a table. A setting read once per process is tested through its
 * rule, a function of the text alone, because its accessor would fix the first answer for the
 * whole test run. Its accessor is therefore called in child processes, through probes registered
 * during static initialization. A setting read at each call is tested in this process, inside a
 * helper that clears the KORVEL_ variables and restores them afterwards. Two closing tests check
 * when the variables are read.
 */
#include "orvane_engine/src/runtime/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvane_engine/tests/child_process.hpp"

namespace runtime = orvane_engine::runtime;
using orvane_engine::testing::EnvChange;
using orvane_engine::testing::run_probe;

namespace {

using Text = std::optional<std::string_view>;

// The parameter is uint64_t, so a narrower unsigned result is widened on the way in and one
// renderer serves counts of different widths.
std::string num(uint64_t v) { return std::to_string(v); }
// An absent value gives a word and a present one gives digits, so a missing setting cannot be
// mistaken for a setting of 0.
std::string opt(const std::optional<uint64_t>& v) { return v ? num(*v) : "none"; }
std::string onoff(bool v) { return v ? "on" : "off"; }

// Shows the state as well as the value, because 0 is a valid count here: "0" must give "valid 0",
// which a bare number could not tell apart from an unset variable.
std::string fifo(const runtime::FifoResBytes& f) {
  switch (f.state) {
    case runtime::FifoResBytes::State::kUnset: return "unset";
    case runtime::FifoResBytes::State::kValid: return "valid " + num(f.value);
    // No separator is added, because the notice begins with its own "; ". The rows expect
    // "malformed; KORVEL_FIFO_RES_BYTES=..." and would all break if a space or semicolon were put
    // here.
    case runtime::FifoResBytes::State::kMalformed: return "malformed" + f.ignored_notice();
  }
  // Reached only if the state is none of the cases above. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point at a state added later; until it is
  // handled, "?" matches no row and the test fails.
  return "?";
}

// Gives three kinds of answer: no variable set, a usable width, or a refusal. The winning
// variable's name is part of a good answer because the threads width can come from several names:
// with KORVEL_FAN_CORES at 8 the string is "KORVEL_FAN_CORES 8", which proves the source and not
// just the number.
std::string width(const std::optional<runtime::WidthSetting>& w) {
  if (!w) return "unset";
  return w->value ? w->name + " " + num(*w->value) : w->refusal();
}

// Unset and empty texts both arrive as kOff, so the rows expect "off" for either. A refusal is
// shown in full, which makes its exact wording, quotes and trailing tag part of what the table
// checks.
std::string partition(const runtime::CpuPartitionSwitch& p) {
  switch (p.state) {
    case runtime::CpuPartitionSwitch::State::kOff: return "off";
    case runtime::CpuPartitionSwitch::State::kOn: return "on";
    case runtime::CpuPartitionSwitch::State::kRefused: return p.refusal();
  }
  return "?";
}

// Unlike the renderer for FifoResBytes, this one puts no word before a malformed result: the
// refusal stands alone and already begins with "RING POOL: ".
std::string pool_entries(const runtime::UringPoolEntries& p) {
  switch (p.state) {
    case runtime::UringPoolEntries::State::kUnset: return "unset";
    case runtime::UringPoolEntries::State::kValid: return "valid " + num(p.value);
    case runtime::UringPoolEntries::State::kMalformed: return p.refusal();
  }
  return "?";
}

// The shifted operand is 64 bits wide so that products in the rows stay exact. 8 * kGiB is
// 8589934592, which would not fit in 32 bits.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A read-once setting: its variable, what its rule makes of a text (checked
// in this process) and its accessor (which only a fresh process reads anew).
struct Once {
  // Also the name that a row in kRows has to use for this setting; the table test compares the two
  // as strings.
  const char* var;
  // Takes nullopt for an unset variable and an empty view for one set to nothing; several settings
  // answer differently to the two. It can be called repeatedly with different texts, since it does
  // not go through the stored value.
  std::function<std::string(Text)> rule;
  // The first call settles the answer for the process that makes it. Calling this directly from a
  // test would let one test's environment decide what later ones see, so the tests reach it
  // through run_probe.
  std::function<std::string()> accessor;
};

// Builds both halves of a Once with the same `show`, so a rule's string and an accessor's string
// can be compared directly. For kJanShare, the text " 25 " goes through the rule to 25 and through
// num to "25", the same string a child process prints when its accessor returns 25.
template <class From, class Get, class Show>
Once once(const char* var, From from, Get get, Show show) {
  // Everything is captured by value, because the two functions are stored in a map that outlives
  // this call and its parameters. Capturing by reference would leave them dangling.
  return {var, [=](Text t) { return show(from(t)); }, [=] { return show(get()); }};
}

// The keys are the probe names used by the rows and by the registered probes. Two keys may share a
// variable: kL2Width8 and kL2Width0 both read KORVEL_L2_WIDTH but pass a different argument, so
// "fan" gives "8" for one and "1" for the other. This map has to stay above kRegistered, whose
// initializer walks it.
const std::map<std::string, Once> kOnce = {
    {"kFifo", once("KORVEL_FIFO_RES_BYTES", runtime::fifo_res_bytes_from, runtime::fifo_res_bytes, fifo)},
    {"kWalkPool", once("KORVEL_WALK_POOL_BYTES", runtime::walk_pool_bytes_setting_from, runtime::walk_pool_bytes_setting, opt)},
    {"kHeapGov", once("KORVEL_HEAP_GOVERNOR", runtime::heap_governor_enabled_from, runtime::heap_governor_enabled, onoff)},
    {"kElastic", once("KORVEL_BELT_ELASTIC", runtime::belt_elastic_from, runtime::belt_elastic, onoff)},
    {"kThreads", once(
                     "KORVEL_WIDTH_THREADS", [](Text t) { return runtime::width_setting_from("KORVEL_WIDTH_THREADS", t); },
                     runtime::threads_width_setting, width)},
    {"kCores", once(
                   "KORVEL_WIDTH_CORES", [](Text t) { return runtime::width_setting_from("KORVEL_WIDTH_CORES", t); },
                   runtime::cores_width_setting, width)},
    {"kPartition",
     once("KORVEL_CPU_PARTITION", runtime::cpu_partition_switch_setting_from, runtime::cpu_partition_switch_setting, partition)},
    // Kept as it is: the rule is the text itself.
    {"kServiceCpus", once(
                         "KORVEL_SERVICE_CPUS", [](Text t) { return t ? std::string(*t) : "unset"; },
                         [] { return runtime::service_cpus_text().value_or("unset"); }, [](std::string v) { return v; })},
    {"kPoolEntries", once("KORVEL_URING_POOL_ENTRIES", runtime::uring_pool_entries_from, runtime::uring_pool_entries, pool_entries)},
    {"kNoNuma", once("KORVEL_NO_NUMA_BIND", runtime::no_numa_bind_from, runtime::no_numa_bind, onoff)},
    {"kNoHuge", once("KORVEL_NO_HUGEPAGE", runtime::no_hugepage_from, runtime::no_hugepage, onoff)},
    {"kRingWait", once("KORVEL_RING_WAIT_MS", runtime::ring_wait_ms_from, runtime::ring_wait_ms, num)},
    {"kSpatial", once("KORVEL_SPATIAL_PREFETCH_MIN_WIN", runtime::spatial_prefetch_min_win_from, runtime::spatial_prefetch_min_win,
                      num)},
    {"kJanShare", once("KORVEL_JANITOR_SHARE_PCT", runtime::janitor_share_pct_from, runtime::janitor_share_pct, num)},
    {"kAiaLease", once("KORVEL_AIA_LEASE_S", runtime::aia_lease_s_from, runtime::aia_lease_s, num)},
    {"kWarmFan", once("KORVEL_WARM_FAN", runtime::warm_fan_from, runtime::warm_fan, onoff)},
    {"kNoAvx", once("KORVEL_NO_AVX", runtime::no_avx_from, runtime::no_avx, onoff)},
    {"kSnhGate", once("KORVEL_SNH_GATE", runtime::snh_gate_initial_from, runtime::snh_gate_initial, num)},
    {"kL2Width8", once(
                      "KORVEL_L2_WIDTH", [](Text t) { return runtime::l2_width_from(t, 8); }, [] { return runtime::l2_width(8); },
                      opt)},
    {"kL2Width0", once(
                      "KORVEL_L2_WIDTH", [](Text t) { return runtime::l2_width_from(t, 0); }, [] { return runtime::l2_width(0); },
                      opt)},
};

// Settings read at each call: this process sees a change at once.
const std::map<std::string, std::function<std::string()>> kEachCall = {
    {"kQd7", [] { return num(runtime::uring_qd(7)); }},
    {"kQd0", [] { return num(runtime::uring_qd(0)); }},
    {"kQd500", [] { return num(runtime::uring_qd(500)); }},
    {"kSqpoll", [] { return onoff(runtime::uring_sqpoll()); }},
    {"kSqpollIdle", [] { return num(runtime::uring_sqpoll_idle_ms()); }},
    {"kJanRecur", [] { return onoff(runtime::janitor_recur()); }},
    {"kJanStats", [] { return onoff(runtime::janitor_stats()); }},
    {"kCasOdirect", [] { return onoff(runtime::cas_odirect()); }},
    {"kTierStats", [] { return onoff(runtime::tier_stats()); }},
    {"kReopenChunk", [] { return num(runtime::reopen_idx_chunk()); }},
    {"kSkipRebuild", [] { return onoff(runtime::skip_rebuild()); }},
    {"kLockfree", [] { return onoff(runtime::one_lockfree()); }},
    {"kRunway", [] { return onoff(runtime::log_runway()); }},
    {"kRunwayMargin", [] { return opt(runtime::log_runway_margin_ms()); }},
    {"kRunwayAhead", [] { return num(runtime::log_runway_ahead_mib()); }},
    {"kRunwayWait", [] { return onoff(runtime::log_runway_wait_open()); }},
    {"kArmStats", [] { return onoff(runtime::fetch_arm_stats()); }},
    {"kResidentMax", [] { return num(runtime::scan_resident_max_bytes()); }},
    {"kProfile", [] { return onoff(runtime::profile()); }},
    {"kColhist", [] { return onoff(runtime::colhist_magic()); }},
    {"kFatForce", [] { return onoff(runtime::fat_force()); }},
    {"kColocBudget", [] { return num(runtime::coloc_ram_budget()); }},
    {"kEdge8b", [] { return onoff(runtime::edge8b()); }},
    {"kSpillFail", [] { return opt(runtime::walk_spill_fail_after_pages()); }},
    {"kChunkRanks1G", [] { return num(runtime::walk_chunk_ranks(kGiB)); }},
    {"kChunkRanks200K", [] { return num(runtime::walk_chunk_ranks(200 * 1024)); }},
    {"kCutCap1G", [] { return num(runtime::walk_cut_cap_bytes(kGiB)); }},
    {"kCutCap128M", [] { return num(runtime::walk_cut_cap_bytes(128 * kMiB)); }},
    {"kVisitedCap1G", [] { return num(runtime::walk_visited_cap_bytes(kGiB)); }},
    {"kFrontier", [] { return num(runtime::walk_frontier_budget_pages()); }},
    {"kIngestBlock", [] { return num(runtime::ingest_block()); }},
    {"kEnvU64", [] { return num(runtime::env_u64("KORVEL_TEST_COUNT", 99)); }},
};

// "probe=second": reads the setting, sets its variable to `second`, reads it
// again.
const bool kTwiceRegistered = orvane_engine::testing::register_probe("settings.twice", [](const std::string& arg) {
  // Splits at the first '=': "kHeapGov=1" gives the name kHeapGov and the second text "1". The
  // second text may itself contain '=', but a probe name may not.
  const auto eq = arg.find('=');
  const Once& o = kOnce.at(arg.substr(0, eq));
  // This read has to come before the setenv below, since it is the one that fixes the value.
  // Swapping the two would make both readings follow the second text and prove nothing.
  const std::string first = o.accessor();
  setenv(o.var, arg.substr(eq + 1).c_str(), 1);
  // A setting that keeps its first value prints the same reading on both sides of the bar; one
  // that looks again prints the second text's reading on the right.
  return first + "|" + o.accessor();
});

// Runs while the namespace's variables are being initialized. Within one translation unit that
// follows the order of definition, so kOnce is already filled here. The bool exists to give the
// loop an initializer to run in.
const bool kRegistered = [] {
  for (const auto& [name, o] : kOnce) {
    // The probe keeps its own copy of the accessor and ignores its argument. Key kFifo becomes
    // probe "settings.kFifo"; settings read at each call are not registered, so a row in
    // kFreshRows can name keys of kOnce only.
    orvane_engine::testing::register_probe("settings." + name, [fn = o.accessor](const std::string&) { return fn(); });
  }
  return true;
}();

// Runs `fn` with every KORVEL_ variable unset except those `env` sets, as a
// fresh process started by run_probe would see them, and puts this process's
// environment back after.
std::string with_env(const std::vector<EnvChange>& env, const std::function<std::string()>& fn) {
  // The names and values are copied into strings before anything is unset. Unsetting while walking
  // `environ` would shift its entries under the loop and could skip some, and views into it might
  // not outlive the change.
  std::vector<std::pair<std::string, std::string>> saved;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The first '=' ends the name, so an entry such as KORVEL_X=a=b is saved as KORVEL_X with the
    // value "a=b". An entry without '=' has no value to restore and is passed over.
    const size_t eq = entry.find('=');
    if (entry.starts_with("KORVEL_") && eq != std::string_view::npos) {
      saved.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  for (const auto& [var, value] : saved) unsetenv(var.c_str());
  for (const auto& [var, value] : env) {
    // A null value needs no action, because the loop above has already unset the KORVEL_
    // variables. An empty text is not null and does get set, which is how a row tests a variable
    // that is present but empty.
    if (value != nullptr) setenv(var, value, 1);
  }
  // The result is an owned string taken while the row's variables are still in place, so it stays
  // valid after the environment is put back.
  std::string out = fn();
  // The row's variables have to go before the saved ones return. If KORVEL_URING_QD was 16 outside
  // and a row sets it to 0, it is unset here and then becomes 16 again; in the opposite order the
  // restored 16 would be lost. This also removes a value that `fn` itself gave to one of these
  // variables.
  for (const auto& [var, value] : env) unsetenv(var);
  for (const auto& [var, value] : saved) setenv(var.c_str(), value.c_str(), 1);
  return out;
}

struct Row {
  // Names and values are plain pointers that the row does not own. Most are literals; the others
  // point into kMax and kTooBig, which have to be built before the tables and must not change
  // afterwards.
  std::vector<EnvChange> env;
  // A key of kEachCall or kOnce. The table test looks in kEachCall first, so a key must not appear
  // in both maps.
  std::string probe;
  // Compared as a whole string, refusal wording included.
  std::string expected;
};

// Lets a row name its variable and still leave it unset, which reads more clearly than an empty
// list and keeps the name under the table test's check.
const char* const kUnset = nullptr;
// The largest uint64_t, 2^64 - 1. It has to be accepted as it stands.
const std::string kMax = "18446744073709551615";
// 2^64, one past the largest value. A parser that wrapped would read it as 0; the rows expect it
// to be treated like text that is not a number, so kEnvU64 falls back to 99.
const std::string kTooBig = "18446744073709551616";

// A row of a read-once setting applies its rule to the text of the row's one
// variable; a row of a setting read at each call sets the variables in this
// process and calls the accessor.
const std::vector<Row> kRows = {
    // Counts: trimmed (FIFO_RES_BYTES) against untrimmed (WALK_POOL_BYTES).
    {{{"KORVEL_FIFO_RES_BYTES", " 4294967296 "}}, "kFifo", "valid 4294967296"},
    {{{"KORVEL_WALK_POOL_BYTES", " 4294967296 "}}, "kWalkPool", "none"},
    {{{"KORVEL_WALK_POOL_BYTES", "4294967296"}}, "kWalkPool", "4294967296"},
    {{{"KORVEL_WALK_POOL_BYTES", "+7"}}, "kWalkPool", "7"},
    {{{"KORVEL_FIFO_RES_BYTES", "+5"}}, "kFifo", "valid 5"},
    {{{"KORVEL_FIFO_RES_BYTES", "0"}}, "kFifo", "valid 0"},
    {{{"KORVEL_FIFO_RES_BYTES", "\xe3\x80\x80\t7\xc2\xa0\n"}}, "kFifo", "valid 7"},  // U+3000, U+00A0
    {{{"KORVEL_FIFO_RES_BYTES", kMax.c_str()}}, "kFifo", "valid " + kMax},
    {{{"KORVEL_FIFO_RES_BYTES", kTooBig.c_str()}},
     "kFifo",
     "malformed; KORVEL_FIFO_RES_BYTES=" + kTooBig + " is not a byte count and was ignored"},
    {{{"KORVEL_FIFO_RES_BYTES", ""}}, "kFifo", "malformed; KORVEL_FIFO_RES_BYTES= is not a byte count and was ignored"},
    {{{"KORVEL_FIFO_RES_BYTES", " 12G"}}, "kFifo", "malformed; KORVEL_FIFO_RES_BYTES= 12G is not a byte count and was ignored"},
    {{{"KORVEL_FIFO_RES_BYTES", "+"}}, "kFifo", "malformed; KORVEL_FIFO_RES_BYTES=+ is not a byte count and was ignored"},
    {{{"KORVEL_FIFO_RES_BYTES", "-1"}}, "kFifo", "malformed; KORVEL_FIFO_RES_BYTES=-1 is not a byte count and was ignored"},
    {{{"KORVEL_FIFO_RES_BYTES", "++1"}}, "kFifo", "malformed; KORVEL_FIFO_RES_BYTES=++1 is not a byte count and was ignored"},
    {{{"KORVEL_FIFO_RES_BYTES", kUnset}}, "kFifo", "unset"},
    {{{"KORVEL_TEST_COUNT", "+0042"}}, "kEnvU64", "42"},
    {{{"KORVEL_TEST_COUNT", "42 "}}, "kEnvU64", "99"},
    {{{"KORVEL_TEST_COUNT", "4_2"}}, "kEnvU64", "99"},
    {{{"KORVEL_TEST_COUNT", kMax.c_str()}}, "kEnvU64", kMax},
    {{{"KORVEL_TEST_COUNT", kTooBig.c_str()}}, "kEnvU64", "99"},
    {{{"KORVEL_TEST_COUNT", "99999999999999999999999"}}, "kEnvU64", "99"},

    // Switches that are on by default: only "0" or "false" exactly.
    {{{"KORVEL_HEAP_GOVERNOR", "False"}}, "kHeapGov", "on"},
    {{{"KORVEL_HEAP_GOVERNOR", " 0"}}, "kHeapGov", "on"},
    {{{"KORVEL_HEAP_GOVERNOR", "0"}}, "kHeapGov", "off"},
    {{{"KORVEL_HEAP_GOVERNOR", "false"}}, "kHeapGov", "off"},
    {{{"KORVEL_HEAP_GOVERNOR", kUnset}}, "kHeapGov", "on"},
    {{{"KORVEL_BELT_ELASTIC", " false "}}, "kElastic", "off"},  // trimmed
    {{{"KORVEL_BELT_ELASTIC", "0"}}, "kElastic", "off"},
    {{{"KORVEL_BELT_ELASTIC", "no"}}, "kElastic", "on"},
    {{{"KORVEL_BELT_ELASTIC", "FALSE"}}, "kElastic", "on"},
    {{{"KORVEL_ONE_LOCKFREE", "FALSE"}}, "kLockfree", "on"},
    {{{"KORVEL_ONE_LOCKFREE", "false"}}, "kLockfree", "off"},
    {{{"KORVEL_ONE_LOCKFREE", "0"}}, "kLockfree", "off"},
    {{{"KORVEL_ONE_LOCKFREE", kUnset}}, "kLockfree", "on"},
    {{{"KORVEL_WARM_FAN", "FALSE"}}, "kWarmFan", "on"},
    {{{"KORVEL_WARM_FAN", "0"}}, "kWarmFan", "off"},
    {{{"KORVEL_JANITOR_RECUR", "00"}}, "kJanRecur", "on"},
    {{{"KORVEL_JANITOR_RECUR", "false"}}, "kJanRecur", "on"},
    {{{"KORVEL_JANITOR_RECUR", "0"}}, "kJanRecur", "off"},
    {{{"KORVEL_COLHIST_MAGIC", kUnset}}, "kColhist", "on"},
    {{{"KORVEL_COLHIST_MAGIC", "1"}}, "kColhist", "on"},
    {{{"KORVEL_COLHIST_MAGIC", "0"}}, "kColhist", "off"},
    {{{"KORVEL_COLHIST_MAGIC", ""}}, "kColhist", "off"},
    {{{"KORVEL_EDGE8B", "0"}}, "kEdge8b", "off"},
    {{{"KORVEL_EDGE8B", ""}}, "kEdge8b", "off"},
    {{{"KORVEL_EDGE8B", "false"}}, "kEdge8b", "on"},
    {{{"KORVEL_EDGE8B", "\xff"}}, "kEdge8b", "on"},

    // Switches that are off by default: "1" or "true" exactly.
    {{{"KORVEL_URING_SQPOLL", "1"}}, "kSqpoll", "on"},
    {{{"KORVEL_URING_SQPOLL", "true"}}, "kSqpoll", "on"},
    {{{"KORVEL_URING_SQPOLL", "TRUE"}}, "kSqpoll", "off"},
    {{{"KORVEL_URING_SQPOLL", "1 "}}, "kSqpoll", "off"},
    {{{"KORVEL_NO_NUMA_BIND", "true"}}, "kNoNuma", "on"},
    {{{"KORVEL_NO_NUMA_BIND", "yes"}}, "kNoNuma", "off"},
    {{{"KORVEL_NO_HUGEPAGE", "1"}}, "kNoHuge", "on"},
    {{{"KORVEL_NO_HUGEPAGE", kUnset}}, "kNoHuge", "off"},
    {{{"KORVEL_CAS_ODIRECT", "true"}}, "kCasOdirect", "on"},
    {{{"KORVEL_CAS_ODIRECT", "on"}}, "kCasOdirect", "off"},
    {{{"KORVEL_TIER_STATS", "1"}}, "kTierStats", "on"},
    {{{"KORVEL_TIER_STATS", "TRUE"}}, "kTierStats", "off"},
    {{{"KORVEL_TIER_STATS", "2"}}, "kTierStats", "off"},
    {{{"KORVEL_LOG_RUNWAY", "true"}}, "kRunway", "on"},
    {{{"KORVEL_LOG_RUNWAY", "True"}}, "kRunway", "off"},
    {{{"KORVEL_LOG_RUNWAY", "0"}}, "kRunway", "off"},
    // ... and those on for exactly "1" only.
    {{{"KORVEL_SKIP_REBUILD", "1"}}, "kSkipRebuild", "on"},
    {{{"KORVEL_SKIP_REBUILD", "true"}}, "kSkipRebuild", "off"},
    {{{"KORVEL_LOG_RUNWAY_WAIT_OPEN", "1"}}, "kRunwayWait", "on"},
    {{{"KORVEL_LOG_RUNWAY_WAIT_OPEN", "true"}}, "kRunwayWait", "off"},
    {{{"KORVEL_FETCH_ARM_STATS", "1"}}, "kArmStats", "on"},
    {{{"KORVEL_FETCH_ARM_STATS", "true"}}, "kArmStats", "off"},
    {{{"KORVEL_FETCH_ARM_STATS", "1 "}}, "kArmStats", "off"},
    {{{"KORVEL_JANITOR_STATS", "1"}}, "kJanStats", "on"},
    {{{"KORVEL_JANITOR_STATS", "true"}}, "kJanStats", "off"},
    // Presence switches.
    {{{"KORVEL_PROFILE", "0"}}, "kProfile", "on"},
    {{{"KORVEL_PROFILE", ""}}, "kProfile", "on"},
    {{{"KORVEL_PROFILE", "\xff"}}, "kProfile", "off"},
    {{{"KORVEL_PROFILE", kUnset}}, "kProfile", "off"},
    {{{"KORVEL_FAT_FORCE", "0"}}, "kFatForce", "on"},
    {{{"KORVEL_FAT_FORCE", kUnset}}, "kFatForce", "off"},
    {{{"KORVEL_NO_AVX", ""}}, "kNoAvx", "on"},

    // Width overrides: trimmed counts of at least 1, three names in order.
    {{{"KORVEL_WIDTH_THREADS", " 6 "}}, "kThreads", "KORVEL_WIDTH_THREADS 6"},
    {{{"KORVEL_WIDTH_THREADS", "0"}},
     "kThreads",
     "KORVEL_WIDTH_THREADS=\"0\" is not a width (an integer >= 1); unset it or give a count"},
    {{{"KORVEL_WIDTH_CORES", " 6 "}}, "kCores", "KORVEL_WIDTH_CORES 6"},
    {{{"KORVEL_WIDTH_CORES", ""}},
     "kCores",
     "KORVEL_WIDTH_CORES=\"\" is not a width (an integer >= 1); unset it or give a count"},
    {{{"KORVEL_WIDTH_CORES", "+"}},
     "kCores",
     "KORVEL_WIDTH_CORES=\"+\" is not a width (an integer >= 1); unset it or give a count"},
    {{{"KORVEL_WIDTH_CORES", "a\"b\\\t\x01"}},
     "kCores",
     "KORVEL_WIDTH_CORES=\"a\\\"b\\\\\\t\\u{1}\" is not a width (an integer >= 1); unset it or give a count"},

    // CPU partition switch.
    {{{"KORVEL_CPU_PARTITION", "on"}}, "kPartition", "on"},
    {{{"KORVEL_CPU_PARTITION", "off"}}, "kPartition", "off"},
    {{{"KORVEL_CPU_PARTITION", ""}}, "kPartition", "off"},
    {{{"KORVEL_CPU_PARTITION", kUnset}}, "kPartition", "off"},
    {{{"KORVEL_CPU_PARTITION", "ON"}},
     "kPartition",
     "KORVEL_CPU_PARTITION=\"ON\" is neither on nor off [refused:cpu_partition_switch]"},
    {{{"KORVEL_CPU_PARTITION", "on "}},
     "kPartition",
     "KORVEL_CPU_PARTITION=\"on \" is neither on nor off [refused:cpu_partition_switch]"},

    // Rings.
    {{{"KORVEL_URING_QD", "0"}}, "kQd7", "1"},
    {{{"KORVEL_URING_QD", "1000"}}, "kQd7", "256"},
    {{{"KORVEL_URING_QD", "32 "}}, "kQd7", "7"},
    {{{"KORVEL_URING_QD", "+64"}}, "kQd7", "64"},
    {{{"KORVEL_URING_QD", kUnset}}, "kQd7", "7"},
    {{}, "kQd0", "1"},
    {{}, "kQd500", "256"},
    {{{"KORVEL_URING_POOL_ENTRIES", " 8 "}}, "kPoolEntries", "valid 8"},
    {{{"KORVEL_URING_POOL_ENTRIES", "0"}},
     "kPoolEntries",
     "RING POOL: KORVEL_URING_POOL_ENTRIES=0 is not a count (an integer >= 1); unset it or give one"},
    {{{"KORVEL_URING_POOL_ENTRIES", ""}},
     "kPoolEntries",
     "RING POOL: KORVEL_URING_POOL_ENTRIES= is not a count (an integer >= 1); unset it or give one"},
    {{{"KORVEL_URING_POOL_ENTRIES", "x"}},
     "kPoolEntries",
     "RING POOL: KORVEL_URING_POOL_ENTRIES=x is not a count (an integer >= 1); unset it or give one"},
    {{}, "kPoolEntries", "unset"},
    {{{"KORVEL_URING_SQPOLL_IDLE", kUnset}}, "kSqpollIdle", "2000"},
    {{{"KORVEL_URING_SQPOLL_IDLE", "+10"}}, "kSqpollIdle", "10"},
    {{{"KORVEL_URING_SQPOLL_IDLE", " 10"}}, "kSqpollIdle", "2000"},
    {{{"KORVEL_URING_SQPOLL_IDLE", "4294967295"}}, "kSqpollIdle", "4294967295"},
    {{{"KORVEL_URING_SQPOLL_IDLE", "4294967296"}}, "kSqpollIdle", "2000"},
    {{{"KORVEL_RING_WAIT_MS", "0"}}, "kRingWait", "0"},
    {{{"KORVEL_RING_WAIT_MS", "5 "}}, "kRingWait", "2000"},
    {{{"KORVEL_RING_WAIT_MS", kUnset}}, "kRingWait", "2000"},
    {{{"KORVEL_SPATIAL_PREFETCH_MIN_WIN", " 25 "}}, "kSpatial", "25"},
    {{{"KORVEL_SPATIAL_PREFETCH_MIN_WIN", "x"}}, "kSpatial", "10"},
    {{{"KORVEL_SPATIAL_PREFETCH_MIN_WIN", "0"}}, "kSpatial", "0"},

    // Janitor share: trimmed u32, clamped to 1..100.
    {{{"KORVEL_JANITOR_SHARE_PCT", " 25 "}}, "kJanShare", "25"},
    {{{"KORVEL_JANITOR_SHARE_PCT", "0"}}, "kJanShare", "1"},
    {{{"KORVEL_JANITOR_SHARE_PCT", "250"}}, "kJanShare", "100"},
    {{{"KORVEL_JANITOR_SHARE_PCT", "-5"}}, "kJanShare", "5"},
    {{{"KORVEL_JANITOR_SHARE_PCT", "4294967295"}}, "kJanShare", "100"},
    {{{"KORVEL_JANITOR_SHARE_PCT", "4294967296"}}, "kJanShare", "5"},

    // Shard log store counts.
    {{{"KORVEL_AIA_LEASE_S", "+45"}}, "kAiaLease", "45"},
    {{{"KORVEL_AIA_LEASE_S", "0"}}, "kAiaLease", "30"},
    {{{"KORVEL_AIA_LEASE_S", ""}}, "kAiaLease", "30"},
    {{{"KORVEL_AIA_LEASE_S", "-5"}}, "kAiaLease", "30"},
    {{{"KORVEL_AIA_LEASE_S", "4x"}}, "kAiaLease", "30"},
    {{{"KORVEL_REOPEN_IDX_CHUNK", "0"}}, "kReopenChunk", "8000000"},
    {{{"KORVEL_REOPEN_IDX_CHUNK", "word"}}, "kReopenChunk", "8000000"},
    {{{"KORVEL_REOPEN_IDX_CHUNK", "+5"}}, "kReopenChunk", "5"},
    {{{"KORVEL_LOG_RUNWAY_MARGIN_MS", "1500"}}, "kRunwayMargin", "1500"},
    {{{"KORVEL_LOG_RUNWAY_MARGIN_MS", "-1"}}, "kRunwayMargin", "none"},
    {{{"KORVEL_LOG_RUNWAY_AHEAD_MB", "0"}}, "kRunwayAhead", "2"},
    {{{"KORVEL_LOG_RUNWAY_AHEAD_MB", "1"}}, "kRunwayAhead", "2"},
    {{{"KORVEL_LOG_RUNWAY_AHEAD_MB", "2"}}, "kRunwayAhead", "2"},
    {{{"KORVEL_LOG_RUNWAY_AHEAD_MB", "3"}}, "kRunwayAhead", "3"},
    {{{"KORVEL_LOG_RUNWAY_AHEAD_MB", "word"}}, "kRunwayAhead", "64"},

    // Read path, builds, walks, ingest.
    {{{"KORVEL_SCAN_RESIDENT_MAX_BYTES", "100"}}, "kResidentMax", "100"},
    {{{"KORVEL_SCAN_RESIDENT_MAX_BYTES", "0"}}, "kResidentMax", "0"},
    {{{"KORVEL_SCAN_RESIDENT_MAX_BYTES", "-1"}}, "kResidentMax", num(8 * kGiB)},
    {{{"KORVEL_COLOC_RAM_BUDGET", kUnset}}, "kColocBudget", "8589934592"},
    {{{"KORVEL_COLOC_RAM_BUDGET", "1000"}}, "kColocBudget", "67108864"},
    {{{"KORVEL_COLOC_RAM_BUDGET", "+200000000"}}, "kColocBudget", "200000000"},
    {{{"KORVEL_COLOC_RAM_BUDGET", "-5"}}, "kColocBudget", "8589934592"},
    {{{"KORVEL_COLOC_RAM_BUDGET", "+"}}, "kColocBudget", "8589934592"},
    {{{"KORVEL_COLOC_RAM_BUDGET", "12a"}}, "kColocBudget", "8589934592"},
    {{{"KORVEL_COLOC_RAM_BUDGET", ""}}, "kColocBudget", "8589934592"},
    {{{"KORVEL_WALK_SPILL_FAIL_AFTER_PAGES", "0"}}, "kSpillFail", "0"},
    {{{"KORVEL_WALK_SPILL_FAIL_AFTER_PAGES", "+3"}}, "kSpillFail", "3"},
    {{{"KORVEL_WALK_SPILL_FAIL_AFTER_PAGES", "-"}}, "kSpillFail", "none"},
    {{{"KORVEL_WALK_CHUNK_RANKS", "+3000"}}, "kChunkRanks1G", "3000"},
    {{{"KORVEL_WALK_CHUNK_RANKS", "500"}}, "kChunkRanks1G", "1023"},
    {{{"KORVEL_WALK_CHUNK_RANKS", "0"}}, "kChunkRanks1G", "1023"},
    {{{"KORVEL_WALK_CHUNK_RANKS", "5000000"}}, "kChunkRanks1G", "5000000"},
    {{{"KORVEL_WALK_CHUNK_RANKS", "-1"}}, "kChunkRanks1G", "1048576"},
    {{{"KORVEL_WALK_CHUNK_RANKS", ""}}, "kChunkRanks200K", "1023"},
    {{}, "kCutCap1G", num(64 * kMiB)},
    {{}, "kCutCap128M", num(16 * kMiB)},
    {{{"KORVEL_WALK_CUT_CAP_BYTES", " 5"}}, "kCutCap1G", num(64 * kMiB)},
    {{{"KORVEL_WALK_CUT_CAP_BYTES", "5"}}, "kCutCap1G", "5"},
    {{}, "kVisitedCap1G", num(128 * kMiB)},
    {{{"KORVEL_WALK_FRONTIER_BUDGET_PAGES", "0"}}, "kFrontier", "1"},
    {{{"KORVEL_WALK_FRONTIER_BUDGET_PAGES", "+4"}}, "kFrontier", "4"},
    {{{"KORVEL_WALK_FRONTIER_BUDGET_PAGES", "-4"}}, "kFrontier", kMax},
    {{{"KORVEL_SNH_GATE", "Dirty"}}, "kSnhGate", "0"},
    {{{"KORVEL_SNH_GATE", "dirty"}}, "kSnhGate", "2"},
    {{{"KORVEL_SNH_GATE", "open"}}, "kSnhGate", "1"},
    {{{"KORVEL_L2_WIDTH", "fan"}}, "kL2Width8", "8"},
    {{{"KORVEL_L2_WIDTH", "fan"}}, "kL2Width0", "1"},
    {{{"KORVEL_L2_WIDTH", " 3 "}}, "kL2Width8", "3"},
    {{{"KORVEL_L2_WIDTH", "0"}}, "kL2Width8", "1"},
    {{{"KORVEL_L2_WIDTH", "100"}}, "kL2Width8", "8"},
    {{{"KORVEL_L2_WIDTH", "-1"}}, "kL2Width8", "none"},
    {{{"KORVEL_L2_WIDTH", kUnset}}, "kL2Width8", "none"},
    {{{"KORVEL_INGEST_BLOCK", "15"}}, "kIngestBlock", "268435456"},
    {{{"KORVEL_INGEST_BLOCK", "-1"}}, "kIngestBlock", "268435456"},
    {{{"KORVEL_INGEST_BLOCK", "+"}}, "kIngestBlock", "268435456"},
    {{{"KORVEL_INGEST_BLOCK", "abc"}}, "kIngestBlock", "268435456"},
    {{{"KORVEL_INGEST_BLOCK", kTooBig.c_str()}}, "kIngestBlock", "268435456"},
    {{{"KORVEL_INGEST_BLOCK", "+16"}}, "kIngestBlock", "16"},
};

// Rules of the environment itself around read-once settings: the UTF-8 check
// and the order of the three names of the threads width. Each row runs in a
// fresh process.
const std::vector<Row> kFreshRows = {
    {{{"KORVEL_FIFO_RES_BYTES", "\xff"}}, "kFifo", "unset"},  // not UTF-8 counts as unset
    {{{"KORVEL_FAN_CORES", "8"}, {"KORVEL_PHYS", "x"}}, "kThreads", "KORVEL_FAN_CORES 8"},
    {{{"KORVEL_WIDTH_THREADS", "\xff"}, {"KORVEL_PHYS", "+3"}}, "kThreads", "KORVEL_PHYS 3"},
    {{{"KORVEL_WIDTH_THREADS", "x"}, {"KORVEL_FAN_CORES", "8"}},
     "kThreads",
     "KORVEL_WIDTH_THREADS=\"x\" is not a width (an integer >= 1); unset it or give a count"},
    {{}, "kThreads", "unset"},
    {{}, "kServiceCpus", "unset"},
};

// Names a row in failure messages. Each variable's part ends with a space so that the next part,
// or the probe name the table test appends, can follow directly: "KORVEL_NO_HUGEPAGE unset
// kNoHuge".
std::string describe(const std::vector<EnvChange>& env) {
  std::string out;
  for (const auto& [name, value] : env) {
    // The null check comes first so that quoted() is given real text only. An empty text counts as
    // set here and does not print as unset.
    out += std::string(name) + (value ? "=" + runtime::quoted(value) : " unset") + " ";
  }
  return out.empty() ? "(nothing set)" : out;
}

// Takes one of two routes for a row, depending on which map holds its probe. Only the route for
// kEachCall touches the environment; the other hands the text straight to the rule, so the order
// of the rows does not matter.
TEST(Settings, EveryRuleInOneTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(describe(row.env) + row.probe);
    if (const auto each = kEachCall.find(row.probe); each != kEachCall.end()) {
      EXPECT_EQ(with_env(row.env, each->second), row.expected);
      continue;
    }
    // A misspelled probe is in neither map, and at() then throws instead of letting the row pass
    // untested.
    const Once& o = kOnce.at(row.probe);
    // Starts as nullopt, so a row whose value is kUnset passes "no variable" to the rule.
    Text text;
    for (const auto& [var, value] : row.env) {
      // Without this check, a row naming the wrong variable would still run its text through this
      // probe's rule and could pass while testing something other than what it says.
      ASSERT_STREQ(var, o.var) << "a row of a read-once setting sets its variable only";
      // The view points into the row's own text, which lives as long as the table. For "" it is
      // present but empty, so kFifo answers "malformed..." where nullopt would answer "unset".
      if (value != nullptr) text = value;
    }
    // The rule receives the text directly, past the environment's UTF-8 check. That is why the
    // "\xff" rows in kRows belong to settings read at each call, while those for read-once
    // settings are in kFreshRows.
    EXPECT_EQ(o.rule(text), row.expected);
  }
}

// Covers what a rule cannot show by itself: a rule in kOnce sees one text, whereas the threads
// width chooses between variables. With KORVEL_WIDTH_THREADS at "x" and KORVEL_FAN_CORES at 8 the
// answer is a refusal of "x", so a malformed earlier name is not skipped; one that is not UTF-8
// is.
TEST(Settings, EnvironmentRulesOfReadOnceSettingsInAFreshProcess) {
  for (const Row& row : kFreshRows) {
    const auto answer = run_probe("settings." + row.probe, row.env);
    // Checked before the answer is compared, so that a child that did not finish is reported with
    // its output and not as a wrong value.
    ASSERT_TRUE(answer.exited) << describe(row.env) << answer.text;
    EXPECT_EQ(answer.text, row.expected) << describe(row.env);
  }
}

TEST(Settings, EnvTextCountsTextThatIsNotUtf8AsUnset) {
  // The word "unset" stands for nullopt. An empty variable comes back as "", so the calls below
  // can tell it from an absent one.
  const auto text = [] { return runtime::env_text("KORVEL_TEST_TEXT").value_or("unset"); };
  // The byte 0xFF cannot occur in UTF-8, while the next line's C3 A9 is a valid two-byte character
  // that has to come back unchanged.
  EXPECT_EQ(with_env({{"KORVEL_TEST_TEXT", "\xff"}}, text), "unset");
  EXPECT_EQ(with_env({{"KORVEL_TEST_TEXT", "a\xc3\xa9"}}, text), "a\xc3\xa9");
  EXPECT_EQ(with_env({{"KORVEL_TEST_TEXT", ""}}, text), "");
  EXPECT_EQ(with_env({}, text), "unset");
}

// A read-once variable keeps the value its rule makes of the first text for
// the life of the process. Every read-once variable is here, each in a fresh
// process.
TEST(Settings, ReadOnceKeepsTheFirstValue) {
  struct Case {
    std::string probe;
    const char* first;  // nullptr: unset at the start
    const char* second;
  };
  // The two texts of a case must give different readings, so they avoid clamps and fallbacks: 20
  // and 30 both lie within the janitor share's 1..100. KORVEL_NO_AVX is on whenever it is present,
  // even when empty, so two set texts would read alike; its case starts unset instead.
  const Case cases[] = {
      {"kFifo", "1048576", "5"},       {"kWalkPool", "1", "2"},     {"kHeapGov", "0", "1"},
      {"kElastic", "0", "1"},          {"kThreads", "2", "3"},      {"kCores", "2", "3"},
      {"kPartition", "on", "off"},     {"kServiceCpus", "1", "2"},  {"kPoolEntries", "2", "3"},
      {"kNoNuma", "1", "0"},           {"kNoHuge", "1", "0"},       {"kRingWait", "1", "2"},
      {"kSpatial", "1", "2"},          {"kJanShare", "20", "30"},   {"kAiaLease", "40", "50"},
      {"kWarmFan", "0", "1"},          {"kNoAvx", nullptr, "1"},    {"kSnhGate", "open", "dirty"},
      {"kL2Width8", "2", "3"},
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    const Once& o = kOnce.at(c.probe);
    // Collected by variable and not by probe name, so the kL2Width8 case also accounts for
    // kL2Width0, which reads the same variable.
    covered.insert(o.var);
    // The null test is needed because a string_view must not be built from a null pointer; null
    // becomes nullopt, the rule's form of unset.
    const std::string want = o.rule(c.first ? Text(c.first) : std::nullopt);
    // If both texts gave the same reading, a setting that looked again at each call would print
    // the same pair as one read once, and the check below would pass for either.
    ASSERT_NE(want, o.rule(c.second)) << c.probe << ": the two texts must tell the readings apart";
    // For kHeapGov the child starts with "0" and receives the argument "kHeapGov=1". It has to
    // print "off|off"; a second look at the environment would give "off|on".
    const auto answer = run_probe("settings.twice", {{o.var, c.first}}, c.probe + "=" + c.second);
    ASSERT_TRUE(answer.exited) << o.var << answer.text;
    EXPECT_EQ(answer.text, want + "|" + want) << o.var << " is read once";
  }
  // Makes the table complete: a variable added to kOnce without a case above fails here by name.
  // EXPECT lets the loop go on and report the others too.
  for (const auto& [name, o] : kOnce) EXPECT_TRUE(covered.contains(o.var)) << o.var << " has no case here";
}

// A variable read at each call follows the environment within a process.
TEST(Settings, EachCallFollowsTheEnvironment) {
  struct Case {
    const char* var;
    const char* first;
    const char* second;
    std::string probe;
  };
  // Here too the texts have to stay clear of limits. KORVEL_INGEST_BLOCK falls back to 268435456
  // for 15, so 100 and 200 are used, and KORVEL_COLOC_RAM_BUDGET raises 1000 to 67108864, so both
  // of its values lie above that floor.
  const Case cases[] = {
      {"KORVEL_URING_QD", "2", "3", "kQd7"},
      {"KORVEL_URING_SQPOLL", "1", "0", "kSqpoll"},
      {"KORVEL_TIER_STATS", "1", "0", "kTierStats"},
      {"KORVEL_ONE_LOCKFREE", "0", "1", "kLockfree"},
      {"KORVEL_INGEST_BLOCK", "100", "200", "kIngestBlock"},
      {"KORVEL_COLOC_RAM_BUDGET", "100000000", "200000000", "kColocBudget"},
  };
  for (const Case& c : cases) {
    const auto& fn = kEachCall.at(c.probe);
    // Both readings happen inside one with_env call, so no outside KORVEL_ value can interfere.
    // The second setenv needs no cleanup of its own, because with_env unsets the same variable on
    // the way out.
    const std::string both = with_env({{c.var, c.first}}, [&] {
      const std::string first = fn();
      setenv(c.var, c.second, 1);
      return first + "|" + fn();
    });
    // The readings are numbers or "on" and "off", which contain no bar, so the first one found is
    // the separator.
    const auto bar = both.find('|');
    // Requires only that the readings differ, as "2|3" does for kQd7; the exact value a text gives
    // is the business of kRows.
    EXPECT_NE(both.substr(0, bar), both.substr(bar + 1)) << c.var << " is read at each call";
  }
}

}  // namespace
