#include "orvane_engine/src/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvane_engine/tests/child_process.hpp"

namespace s = orvane_engine::settings;
using orvane_engine::testing::EnvChange;
using orvane_engine::testing::run_probe;

namespace {

std::string num(uint64_t v) { return std::to_string(v); }
std::string opt(const std::optional<uint64_t>& v) { return v ? num(*v) : "none"; }
std::string onoff(bool v) { return v ? "on" : "off"; }

std::string fifo() {
  const auto& f = s::fifo_res_bytes();
  switch (f.state) {
    case s::FifoResBytes::State::kUnset: return "unset";
    case s::FifoResBytes::State::kValid: return "valid " + num(f.value);
    case s::FifoResBytes::State::kMalformed: return "malformed" + f.ignored_notice();
  }
  return "?";
}

std::string width(const std::optional<s::WidthSetting>& w) {
  if (!w) return "unset";
  return w->value ? w->name + " " + num(*w->value) : w->refusal();
}

std::string partition() {
  const auto& p = s::cpu_partition_switch_setting();
  switch (p.state) {
    case s::CpuPartitionSwitch::State::kOff: return "off";
    case s::CpuPartitionSwitch::State::kOn: return "on";
    case s::CpuPartitionSwitch::State::kRefused: return p.refusal();
  }
  return "?";
}

std::string pool_entries() {
  const auto& p = s::uring_pool_entries();
  switch (p.state) {
    case s::UringPoolEntries::State::kUnset: return "unset";
    case s::UringPoolEntries::State::kValid: return "valid " + num(p.value);
    case s::UringPoolEntries::State::kMalformed: return p.refusal();
  }
  return "?";
}

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

const std::map<std::string, std::function<std::string()>> kProbes = {
    {"kFifo", fifo},
    {"kWalkPool", [] { return opt(s::walk_pool_bytes_setting()); }},
    {"kHeapGov", [] { return onoff(s::heap_governor_enabled()); }},
    {"kElastic", [] { return onoff(s::belt_elastic()); }},
    {"kThreads", [] { return width(s::threads_width_setting()); }},
    {"kCores", [] { return width(s::cores_width_setting()); }},
    {"kPartition", partition},
    {"kServiceCpus", [] { return s::service_cpus_text().value_or("unset"); }},
    {"kQd7", [] { return num(s::uring_qd(7)); }},
    {"kQd0", [] { return num(s::uring_qd(0)); }},
    {"kQd500", [] { return num(s::uring_qd(500)); }},
    {"kPoolEntries", pool_entries},
    {"kSqpoll", [] { return onoff(s::uring_sqpoll()); }},
    {"kSqpollIdle", [] { return num(s::uring_sqpoll_idle_ms()); }},
    {"kNoNuma", [] { return onoff(s::no_numa_bind()); }},
    {"kNoHuge", [] { return onoff(s::no_hugepage()); }},
    {"kRingWait", [] { return num(s::ring_wait_ms()); }},
    {"kSpatial", [] { return num(s::spatial_prefetch_min_win()); }},
    {"kJanRecur", [] { return onoff(s::janitor_recur()); }},
    {"kJanStats", [] { return onoff(s::janitor_stats()); }},
    {"kJanShare", [] { return num(s::janitor_share_pct()); }},
    {"kCasOdirect", [] { return onoff(s::cas_odirect()); }},
    {"kAiaLease", [] { return num(s::aia_lease_s()); }},
    {"kTierStats", [] { return onoff(s::tier_stats()); }},
    {"kReopenChunk", [] { return num(s::reopen_idx_chunk()); }},
    {"kSkipRebuild", [] { return onoff(s::skip_rebuild()); }},
    {"kLockfree", [] { return onoff(s::one_lockfree()); }},
    {"kRunway", [] { return onoff(s::log_runway()); }},
    {"kRunwayMargin", [] { return opt(s::log_runway_margin_ms()); }},
    {"kRunwayAhead", [] { return num(s::log_runway_ahead_mib()); }},
    {"kRunwayWait", [] { return onoff(s::log_runway_wait_open()); }},
    {"kArmStats", [] { return onoff(s::fetch_arm_stats()); }},
    {"kResidentMax", [] { return num(s::scan_resident_max_bytes()); }},
    {"kWarmFan", [] { return onoff(s::warm_fan()); }},
    {"kProfile", [] { return onoff(s::profile()); }},
    {"kColhist", [] { return onoff(s::colhist_magic()); }},
    {"kNoAvx", [] { return onoff(s::no_avx()); }},
    {"kFatForce", [] { return onoff(s::fat_force()); }},
    {"kColocBudget", [] { return num(s::coloc_ram_budget()); }},
    {"kEdge8b", [] { return onoff(s::edge8b()); }},
    {"kSpillFail", [] { return opt(s::walk_spill_fail_after_pages()); }},
    {"kChunkRanks1G", [] { return num(s::walk_chunk_ranks(kGiB)); }},
    {"kChunkRanks200K", [] { return num(s::walk_chunk_ranks(200 * 1024)); }},
    {"kCutCap1G", [] { return num(s::walk_cut_cap_bytes(kGiB)); }},
    {"kCutCap128M", [] { return num(s::walk_cut_cap_bytes(128 * kMiB)); }},
    {"kVisitedCap1G", [] { return num(s::walk_visited_cap_bytes(kGiB)); }},
    {"kFrontier", [] { return num(s::walk_frontier_budget_pages()); }},
    {"kSnhGate", [] { return num(s::snh_gate_initial()); }},
    {"kL2Width8", [] { return opt(s::l2_width(8)); }},
    {"kL2Width0", [] { return opt(s::l2_width(0)); }},
    {"kIngestBlock", [] { return num(s::ingest_block()); }},
    {"kEnvU64", [] { return num(s::env_u64("KORVEL_TEST_COUNT", 99)); }},
};

// "VAR=second=probe": runs the probe, sets VAR to `second`, runs it again.
const bool kTwiceRegistered = orvane_engine::testing::register_probe("settings.twice", [](const std::string& arg) {
  const auto a = arg.find('='), b = arg.find('=', a + 1);
  const std::string var = arg.substr(0, a), second = arg.substr(a + 1, b - a - 1), probe = arg.substr(b + 1);
  const auto& fn = kProbes.at(probe);
  const std::string first = fn();
  setenv(var.c_str(), second.c_str(), 1);
  return first + "|" + fn();
});

const bool kRegistered = [] {
  for (const auto& [name, fn] : kProbes) {
    orvane_engine::testing::register_probe("settings." + name, [fn = fn](const std::string&) { return fn(); });
  }
  return true;
}();

struct Row {
  std::vector<EnvChange> env;
  std::string probe;
  std::string expected;
};

const char* const kUnset = nullptr;
const std::string kMax = "18446744073709551615";
const std::string kTooBig = "18446744073709551616";

// Each row runs in a fresh child, so read-once variables are read as a new
// process reads them.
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
    {{{"KORVEL_FIFO_RES_BYTES", "\xff"}}, "kFifo", "unset"},  // not UTF-8 counts as unset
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
    {{{"KORVEL_FAN_CORES", "8"}, {"KORVEL_PHYS", "x"}}, "kThreads", "KORVEL_FAN_CORES 8"},
    {{{"KORVEL_WIDTH_THREADS", "\xff"}, {"KORVEL_PHYS", "+3"}}, "kThreads", "KORVEL_PHYS 3"},
    {{{"KORVEL_WIDTH_THREADS", "x"}, {"KORVEL_FAN_CORES", "8"}},
     "kThreads",
     "KORVEL_WIDTH_THREADS=\"x\" is not a width (an integer >= 1); unset it or give a count"},
    {{}, "kThreads", "unset"},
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
    {{{"KORVEL_SERVICE_CPUS", "0-1,4"}}, "kServiceCpus", "0-1,4"},
    {{}, "kServiceCpus", "unset"},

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

std::string describe(const std::vector<EnvChange>& env) {
  std::string out;
  for (const auto& [name, value] : env) {
    out += std::string(name) + (value ? "=" + s::quoted(value) : " unset") + " ";
  }
  return out.empty() ? "(nothing set)" : out;
}

TEST(Settings, EveryRuleInOneTable) {
  for (const Row& row : kRows) {
    const auto answer = run_probe("settings." + row.probe, row.env);
    ASSERT_TRUE(answer.exited) << describe(row.env) << answer.text;
    EXPECT_EQ(answer.text, row.expected) << describe(row.env);
  }
}

// A read-once variable keeps its first value for the life of the process; a
// variable read at each use follows the environment.
TEST(Settings, ReadOnceKeepsTheFirstValueEachUseFollowsTheEnvironment) {
  struct Case {
    const char* var;
    const char* first;
    const char* second;
    std::string probe;
    bool once;
  };
  const Case cases[] = {
      {"KORVEL_FIFO_RES_BYTES", "1048576", "5", "kFifo", true},
      {"KORVEL_WALK_POOL_BYTES", "1", "2", "kWalkPool", true},
      {"KORVEL_HEAP_GOVERNOR", "0", "1", "kHeapGov", true},
      {"KORVEL_BELT_ELASTIC", "0", "1", "kElastic", true},
      {"KORVEL_WIDTH_THREADS", "2", "3", "kThreads", true},
      {"KORVEL_WIDTH_CORES", "2", "3", "kCores", true},
      {"KORVEL_CPU_PARTITION", "on", "off", "kPartition", true},
      {"KORVEL_URING_POOL_ENTRIES", "2", "3", "kPoolEntries", true},
      {"KORVEL_NO_NUMA_BIND", "1", "0", "kNoNuma", true},
      {"KORVEL_NO_HUGEPAGE", "1", "0", "kNoHuge", true},
      {"KORVEL_RING_WAIT_MS", "1", "2", "kRingWait", true},
      {"KORVEL_SPATIAL_PREFETCH_MIN_WIN", "1", "2", "kSpatial", true},
      {"KORVEL_JANITOR_SHARE_PCT", "20", "30", "kJanShare", true},
      {"KORVEL_AIA_LEASE_S", "40", "50", "kAiaLease", true},
      {"KORVEL_WARM_FAN", "0", "1", "kWarmFan", true},
      {"KORVEL_SNH_GATE", "open", "dirty", "kSnhGate", true},
      {"KORVEL_L2_WIDTH", "2", "3", "kL2Width8", true},
      {"KORVEL_URING_QD", "2", "3", "kQd7", false},
      {"KORVEL_URING_SQPOLL", "1", "0", "kSqpoll", false},
      {"KORVEL_TIER_STATS", "1", "0", "kTierStats", false},
      {"KORVEL_ONE_LOCKFREE", "0", "1", "kLockfree", false},
      {"KORVEL_INGEST_BLOCK", "100", "200", "kIngestBlock", false},
      {"KORVEL_COLOC_RAM_BUDGET", "100000000", "200000000", "kColocBudget", false},
  };
  for (const Case& c : cases) {
    const auto answer = run_probe("settings.twice", {{c.var, c.first}},
                                  std::string(c.var) + "=" + c.second + "=" + c.probe);
    ASSERT_TRUE(answer.exited) << c.var << answer.text;
    const auto bar = answer.text.find('|');
    ASSERT_NE(bar, std::string::npos) << c.var;
    const std::string first = answer.text.substr(0, bar), second = answer.text.substr(bar + 1);
    if (c.once) {
      EXPECT_EQ(first, second) << c.var << " is read once";
    } else {
      EXPECT_NE(first, second) << c.var << " is read at each use";
    }
  }
}

}  // namespace
