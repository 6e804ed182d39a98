#include "base/src/file_read.hpp"
#include "base/src/os_error.hpp"
#include "base/src/utf8.hpp"
#include "orvane_engine/src/opening/housekeeping.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/plane/idrun_file.hpp"

namespace orvane_engine::opening {

using io_conveyor::IoError;
using io_conveyor::IoStatus;

// ---- process probes --------------------------------------------------------

namespace {

std::optional<uint64_t> read_start_time(uint32_t pid) {
  const base::Result<std::string> stat_file = base::read_file("/proc/" + std::to_string(pid) + "/stat", 1 << 16);
  if (!stat_file.ok()) return std::nullopt;
  const std::string& stat_text = stat_file.value();
  // The command name is in parentheses and may hold anything; the fields
  // after its last ')' start at field 3.
  const size_t close = stat_text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat_text).substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (++field == 22) {
      uint64_t v = 0;
      const auto [p, ec] = std::from_chars(rest.data(), rest.data() + end, v);
      if (ec != std::errc() || p != rest.data() + end) return std::nullopt;
      return v;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> HousekeepingServices::pid_start_time(uint32_t pid) {
  // This process's own start time never changes: read it once.
  if (pid == self_pid()) {
    static const std::optional<uint64_t> self = read_start_time(static_cast<uint32_t>(::getpid()));
    return self;
  }
  return read_start_time(pid);
}

int HousekeepingServices::signal_zero(uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno;
}

uint32_t HousekeepingServices::self_pid() { return static_cast<uint32_t>(::getpid()); }

// ---- scratch names ---------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
std::optional<T> parse_digits(std::string_view s) {
  T v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    pieces.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

ScratchName parse_run_scratch(const std::vector<std::string_view>& pieces) {
  size_t last = pieces.size();
  while (last > 0 && all_digits(pieces[last - 1])) --last;
  // `last` is one past the last piece that is not all digits; at most one
  // all-digit piece may follow "run".
  if (last == 0 || pieces[last - 1] != "run" || pieces.size() - last > 1) return {};
  const size_t run_at = last - 1;
  for (size_t i = 0; i + 2 < run_at; ++i) {
    if (!all_digits(pieces[i]) || !all_digits(pieces[i + 1]) || !all_digits(pieces[i + 2])) continue;
    const auto pid = parse_digits<uint32_t>(pieces[i]);
    const auto start = parse_digits<uint64_t>(pieces[i + 1]);
    const auto seq = parse_digits<uint64_t>(pieces[i + 2]);
    if (!pid || !start || !seq) return {};
    return ScratchName{ScratchName::Kind::kRun, *pid, *start, *seq};
  }
  return {};
}

ScratchName parse_fat_scratch(const std::vector<std::string_view>& pieces) {
  if (pieces.size() < 4 || pieces[0] != "fat" || !all_digits(pieces[1]) || !all_digits(pieces[2])) return {};
  const bool img = pieces[3] == "img";
  const bool tmp = pieces[3] == "tmp" && pieces.size() == 4;
  if (!img && !tmp) return {};
  const auto pid = parse_digits<uint32_t>(pieces[1]);
  if (!pid || !parse_digits<uint64_t>(pieces[2])) return {};
  return ScratchName{ScratchName::Kind::kFat, *pid, 0, 0};
}

constexpr uint32_t kPidCeiling = 1u << 31;

bool writer_gone(const ScratchName& n, HousekeepingServices& svc, uint32_t self, std::optional<uint64_t> self_start) {
  if (n.pid == 0 || n.pid >= kPidCeiling) return false;
  if (n.kind == ScratchName::Kind::kRun) {
    if (n.pid == self && self_start && *self_start == n.start_time) return false;
    if (const std::optional<uint64_t> start = svc.pid_start_time(n.pid)) return *start != n.start_time;
    return svc.signal_zero(n.pid) == ESRCH;
  }
  if (n.pid == self) return false;
  return svc.signal_zero(n.pid) == ESRCH;
}

}  // namespace

ScratchName parse_scratch_name(std::string_view rest) {
  const std::vector<std::string_view> pieces = split_dots(rest);
  const ScratchName run = parse_run_scratch(pieces);
  return run.kind != ScratchName::Kind::kNone ? run : parse_fat_scratch(pieces);
}

uint64_t stale_scratch_sweep(const std::string& log_path, HousekeepingServices& svc) {
  const size_t slash = log_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : log_path.substr(0, slash));
  const std::string name = slash == std::string::npos ? log_path : log_path.substr(slash + 1);
  if (name.empty() || !base::utf8_valid(name)) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const uint32_t self = svc.self_pid();
  const std::optional<uint64_t> self_start = svc.pid_start_time(self);
  const std::string prefix = name + ".";
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix || !base::utf8_valid(entry)) continue;
    const ScratchName n = parse_scratch_name(entry.substr(prefix.size()));
    if (n.kind != ScratchName::Kind::kNone && writer_gone(n, svc, self, self_start)) doomed.emplace_back(entry);
  }
  ::closedir(d);
  uint64_t removed = 0;
  for (const std::string& f : doomed) {
    if (::unlink((dir + "/" + f).c_str()) == 0) ++removed;
  }
  runtime::counter_ledger_add(runtime::scratch_extra[runtime::ScratchExtra::kStaleRemoved], removed);
  return removed;
}

// ---- legacy image replacement ----------------------------------------------

namespace {

uint64_t file_size_or_zero(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void say(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

void parith_install(const std::string& log_path, HousekeepingServices& svc) {
  const std::string p = log_path + ".parith";
  const std::string pv = p + ".varith";
  if (!io::path_exists(p)) return;
  const std::optional<ArithHeaderFacts> live = svc.arith_header_check(log_path + ".arith");
  const std::optional<ArithHeaderFacts> q = svc.arith_header_check(p);
  const uint64_t log_size = file_size_or_zero(log_path);
  std::string reason;
  const bool fits = live && live->n_shards == 1 && live->slot_count != 0 && q && q->n_shards >= 2 &&
                    q->watermark <= log_size;
  if (fits) {
    bool renamed = true;
    bool vector_moved = false;
    if (io::path_exists(pv)) {
      vector_moved = ::rename(pv.c_str(), (log_path + ".varith").c_str()) == 0;
      if (!vector_moved) {
        reason = "the rename failed: " + base::os_error_text(errno);
        renamed = false;
      }
    }
    if (renamed && ::rename(p.c_str(), (log_path + ".arith").c_str()) != 0) {
      reason = "the rename failed: " + base::os_error_text(errno);
      renamed = false;
      // The partitioned vector image now sits beside the legacy image it
      // does not fit, and the open would refuse the pair; without it the
      // legacy image is served alone.
      if (vector_moved) ::unlink((log_path + ".varith").c_str());
    }
    if (renamed) {
      runtime::counter_ledger_add_one(runtime::legacy_image_extra[runtime::LegacyImageExtra::kPartitionedInstalled]);
      say("[arith] " + log_path +
          ": the LEGACY 1-of-1 image is REPLACED by its janitor-built partitioned image (shard " +
          std::to_string(q->shard_index) + " of " + std::to_string(q->n_shards) + ", watermark " +
          std::to_string(q->watermark) + "): installed at open by rename; the tail past it is replayed as on any open\n");
      return;
    }
  } else if (!live) {
    reason = q ? "there is no live image to replace" : "the .parith is not a complete image (a kill mid-build or mid-extend)";
  } else if (!q) {
    reason = "the .parith is not a complete image (a kill mid-build or mid-extend)";
  } else if (live->n_shards >= 2) {
    reason = "the live image is already partitioned (" + std::to_string(live->n_shards) + " shards)";
  } else if (live->slot_count == 0) {
    reason = "the live image is empty (no legacy layout to replace)";
  } else {
    reason = "the .parith (partition of " + std::to_string(q->n_shards) + ", watermark " +
             std::to_string(q->watermark) + ") does not fit this log (" + std::to_string(log_size) + " bytes)";
  }
  ::unlink(p.c_str());
  ::unlink(pv.c_str());
  say("[arith] " + log_path + ": a stale legacy-rebuild .parith was REMOVED (" + reason +
      "); the live image is served as it is\n");
}

// ---- torn ID-run plane -----------------------------------------------------

uint64_t plane_run_span_pages(uint64_t entries) {
  uint64_t data = std::max<uint64_t>((entries + 127) / 128, 1);
  uint64_t index = 0;
  uint64_t level = data;
  while (level > 504) {
    level = (level + 511) / 512;
    index += level;
  }
  return data + index + 1;
}

namespace {

constexpr uint64_t kPlanePage = 4096;

// Why the plane is torn (a run header the manifest names is not on the
// disk), or damaged (a run's pages are not those its header's digest was
// taken of), or neither.
struct PlaneVerdict {
  std::optional<std::string> torn;
  std::optional<std::string> damaged;
  IoStatus failure;
};

// Why the run's pages do not sum to its digest. A run written before runs
// carried one (a plane an older store kept, converted at the open) is taken
// as it is; the janitor's merges write its entries again with one.
PlaneVerdict judge_run_pages(int fd, const PlaneRunDescriptor& r, uint64_t span, const uint8_t* header) {
  const std::string at = "the run at page " + std::to_string(r.first_page);
  if (load_le64(header + 56) != plane::kRunDigested) return {};
  constexpr uint64_t kPiece = 256;  // pages a read
  std::vector<uint8_t> buf;
  uint64_t acc = plane::run_page_digest(0, header);
  for (uint64_t i = 1; i < span; i += kPiece) {
    const uint64_t n = std::min(kPiece, span - i);
    buf.resize(n * kPlanePage);
    if (IoStatus read = io::pread_exact(fd, buf.data(), buf.size(), (r.first_page + i) * kPlanePage); !read.ok()) {
      return {std::nullopt, std::nullopt, read.error()};
    }
    for (uint64_t k = 0; k < n; ++k) acc += plane::run_page_digest(i + k, buf.data() + k * kPlanePage);
  }
  if (acc != load_le64(header + 48)) return {std::nullopt, at + " does not match its digest", {}};
  return {};
}

PlaneVerdict judge_runs(const std::string& runs_path, const PlaneManifestRead& m) {
  const int fd = ::open(runs_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, std::nullopt, IoError::os(errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {std::nullopt, std::nullopt, IoError::os(errno)};
  const auto size = static_cast<uint64_t>(st.st_size);
  std::optional<std::string> damaged;
  std::vector<uint8_t> header(kPlanePage);
  for (const PlaneRunDescriptor& r : m.runs) {
    const uint64_t span = plane_run_span_pages(r.entries);
    const unsigned __int128 end = (static_cast<unsigned __int128>(r.first_page) + span) * kPlanePage;
    if (end > size) {
      return {"the manifest (gen " + std::to_string(m.generation) + ") names a run of " + std::to_string(span) +
                  " pages at page " + std::to_string(r.first_page) + " past the plane's end (" +
                  std::to_string(size) + " bytes)",
              std::nullopt,
              {}};
    }
    if (IoStatus read = io::pread_exact(fd, header.data(), kPlanePage, r.first_page * kPlanePage); !read.ok()) {
      return {std::nullopt, std::nullopt, read.error()};
    }
    const bool on_disk = container_family(header.data()) == kFamilyTx && header[1] == kTxRunHeader &&
                         load_le64(header.data() + 8) == kMagicRunHeader &&
                         load_le64(header.data() + 16) == r.entries && load_le64(header.data() + 24) == r.first_page &&
                         load_le64(header.data() + 32) == r.word2 && load_le64(header.data() + 40) == r.word3;
    if (!on_disk) {
      return {"the manifest (gen " + std::to_string(m.generation) + ") names a run at page " +
                  std::to_string(r.first_page) + " whose header is not on the disk",
              std::nullopt,
              {}};
    }
    // Every header is judged before any page is read: a torn plane is
    // answered as torn, whatever its other runs hold.
    if (!damaged) {
      PlaneVerdict v = judge_run_pages(fd, r, span, header.data());
      if (!v.failure.ok()) return v;
      damaged = std::move(v.damaged);
    }
  }
  return {std::nullopt, std::move(damaged), {}};
}

IoStatus remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return IoError::os(errno);
}

}  // namespace

IoStatus plane_torn_check(const std::string& log_path, HousekeepingServices& svc) {
  const PlaneManifestRead m = svc.plane_manifest_read(log_path);
  std::string reason;
  switch (m.kind) {
    case PlaneManifestRead::Kind::kAbsent:
      return {};
    case PlaneManifestRead::Kind::kError:
      return m.error;
    case PlaneManifestRead::Kind::kMalformed:
      reason = m.error.text();
      break;
    case PlaneManifestRead::Kind::kManifest: {
      PlaneVerdict v = judge_runs(log_path + ".runs", m);
      if (!v.failure.ok()) return v.failure;
      if (v.damaged && !v.torn) {
        // Lookups would answer from pages that are not the run's: the
        // plane and the image it was built beside go, and this open builds
        // both again from the log.
        say("[shard] " + log_path + ".runs: " + *v.damaged +
            "; not adopted, the open builds the plane and the image again from the log\n");
        if (IoStatus st = remove_if_present(log_path + ".runs"); !st.ok()) return st;
        return remove_if_present(log_path + ".arith");
      }
      if (!v.torn) return {};
      reason = *v.torn;
      break;
    }
  }
  const std::optional<ArithHeaderFacts> image = svc.arith_header_check(log_path + ".arith");
  if (image && image->slot_count != 0) {
    say("[ID-RUN] PLANE-TORN " + log_path + ": " + reason + ". KEPT: the image holds " +
        std::to_string(image->slot_count) +
        " dense slots (a mixed store), so the ids of the torn runs refuse by name; lever PLANE-REBUILD-FROM-LOG "
        "(mixed)\n");
    return {};
  }
  say("[ID-RUN] PLANE-TORN " + log_path + ": " + reason +
      ". The plane and the image are projections of the log: both removed; this open rebuilds them from the "
      "durable log\n");
  if (IoStatus st = remove_if_present(log_path + ".runs"); !st.ok()) return st;
  return remove_if_present(log_path + ".arith");
}

IoStatus open_housekeeping(const std::string& log_path, HousekeepingServices& svc) {
  stale_scratch_sweep(log_path, svc);
  parith_install(log_path, svc);
  return plane_torn_check(log_path, svc);
}

// ---- over the real files -----------------------------------------------------

std::optional<ArithHeaderFacts> StoreHousekeeping::arith_header_check(const std::string& arith_path) {
  auto facts = image::arith_header_check(arith_path);
  if (!facts) return std::nullopt;
  return ArithHeaderFacts{facts->slot_count, facts->watermark, facts->n_shards, facts->shard_index};
}

PlaneManifestRead StoreHousekeeping::plane_manifest_read(std::string_view log_path) {
  PlaneManifestRead out;
  auto read = plane::plane_manifest_read(log_path);
  if (!read.ok()) {
    const bool malformed = read.error().kind == plane::PlaneError::Kind::kInvalidData;
    out.kind = malformed ? PlaneManifestRead::Kind::kMalformed : PlaneManifestRead::Kind::kError;
    out.error = store::plane_error_to_io(read.error());
    return out;
  }
  if (!read.value()) return out;
  const plane::PlaneManifest& m = read.value()->manifest();
  out.kind = PlaneManifestRead::Kind::kManifest;
  out.generation = m.gen;
  for (const plane::RunDescriptor& r : m.runs) out.runs.push_back({r.page, r.entries, r.first_id, r.last_id});
  return out;
}

}  // namespace orvane_engine::opening
