/*
 * Turns the KORVEL_ environment variables into typed settings. Text comes in through env_text, and
 * the functions ending in _from hold parsing rules as pure functions of that text, so they can be
 * run without touching the environment. Accessors with a function-local static fix their value at
 * the first call; the others read the environment again at every call and so see later changes.
 * Bad text either falls back to a default or is kept with its raw form for a message, as each
 * setting decides.
 */
#include "orvane_engine/src/runtime/settings.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/src/count_parse.hpp"
#include "base/src/utf8.hpp"

namespace orvane_engine::runtime {

using base::parse_count;
using base::parse_count_trimmed;
using base::trim_unicode_space;

namespace {

// memory.hpp declares the same two names in the enclosing namespace; including it here would make
// their unqualified uses below ambiguous.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A count that must fit in `max`.
std::optional<uint64_t> parse_bounded(std::string_view text, uint64_t max) noexcept {
  // Text that is no count and a count above `max` both give nothing, so the caller's default
  // applies and a later narrowing cast cannot cut bits off.
  const auto v = parse_count(text);
  if (!v || *v > max) return std::nullopt;
  return v;
}

// An unset variable and a malformed one look the same to the caller.
std::optional<uint64_t> env_count(const char* name) {
  const auto text = env_text(name);
  return text ? parse_count(*text) : std::nullopt;
}

bool env_is_on(const char* name) {
  const auto text = env_text(name);
  return text && is_on_text(*text);
}

bool env_is_off(const char* name) {
  const auto text = env_text(name);
  return text && is_off_text(*text);
}

bool env_equals(const char* name, std::string_view want) {
  const auto text = env_text(name);
  return text && *text == want;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsers and shared readers

bool is_on_text(std::string_view text) noexcept { return text == "1" || text == "true"; }
// Not the opposite of is_on_text: "yes" or an empty text is neither on nor off. A switch that
// defaults to on therefore tests for off, and one that defaults to off tests for on.
bool is_off_text(std::string_view text) noexcept { return text == "0" || text == "false"; }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    // Decodes a whole code point at a time, so multi-byte characters are copied intact and `i`
    // never lands inside one.
    const size_t len = base::utf8_decode_at(text, i, &cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change of the environment may invalidate the pointer getenv
  // returned.
  std::string text(value);
  // Text that is not valid UTF-8 counts as unset everywhere, even for the settings that only ask
  // whether a variable is present.
  if (!base::utf8_valid(text)) return std::nullopt;
  return text;
}

uint64_t env_u64(const char* name, uint64_t dflt) { return env_count(name).value_or(dflt); }

// ---------------------------------------------------------------------------
// Engine runtime: belt budget, walk pool, heap governor

std::string FifoResBytes::ignored_notice() const {
  if (state != State::kMalformed) return {};
  return "; KORVEL_FIFO_RES_BYTES=" + raw + " is not a byte count and was ignored";
}

FifoResBytes fifo_res_bytes_from(std::optional<std::string_view> text) {
  FifoResBytes s;
  // An unset variable returns the default state with no raw text, while text that fails to parse
  // becomes kMalformed and yields a notice. A count of 0 is valid, so it overrides the computed
  // budget and leaves the belt unarmed.
  if (!text) return s;
  const auto v = parse_count_trimmed(*text);
  s.state = v ? FifoResBytes::State::kValid : FifoResBytes::State::kMalformed;
  s.value = v.value_or(0);
  // The raw text must be copied, since the view may point into a temporary that ends with the
  // caller's statement.
  s.raw = std::string(*text);
  return s;
}

const FifoResBytes& fifo_res_bytes() {
  static const FifoResBytes setting = fifo_res_bytes_from(env_text("KORVEL_FIFO_RES_BYTES"));
  return setting;
}

bool belt_elastic_from(std::optional<std::string_view> text) noexcept {
  // Elastic growth stays on for everything but "0" or "false", with space around them ignored.
  return !(text && is_off_text(trim_unicode_space(*text)));
}

bool belt_elastic() {
  static const bool on = belt_elastic_from(env_text("KORVEL_BELT_ELASTIC"));
  return on;
}

std::optional<uint64_t> walk_pool_bytes_setting_from(std::optional<std::string_view> text) noexcept {
  return text ? parse_count(*text) : std::nullopt;
}

std::optional<uint64_t> walk_pool_bytes_setting() {
  static const std::optional<uint64_t> value = walk_pool_bytes_setting_from(env_text("KORVEL_WALK_POOL_BYTES"));
  return value;
}

bool heap_governor_enabled_from(std::optional<std::string_view> text) noexcept {
  // Compared without trimming, so " 0" leaves the governor on.
  return !(text && is_off_text(*text));
}

bool heap_governor_enabled() {
  static const bool on = heap_governor_enabled_from(env_text("KORVEL_HEAP_GOVERNOR"));
  return on;
}

// ---------------------------------------------------------------------------
// Engine runtime: machine topology and CPU partition

std::string WidthSetting::refusal() const {
  return name + "=" + quoted(raw) + " is not a width (an integer >= 1); unset it or give a count";
}

std::optional<WidthSetting> width_setting_from(const char* name, std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  WidthSetting w;
  w.name = name;
  w.value = parse_count_trimmed(*text);
  // Zero is treated like text that is no count: the setting is returned without a value. A caller
  // can thus tell a bad width, which carries a refusal text, from an unset one, which is nullopt.
  if (w.value == uint64_t{0}) w.value.reset();
  w.raw = std::string(*text);
  return w;
}

const std::optional<WidthSetting>& threads_width_setting() {
  static const std::optional<WidthSetting> setting = [] {
    // The first name that is set wins, even when its text is malformed. KORVEL_WIDTH_THREADS=abc
    // with KORVEL_PHYS=8 gives the malformed setting, so the mistake is not hidden by a later
    // name.
    for (const char* name : {"KORVEL_WIDTH_THREADS", "KORVEL_FAN_CORES", "KORVEL_PHYS"}) {
      if (auto w = width_setting_from(name, env_text(name))) return w;
    }
    return std::optional<WidthSetting>{};
  }();
  return setting;
}

const std::optional<WidthSetting>& cores_width_setting() {
  static const std::optional<WidthSetting> setting =
      width_setting_from("KORVEL_WIDTH_CORES", env_text("KORVEL_WIDTH_CORES"));
  return setting;
}

std::string CpuPartitionSwitch::refusal() const {
  return "KORVEL_CPU_PARTITION=" + quoted(raw) + " is neither on nor off [refused:cpu_partition_switch]";
}

CpuPartitionSwitch cpu_partition_switch_setting_from(std::optional<std::string_view> text) {
  CpuPartitionSwitch s;
  // Empty text counts as off. The match is exact, so "ON" or "1" is refused, and `raw` keeps the
  // text for the refusal.
  if (!text || text->empty() || *text == "off") return s;
  s.state = *text == "on" ? CpuPartitionSwitch::State::kOn : CpuPartitionSwitch::State::kRefused;
  s.raw = std::string(*text);
  return s;
}

const CpuPartitionSwitch& cpu_partition_switch_setting() {
  static const CpuPartitionSwitch setting = cpu_partition_switch_setting_from(env_text("KORVEL_CPU_PARTITION"));
  return setting;
}

const std::optional<std::string>& service_cpus_text() {
  static const std::optional<std::string> text = env_text("KORVEL_SERVICE_CPUS");
  return text;
}

// ---------------------------------------------------------------------------
// Engine runtime: io_uring rings, ring pools, page buffers, page reads

uint64_t uring_qd(uint64_t dflt) {
  // The clamp covers the caller's default as well: 0 becomes 1 and 1000 becomes 256.
  return std::clamp<uint64_t>(env_u64("KORVEL_URING_QD", dflt), 1, 256);
}

std::string UringPoolEntries::refusal() const {
  return "RING POOL: KORVEL_URING_POOL_ENTRIES=" + raw +
         " is not a count (an integer >= 1); unset it or give one";
}

UringPoolEntries uring_pool_entries_from(std::optional<std::string_view> text) {
  UringPoolEntries s;
  if (!text) return s;
  const auto v = parse_count_trimmed(*text);
  // Zero entries count as malformed, so `value` is at least 1 whenever the state is kValid.
  const bool valid = v && *v >= 1;
  s.state = valid ? UringPoolEntries::State::kValid : UringPoolEntries::State::kMalformed;
  s.value = valid ? *v : 0;
  s.raw = std::string(*text);
  return s;
}

const UringPoolEntries& uring_pool_entries() {
  static const UringPoolEntries setting = uring_pool_entries_from(env_text("KORVEL_URING_POOL_ENTRIES"));
  return setting;
}

bool uring_sqpoll() { return env_is_on("KORVEL_URING_SQPOLL"); }

uint32_t uring_sqpoll_idle_ms() {
  const auto text = env_text("KORVEL_URING_SQPOLL_IDLE");
  // The bound makes the cast below exact: 4294967296 falls back to 2000 where a plain cast would
  // give 0.
  const auto v = text ? parse_bounded(*text, std::numeric_limits<uint32_t>::max()) : std::nullopt;
  return static_cast<uint32_t>(v.value_or(2000));
}

bool no_numa_bind_from(std::optional<std::string_view> text) noexcept { return text && is_on_text(*text); }

bool no_numa_bind() {
  static const bool on = no_numa_bind_from(env_text("KORVEL_NO_NUMA_BIND"));
  return on;
}

bool no_hugepage_from(std::optional<std::string_view> text) noexcept { return text && is_on_text(*text); }

bool no_hugepage() {
  static const bool on = no_hugepage_from(env_text("KORVEL_NO_HUGEPAGE"));
  return on;
}

uint64_t ring_wait_ms_from(std::optional<std::string_view> text) noexcept {
  // An explicit 0 is kept as 0; only unset or malformed text gives 2000.
  return (text ? parse_count(*text) : std::nullopt).value_or(2000);
}

uint64_t ring_wait_ms() {
  static const uint64_t ms = ring_wait_ms_from(env_text("KORVEL_RING_WAIT_MS"));
  return ms;
}

uint64_t spatial_prefetch_min_win_from(std::optional<std::string_view> text) noexcept {
  return (text ? parse_count_trimmed(*text) : std::nullopt).value_or(10);
}

uint64_t spatial_prefetch_min_win() {
  static const uint64_t pct = spatial_prefetch_min_win_from(env_text("KORVEL_SPATIAL_PREFETCH_MIN_WIN"));
  return pct;
}

// ---------------------------------------------------------------------------
// Index maintenance: the janitor

bool janitor_recur() { return !env_equals("KORVEL_JANITOR_RECUR", "0"); }
bool janitor_stats() { return env_equals("KORVEL_JANITOR_STATS", "1"); }

uint32_t janitor_share_pct_from(std::optional<std::string_view> text) noexcept {
  const auto v = text ? parse_bounded(trim_unicode_space(*text), std::numeric_limits<uint32_t>::max())
                      : std::nullopt;
  // Counts that fit in 32 bits are clamped, so 0 becomes 1 and 250 becomes 100. A larger one such
  // as 5000000000 has already been dropped by the bound and gives the default 5, not 100.
  return static_cast<uint32_t>(std::clamp<uint64_t>(v.value_or(5), 1, 100));
}

uint32_t janitor_share_pct() {
  static const uint32_t pct = janitor_share_pct_from(env_text("KORVEL_JANITOR_SHARE_PCT"));
  return pct;
}

// ---------------------------------------------------------------------------
// Shard log store

bool cas_odirect() { return env_is_on("KORVEL_CAS_ODIRECT"); }

uint64_t aia_lease_s_from(std::optional<std::string_view> text) noexcept {
  const uint64_t v = (text ? parse_count(*text) : std::nullopt).value_or(0);
  // Zero stands for "not given" here, so unset, malformed and 0 all lead to 30.
  return v == 0 ? uint64_t{30} : v;
}

uint64_t aia_lease_s() {
  static const uint64_t s = aia_lease_s_from(env_text("KORVEL_AIA_LEASE_S"));
  return s;
}

bool tier_stats() { return env_is_on("KORVEL_TIER_STATS"); }

uint64_t reopen_idx_chunk() {
  const uint64_t v = env_u64("KORVEL_REOPEN_IDX_CHUNK", 0);
  // As with the lease, 0 selects the default, so the returned chunk is never 0.
  return v == 0 ? uint64_t{8'000'000} : v;
}

bool skip_rebuild() { return env_equals("KORVEL_SKIP_REBUILD", "1"); }
bool one_lockfree() { return !env_is_off("KORVEL_ONE_LOCKFREE"); }
bool log_runway() { return env_is_on("KORVEL_LOG_RUNWAY"); }
std::optional<uint64_t> log_runway_margin_ms() { return env_count("KORVEL_LOG_RUNWAY_MARGIN_MS"); }

uint64_t log_runway_ahead_mib() {
  const auto v = env_count("KORVEL_LOG_RUNWAY_AHEAD_MB");
  // The minimum of 2 applies to a given count: 0 or 1 becomes 2, while unset or malformed text
  // gives 64.
  return v ? std::max<uint64_t>(*v, 2) : 64;
}

bool log_runway_wait_open() { return env_equals("KORVEL_LOG_RUNWAY_WAIT_OPEN", "1"); }

// ---------------------------------------------------------------------------
// Read path

bool fetch_arm_stats() { return env_equals("KORVEL_FETCH_ARM_STATS", "1"); }
uint64_t scan_resident_max_bytes() { return env_u64("KORVEL_SCAN_RESIDENT_MAX_BYTES", 8 * kGiB); }

// Presence alone decides, so KORVEL_PROFILE=0 or an empty value also turns it on.
bool profile_on() { return env_text("KORVEL_PROFILE").has_value(); }

bool warm_fan_from(std::optional<std::string_view> text) noexcept { return !(text && is_off_text(*text)); }

bool warm_fan() {
  static const bool on = warm_fan_from(env_text("KORVEL_WARM_FAN"));
  return on;
}

bool profile() { return env_text("KORVEL_PROFILE").has_value(); }

// ---------------------------------------------------------------------------
// Scans, owned objects, colocated images

bool colhist_magic() {
  const auto text = env_text("KORVEL_COLHIST_MAGIC");
  // Empty text turns this off just as "0" does, while an unset variable or "false" leaves it on.
  return !(text && (text->empty() || *text == "0"));
}

// Any value sets it, "0" and empty text included; the variable has to be unset to clear it.
bool no_avx_from(std::optional<std::string_view> text) noexcept { return text.has_value(); }

bool no_avx() {
  static const bool set = no_avx_from(env_text("KORVEL_NO_AVX"));
  return set;
}

bool fat_force() { return env_text("KORVEL_FAT_FORCE").has_value(); }

uint64_t coloc_ram_budget() {
  const auto v = env_count("KORVEL_COLOC_RAM_BUDGET");
  // A given budget is raised to at least 64 MiB, so a very small count cannot bring it near 0.
  return v ? std::max<uint64_t>(*v, 64 * kMiB) : 8 * kGiB;
}

bool edge8b() {
  const auto text = env_text("KORVEL_EDGE8B");
  return !(text && (text->empty() || *text == "0"));
}

// ---------------------------------------------------------------------------
// Partition walks

std::optional<uint64_t> walk_spill_fail_after_pages() {
  return env_count("KORVEL_WALK_SPILL_FAIL_AFTER_PAGES");
}

uint64_t walk_chunk_ranks(uint64_t walk_pool_bytes) {
  const auto raise = [](uint64_t v) { return v < 1024 ? uint64_t{1023} : v; };
  if (const auto v = env_count("KORVEL_WALK_CHUNK_RANKS")) return raise(*v);
  // The cap of 1048576 applies to the derived figure and not to a count from the environment. A
  // 512 MiB walk pool divides to 2097152 and is cut to the cap, which is reached from 256 MiB on.
  return std::min<uint64_t>(raise(walk_pool_bytes / 256), 1'048'576);
}

uint64_t walk_cut_cap_bytes(uint64_t node_memory) {
  // The 16 MiB minimum belongs to the default; a count from the environment is used as given, even
  // below it. Node memory of 8 GiB gives 512 MiB.
  return env_u64("KORVEL_WALK_CUT_CAP_BYTES", std::max(node_memory / 16, 16 * kMiB));
}

uint64_t walk_visited_cap_bytes(uint64_t node_memory) {
  // Twice the share of the cut cap: 8 GiB of node memory gives 1 GiB, and the minimum takes over
  // below 128 MiB.
  return env_u64("KORVEL_WALK_VISITED_CAP_BYTES", std::max(node_memory / 8, 16 * kMiB));
}

uint64_t walk_frontier_budget_pages() {
  const auto v = env_count("KORVEL_WALK_FRONTIER_BUDGET_PAGES");
  // Without a valid count the budget is the largest uint64_t, which in practice means no limit; a
  // given 0 is raised to 1 page.
  if (!v) return std::numeric_limits<uint64_t>::max();
  return std::max<uint64_t>(*v, 1);
}

uint32_t snh_gate_initial_from(std::optional<std::string_view> text) noexcept {
  if (!text) return 0u;
  // Text other than "open" or "dirty" gives the same 0 as an unset variable, with no refusal.
  return *text == "open" ? 1u : *text == "dirty" ? 2u : 0u;
}

uint32_t snh_gate_initial() {
  static const uint32_t mode = snh_gate_initial_from(env_text("KORVEL_SNH_GATE"));
  return mode;
}

// ---------------------------------------------------------------------------
// Vectors and ingest

std::optional<uint64_t> l2_width_from(std::optional<std::string_view> text, uint64_t pool_width) noexcept {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode_space(*text);
  // Raising the width to at least 1 keeps the clamp's bounds in order, since std::clamp is
  // undefined when the upper bound is below the lower. With a pool width of 16, "fan" gives 16,
  // "64" gives 16 and "0" gives 1.
  const uint64_t width = std::max<uint64_t>(pool_width, 1);
  if (t == "fan") return width;
  const auto count = parse_count(t);
  if (!count) return std::nullopt;
  return std::clamp<uint64_t>(*count, 1, width);
}

std::optional<uint64_t> l2_width(uint64_t pool_width) {
  // The text is read once; the pool width it is measured against is the
  // caller's.
  static const std::optional<std::string> text = env_text("KORVEL_L2_WIDTH");
  return l2_width_from(text, pool_width);
}

uint64_t ingest_block() {
  const auto v = env_count("KORVEL_INGEST_BLOCK");
  // A count below 16 is replaced by the default and not raised to 16: 8 gives 268435456, while 16
  // is kept.
  return v && *v >= 16 ? *v : uint64_t{268'435'456};
}

}  // namespace orvane_engine::runtime
