// One pass over a shard log in 2 MiB whole-page reads, as the arith builds
// read it: containers in log order, run bodies skipped by the log store's run
// classifier, the first all-zero container ending the log, and the two counts
// an arith commit record carries, kept per page so that a pass ending inside
// a page answers the counts below that page.
//
// Thread-safety: one pass per call, on the calling thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_engine/src/image/build_frame.hpp"

namespace orvane_engine::image {

// The log store's verdict on a family-0xE container.
struct RunVerdict {
  enum class Kind : uint8_t {
    kNotRun,   // classify it like any container
    kRun,      // a RUN header whose run fits: skip `length` bytes from its offset
    kGridRun,  // a grid run header: the next 4096 bytes list `count` RUN headers; skip `length`
    kEndsLog,  // misplaced, or reaching past the scan end: the usable log ends here
    kInvalid,  // refused: `text` says why
  };
  Kind kind = Kind::kNotRun;
  uint64_t length = 0;
  uint32_t count = 0;
  std::string text;
};

struct ListedRunHeader {
  uint64_t offset = 0;
  std::array<uint8_t, 64> container{};
};

struct ListedRunHeaders {
  enum class Kind : uint8_t { kListed, kEndsLog, kRefused };
  Kind kind = Kind::kListed;
  std::vector<ListedRunHeader> headers;
  std::string text;
};

// What the passes ask of the log store about runs. Either member may be
// empty: no container is then a run header, and no page lists any.
struct RunClassifier {
  std::function<RunVerdict(const uint8_t* container, uint64_t offset, uint64_t scan_end)> classify;
  std::function<ListedRunHeaders(const uint8_t* page, uint64_t header_offset, uint32_t count, uint64_t scan_end)>
      page_headers;
};

struct PassCounts {
  uint64_t versioned = 0;  // non-empty containers with a non-zero generation
  uint64_t stub_kind = 0;  // (byte 0 & 0xF1) = 0x01 with byte 1 bit 0 clear
};

struct PassEnd {
  uint64_t end = 0;     // the first all-zero container, the run verdict that ended it, or the scan end
  PassCounts counts;    // below end's page when the pass ended inside the log, else all
};

// What a pass hands on.
class PassVisitor {
 public:
  virtual ~PassVisitor() = default;
  // Every container outside run bodies that is not a run header.
  virtual IoStatus container(uint64_t offset, const uint8_t* c) = 0;
  // `count` such containers side by side from `offset` (at `c`), as the
  // pass found them in one read; each goes to container() unless a visitor
  // folds a stretch at once.
  virtual IoStatus containers(uint64_t offset, const uint8_t* c, size_t count) {
    for (size_t k = 0; k < count; ++k) {
      auto st = container(offset + 64 * k, c + 64 * k);
      if (!st.ok()) return st;
    }
    return {};
  }
  // Grid-cell RUN headers ((byte 1 & 0xFC) = 0x88), also those a grid run's
  // page lists.
  virtual IoStatus grid_cell_header(uint64_t offset, const uint8_t* c) = 0;
};

enum class PassReadAhead : uint8_t { kNone, kThreads, kRing };

// The reads of a pass that its visitor goes on pointing into after the pass
// moved past them (a fold that keeps a stretch's bytes where they were read
// instead of copying them), up to a bound. A pass given one takes its
// buffers from the process's spare reads and gives back what it did not
// keep; the kept ones go back when this is destroyed, so that the next pass
// reads into memory that is already faulted in.
//
// Thread-safety: one owner.
class KeptWindows {
 public:
  explicit KeptWindows(uint64_t most_bytes = 0) : most_(most_bytes) {}
  ~KeptWindows();
  KeptWindows(KeptWindows&&) noexcept = default;
  KeptWindows& operator=(KeptWindows&& other) noexcept;
  KeptWindows(const KeptWindows&) = delete;
  KeptWindows& operator=(const KeptWindows&) = delete;

  // For the visitor, inside containers(): whether the read holding the
  // bytes it was handed may still be kept, and the claim that keeps it.
  bool room() const { return (kept_.size() + 1) * kPassBuffer <= most_; }
  void claim() { claimed_ = true; }

  // For the pass.
  bool take_claim() { return std::exchange(claimed_, false); }
  void keep(AlignedBuf buf) { kept_.push_back(std::move(buf)); }
  // Takes over what `other` kept.
  void absorb(KeptWindows other);
  uint64_t kept_bytes() const { return kept_.size() * kPassBuffer; }
  // A read buffer of kPassBuffer bytes, spare or fresh; and one given back.
  static AlignedBuf window();
  static void give_back(AlignedBuf buf);

 private:
  void release();

  std::vector<AlignedBuf> kept_;
  uint64_t most_ = 0;
  bool claimed_ = false;
};

inline constexpr const char* kStopText = "build stopped: its janitor was asked to stop";

// Log bytes held in memory beside the file: a pass that is handed a window
// a source holds whole copies it from there instead of reading the device.
// A source answers only bytes that are durable in the log and that nothing
// rewrites, so what the pass sees is what the file holds.
class LogBytesSource {
 public:
  virtual ~LogBytesSource() = default;
  // Copies [at, at + len) to dst and answers true when it holds all of it;
  // false, and dst untouched, otherwise.
  virtual bool fill(uint64_t at, uint64_t len, uint8_t* dst) const = 0;
};

// While alive, the passes of this thread over the log at `path` (and no
// other file) take what `source` holds from it. Scopes nest; the innermost
// one answers.
class LogSourceScope {
 public:
  LogSourceScope(const LogBytesSource* source, const std::string& path);
  ~LogSourceScope();
  LogSourceScope(const LogSourceScope&) = delete;
  LogSourceScope& operator=(const LogSourceScope&) = delete;

  // The source of this thread for `path`, if any.
  static const LogBytesSource* for_path(const std::string& path);

 private:
  const LogBytesSource* source_;
  const std::string* path_;
  LogSourceScope* outer_;
};

// Reads [page_floor(start), end) of the log at `path` (O_DIRECT, else
// buffered; end 0 or past the page-rounded size means that size). Before
// every read a non-zero `*stop` ends the pass with the interrupted stop text.
// A refused run header ends it with invalid data "{path}: {text}".
// `read_ahead` keeps the next windows in flight while the visitor works:
// kThreads on helper threads (a pass that only reads, the extension's tail
// scan), kRing through an io_uring ring of the pass's own, for callers that
// start no thread (the pack build); without a ring that pass reads in turn.
// With `keep`, a read whose window the visitor claimed during containers()
// is never reused: it moves into `keep` once the pass leaves it.
IoResult<PassEnd> log_pass(const std::string& path, uint64_t start, uint64_t end, const RunClassifier& runs,
                           PassVisitor& visitor, const std::atomic<uint8_t>* stop,
                           PassReadAhead read_ahead = PassReadAhead::kNone, KeptWindows* keep = nullptr);

}  // namespace orvane_engine::image
