// Every KORVEL_ environment variable the shard engine reads, in one place.
//
// Reading rules shared by all of them:
// - A variable that is unset, or whose value is not valid UTF-8, counts as
//   unset. The engine never writes one.
// - A "count" is base::parse_count's: at most one leading '+', then one or
//   more ASCII digits and nothing else, within 64 bits. A "trimmed" count has
//   Unicode white space removed at both ends first
//   (base::parse_count_trimmed); an untrimmed one is malformed when anything
//   surrounds the digits.
// - A switch compares the whole text, case-sensitively.
//
// Each accessor says when it reads its variable. "Once" means on the first
// call, kept for the life of the process (later changes to the environment
// have no effect); "each call" looks the variable up again every time. A
// read-once accessor `x()` keeps what `x_from(text)` makes of the variable's
// text (nullopt when unset or not UTF-8); `x_from` reads no environment, so
// its rule can be checked without a fresh process.
// Defaults that depend on facts owned elsewhere (node memory, pool width)
// are applied by the owner, from the value answered here or passed in.
//
// Thread-safety: every function may be called from any thread at any time;
// read-once values are computed by the first caller while others wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_engine::runtime {

// ---------------------------------------------------------------------------
// Parsers and shared readers

// Exactly "1" or "true".
bool is_on_text(std::string_view text) noexcept;
// Exactly "0" or "false".
bool is_off_text(std::string_view text) noexcept;

// `text` in double quotes with backslash escapes (\" \\ \n \r \t \0 and
// \u{..} for other control characters), as refusal messages show a raw value.
std::string quoted(std::string_view text);

// The variable's value, or nullopt when unset or not valid UTF-8. Each call.
std::optional<std::string> env_text(const char* name);

// The variable as an untrimmed count, or `dflt` when unset, not UTF-8 or
// malformed. Never reports anything. Each call.
uint64_t env_u64(const char* name, uint64_t dflt);

// ---------------------------------------------------------------------------
// Engine runtime: belt budget, walk pool, heap governor

// KORVEL_FIFO_RES_BYTES, once, trimmed count of bytes.
struct FifoResBytes {
  enum class State { kUnset, kValid, kMalformed };
  State state = State::kUnset;
  uint64_t value = 0;   // the budget when kValid
  std::string raw;      // the untrimmed text when set
  // "; KORVEL_FIFO_RES_BYTES={raw} is not a byte count and was ignored" when
  // kMalformed, else empty: the tail of the budget report line.
  std::string ignored_notice() const;
};
const FifoResBytes& fifo_res_bytes();
FifoResBytes fifo_res_bytes_from(std::optional<std::string_view> text);

// KORVEL_BELT_ELASTIC, once, trimmed: false only for "0" or "false".
bool belt_elastic();
bool belt_elastic_from(std::optional<std::string_view> text) noexcept;

// KORVEL_WALK_POOL_BYTES, once, untrimmed count; nullopt when unset or
// malformed (the owner's default is then node memory / 16, at least 16 MiB).
std::optional<uint64_t> walk_pool_bytes_setting();
std::optional<uint64_t> walk_pool_bytes_setting_from(std::optional<std::string_view> text) noexcept;

// KORVEL_HEAP_GOVERNOR, once, untrimmed: false only for "false" or "0".
bool heap_governor_enabled();
bool heap_governor_enabled_from(std::optional<std::string_view> text) noexcept;

// ---------------------------------------------------------------------------
// Engine runtime: machine topology and CPU partition

// A width override as found in the environment.
struct WidthSetting {
  std::string name;                // the variable that was used
  std::string raw;                 // its untrimmed text
  std::optional<uint64_t> value;   // the trimmed count; nullopt when malformed or 0
  // "{name}={quoted raw} is not a width (an integer >= 1); unset it or give a count"
  std::string refusal() const;
};

// The width setting that variable `name` with `text` makes; nullopt when unset.
std::optional<WidthSetting> width_setting_from(const char* name, std::optional<std::string_view> text);

// The "threads" width: the first set one of KORVEL_WIDTH_THREADS,
// KORVEL_FAN_CORES, KORVEL_PHYS (a later name is not read when an earlier one
// is set). nullopt when all three are unset. Once.
const std::optional<WidthSetting>& threads_width_setting();

// The "cores" width: KORVEL_WIDTH_CORES. nullopt when unset. Once.
const std::optional<WidthSetting>& cores_width_setting();

// KORVEL_CPU_PARTITION, once, untrimmed: "on" is on; unset, empty or "off"
// is off; anything else is refused.
struct CpuPartitionSwitch {
  enum class State { kOff, kOn, kRefused };
  State state = State::kOff;
  std::string raw;
  // "KORVEL_CPU_PARTITION={quoted raw} is neither on nor off [refused:cpu_partition_switch]"
  std::string refusal() const;
};
const CpuPartitionSwitch& cpu_partition_switch_setting();
CpuPartitionSwitch cpu_partition_switch_setting_from(std::optional<std::string_view> text);

// KORVEL_SERVICE_CPUS, once: the CPU-list text, nullopt when unset.
const std::optional<std::string>& service_cpus_text();

// ---------------------------------------------------------------------------
// Engine runtime: io_uring rings, ring pools, page buffers, page reads

// KORVEL_URING_QD, each call, untrimmed count, else `dflt`; then 0 becomes 1
// and anything above 256 becomes 256.
uint64_t uring_qd(uint64_t dflt);

// KORVEL_URING_POOL_ENTRIES, once, trimmed count of at least 1.
struct UringPoolEntries {
  enum class State { kUnset, kValid, kMalformed };
  State state = State::kUnset;
  uint64_t value = 0;   // when kValid
  std::string raw;      // the text when set
  // "RING POOL: KORVEL_URING_POOL_ENTRIES={raw} is not a count (an integer >= 1); unset it or give one"
  std::string refusal() const;
};
const UringPoolEntries& uring_pool_entries();
UringPoolEntries uring_pool_entries_from(std::optional<std::string_view> text);

// KORVEL_URING_SQPOLL, each call, untrimmed: "1" or "true".
bool uring_sqpoll();

// KORVEL_URING_SQPOLL_IDLE, each call, untrimmed count that fits 32 bits;
// 2000 when unset or malformed.
uint32_t uring_sqpoll_idle_ms();

// KORVEL_NO_NUMA_BIND, once, untrimmed: "1" or "true".
bool no_numa_bind();
bool no_numa_bind_from(std::optional<std::string_view> text) noexcept;

// KORVEL_NO_HUGEPAGE, once, untrimmed: "1" or "true".
bool no_hugepage();
bool no_hugepage_from(std::optional<std::string_view> text) noexcept;

// KORVEL_RING_WAIT_MS, once, untrimmed count; 2000 when unset or malformed.
uint64_t ring_wait_ms();
uint64_t ring_wait_ms_from(std::optional<std::string_view> text) noexcept;

// KORVEL_SPATIAL_PREFETCH_MIN_WIN, once, trimmed count (a percentage); 10
// when unset or malformed.
uint64_t spatial_prefetch_min_win();
uint64_t spatial_prefetch_min_win_from(std::optional<std::string_view> text) noexcept;

// ---------------------------------------------------------------------------
// Index maintenance: the janitor

// KORVEL_JANITOR_RECUR, each call: false only for exactly "0".
bool janitor_recur();

// KORVEL_JANITOR_STATS, each call: exactly "1".
bool janitor_stats();

// KORVEL_JANITOR_SHARE_PCT, once, trimmed count that fits 32 bits; 5 when
// unset or malformed; then 0 becomes 1 and anything above 100 becomes 100.
uint32_t janitor_share_pct();
uint32_t janitor_share_pct_from(std::optional<std::string_view> text) noexcept;

// ---------------------------------------------------------------------------
// Shard log store

// KORVEL_CAS_ODIRECT, each call: "1" or "true".
bool cas_odirect();

// KORVEL_AIA_LEASE_S, once, untrimmed count of seconds; 30 when unset,
// malformed or 0.
uint64_t aia_lease_s();
uint64_t aia_lease_s_from(std::optional<std::string_view> text) noexcept;

// KORVEL_TIER_STATS, each call: "1" or "true".
bool tier_stats();

// KORVEL_REOPEN_IDX_CHUNK, each call, untrimmed count; 8,000,000 when unset,
// malformed or 0.
uint64_t reopen_idx_chunk();

// KORVEL_SKIP_REBUILD, each call: exactly "1".
bool skip_rebuild();

// KORVEL_ONE_LOCKFREE, each call: false only for "0" or "false".
bool one_lockfree();

// KORVEL_LOG_RUNWAY, each call: "1" or "true".
bool log_runway();

// KORVEL_LOG_RUNWAY_MARGIN_MS, each call, untrimmed count; nullopt when unset
// or malformed.
std::optional<uint64_t> log_runway_margin_ms();

// KORVEL_LOG_RUNWAY_AHEAD_MB, each call, untrimmed count of MiB: 64 when unset
// or malformed, else max(value, 2); the arm clamps it to 4096.
uint64_t log_runway_ahead_mib();

// KORVEL_LOG_RUNWAY_WAIT_OPEN, each call: exactly "1".
bool log_runway_wait_open();

// ---------------------------------------------------------------------------
// Read path

// KORVEL_FETCH_ARM_STATS, each call (a fetch arm reads it once as it starts):
// exactly "1".
bool fetch_arm_stats();

// KORVEL_SCAN_RESIDENT_MAX_BYTES, each call, untrimmed count; 8 GiB when
// unset or malformed. 0 is a valid budget.
uint64_t scan_resident_max_bytes();

// KORVEL_PROFILE, each call: on when set to any valid UTF-8 value ("" and
// "0" included).
bool profile_on();

// KORVEL_WARM_FAN, once: false only for "false" or "0".
bool warm_fan();
bool warm_fan_from(std::optional<std::string_view> text) noexcept;

// KORVEL_PROFILE, each call: on whenever set (any UTF-8 value, also "").
bool profile();

// ---------------------------------------------------------------------------
// Scans, owned objects, colocated images

// KORVEL_COLHIST_MAGIC, each call: false only for "0" or "".
bool colhist_magic();

// KORVEL_NO_AVX, once: whether it is set. No code path depends on it.
bool no_avx();
bool no_avx_from(std::optional<std::string_view> text) noexcept;

// KORVEL_FAT_FORCE, each call: on whenever set (any value, also "").
bool fat_force();

// KORVEL_COLOC_RAM_BUDGET, each call, untrimmed count: max(value, 64 MiB);
// 8 GiB when unset or malformed.
uint64_t coloc_ram_budget();

// KORVEL_EDGE8B, each call: false only for "0" or "".
bool edge8b();

// ---------------------------------------------------------------------------
// Partition walks

// KORVEL_WALK_SPILL_FAIL_AFTER_PAGES, each call, untrimmed count of pages;
// nullopt (no limit) when unset or malformed.
std::optional<uint64_t> walk_spill_fail_after_pages();

// KORVEL_WALK_CHUNK_RANKS, each call, untrimmed count raised to 1023 when
// below 1024. Unset or malformed: walk_pool_bytes / 256 raised to 1023 when
// below 1024 and at most 1,048,576.
uint64_t walk_chunk_ranks(uint64_t walk_pool_bytes);

// KORVEL_WALK_CUT_CAP_BYTES, each call, untrimmed count; default
// max(node_memory / 16, 16 MiB).
uint64_t walk_cut_cap_bytes(uint64_t node_memory);

// KORVEL_WALK_VISITED_CAP_BYTES, each call, untrimmed count; default
// max(node_memory / 8, 16 MiB).
uint64_t walk_visited_cap_bytes(uint64_t node_memory);

// KORVEL_WALK_FRONTIER_BUDGET_PAGES, each call, untrimmed count with 0
// read as 1; UINT64_MAX (no budget) when unset or malformed.
uint64_t walk_frontier_budget_pages();

// KORVEL_SNH_GATE, once: "open" 1, "dirty" 2, anything else 0. The walk
// mode starts from this value; shard_walk_snh_mode/1 replaces it elsewhere.
uint32_t snh_gate_initial();
uint32_t snh_gate_initial_from(std::optional<std::string_view> text) noexcept;

// ---------------------------------------------------------------------------
// Vectors and ingest

// KORVEL_L2_WIDTH, read once, trimmed: "fan" gives `pool_width`; a count
// gives min(value, pool_width) with 0 read as 1; anything else gives nullopt
// (no override). `pool_width` counts as at least 1.
std::optional<uint64_t> l2_width(uint64_t pool_width);
std::optional<uint64_t> l2_width_from(std::optional<std::string_view> text, uint64_t pool_width) noexcept;

// KORVEL_INGEST_BLOCK, each call, untrimmed count of bytes; 268,435,456 when
// unset, malformed or below 16.
uint64_t ingest_block();

}  // namespace orvane_engine::runtime
