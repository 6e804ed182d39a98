#include "orvane_engine/src/image/log_pass.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::image {

namespace {

// The pass's reads: 2 MiB whole-page windows. With read-ahead, while the
// pass works through one window the next few in log order are in flight, on
// helper threads or through an io_uring ring of the pass's own (one window
// at a time left the device idle between reads), so the device and the
// visitor work at once; a pass that jumps elsewhere (a run skip past the
// windows read ahead) drops those reads and reads where it goes.
class PassReader {
 public:
  static constexpr size_t kAheadWindows = 4;

  PassReader(int fd, uint64_t end, const std::atomic<uint8_t>* stop, PassReadAhead mode, KeptWindows* keep,
             const LogBytesSource* source)
      : fd_(fd),
        source_(source),
        end_(end),
        stop_(stop),
        read_ahead_(mode != PassReadAhead::kNone),
        keep_(keep),
        buf_(keep != nullptr ? KeptWindows::window() : AlignedBuf(kPassBuffer)) {
    if (mode == PassReadAhead::kRing) {
      // No ring: the pass reads each window itself rather than start threads.
      auto ring = io_conveyor::Ring::setup(2 * kAheadWindows, io_uring_params{});
      if (ring.ok()) {
        ring_.emplace(std::move(ring).value());
      } else {
        read_ahead_ = false;
      }
    }
  }
  PassReader(const PassReader&) = delete;
  PassReader& operator=(const PassReader&) = delete;
  ~PassReader() {
    drop_ahead();
    if (keep_ == nullptr) return;
    if (keep_current_) {
      keep_->keep(std::move(buf_));
    } else {
      KeptWindows::give_back(std::move(buf_));
    }
    for (AlignedBuf& b : spare_) KeptWindows::give_back(std::move(b));
  }
  // The window now held goes to the keep once the pass leaves it.
  void keep_current() { keep_current_ = true; }

  // Makes [off, off + len) readable; false when it lies past the scan end.
  IoResult<bool> hold(uint64_t off, uint64_t len) {
    if (off + len > end_) return false;
    if (off >= buf_off_ && off + len <= buf_off_ + buf_len_) return true;
    if (stopped()) return IoError::msg(kStopText, IoError::Kind::kInterrupted);
    uint64_t at = page_floor(off);
    uint64_t want = std::min<uint64_t>(kPassBuffer, end_ - at);
    if (!ahead_.empty() && ahead_.front().off == at && ahead_.front().len == want) {
      Window& w = ahead_.front();
      IoStatus st = ring_ ? landed(w) : w.done.get();
      if (keep_current_) {
        keep_->keep(std::move(buf_));
        buf_ = std::move(w.buf);
        keep_current_ = false;
      } else {
        std::swap(buf_, w.buf);
        spare_.push_back(std::move(w.buf));
      }
      ahead_.pop_front();
      if (!st.ok()) return st.error();
    } else {
      drop_ahead();
      if (keep_current_) {
        keep_->keep(std::move(buf_));
        buf_ = fresh_window();
        keep_current_ = false;
      }
      if (source_ == nullptr || !source_->fill(at, want, buf_.data())) {
        auto st = pread_exact(fd_, buf_.data(), want, at);
        if (!st.ok()) return st.error();
      }
    }
    buf_off_ = at;
    buf_len_ = want;
    read_ahead(at + want);
    return off + len <= buf_off_ + buf_len_;
  }
  const uint8_t* at(uint64_t off) const { return buf_.data() + (off - buf_off_); }
  // Where the bytes held end.
  uint64_t held_end() const { return buf_off_ + buf_len_; }

 private:
  struct Window {
    uint64_t off = 0;
    uint64_t len = 0;
    AlignedBuf buf;
    std::future<IoStatus> done;  // after buf: a read still landing is waited for before its buffer goes
    // Through the ring: the read's tag, and its result once its cqe came.
    uint64_t tag = 0;
    bool arrived = false;
    int32_t res = 0;
  };

  // Waits for the front window's cqe (others that arrive first are marked),
  // then completes a short read in place.
  IoStatus landed(Window& w) {
    while (!w.arrived) {
      if (ring_->cq_ready() == 0) {
        const int n = ring_->submit(1);
        if (n == -EINTR) continue;
        if (n < 0) return IoError::os(-n);
      }
      while (io_uring_cqe* cqe = ring_->peek_cqe()) {
        for (Window& a : ahead_) {
          if (a.tag == cqe->user_data) {
            a.arrived = true;
            a.res = cqe->res;
            in_flight_gauge(-1);
          }
        }
        ring_->cqe_seen();
      }
      ring_->cq_publish();
    }
    if (w.res < 0) return IoError::os(-w.res);
    const uint64_t got = static_cast<uint64_t>(w.res);
    if (got >= w.len) return {};
    return pread_exact(fd_, w.buf.data() + got, w.len - got, w.off + got);
  }

  void in_flight_gauge(int d) {
    if (io::thread_background_io) return;
    if (d > 0) {
      io::foreground_reads_in_flight.fetch_add(1, std::memory_order_relaxed);
    } else {
      runtime::gauge_sub(io::foreground_reads_in_flight, 1);
    }
  }

  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0; }

  AlignedBuf fresh_window() const { return keep_ != nullptr ? KeptWindows::window() : AlignedBuf(kPassBuffer); }

  // Keeps the windows after `next` in flight, unless the pass ends first, a
  // stop is asked for (the pass then meets it at its next read), or no
  // thread can be had (the pass then reads them itself).
  void read_ahead(uint64_t next) {
    if (!read_ahead_) return;
    uint64_t at = ahead_.empty() ? next : ahead_.back().off + ahead_.back().len;
    while (ahead_.size() < kAheadWindows && at < end_ && !stopped()) {
      const uint64_t len = std::min<uint64_t>(kPassBuffer, end_ - at);
      Window w;
      w.off = at;
      w.len = len;
      if (spare_.empty()) {
        w.buf = fresh_window();
      } else {
        w.buf = std::move(spare_.back());
        spare_.pop_back();
      }
      if (source_ != nullptr && source_->fill(at, len, w.buf.data())) {
        // Held in memory: the window is there at once, with no read.
        if (ring_) {
          w.arrived = true;
          w.res = static_cast<int32_t>(len);
        } else {
          std::promise<IoStatus> ready;
          ready.set_value(IoStatus{});
          w.done = ready.get_future();
        }
        ahead_.push_back(std::move(w));
        at += len;
        continue;
      }
      if (ring_) {
        io_uring_sqe* sqe = ring_->get_sqe();
        if (sqe == nullptr) {
          spare_.push_back(std::move(w.buf));
          break;
        }
        sqe->opcode = IORING_OP_READ;
        sqe->fd = fd_;
        sqe->off = at;
        sqe->addr = reinterpret_cast<uintptr_t>(w.buf.data());
        sqe->len = static_cast<uint32_t>(len);
        sqe->user_data = w.tag = ++tags_;
        in_flight_gauge(1);
        ahead_.push_back(std::move(w));
        at += len;
        continue;
      }
      try {
        uint8_t* dst = w.buf.data();
        const int fd = fd_;
        w.done = std::async(std::launch::async, [fd, dst, len, at] { return pread_exact(fd, dst, len, at); });
      } catch (const std::system_error&) {
        spare_.push_back(std::move(w.buf));
        return;
      }
      ahead_.push_back(std::move(w));
      at += len;
    }
    if (ring_ && ring_->submit(0) < 0) drop_ahead();
  }
  // Waits for the reads ahead that the pass will not use.
  void drop_ahead() {
    if (ring_) {
      // Nothing may still land in a buffer once it is spare.
      (void)ring_->drain();
      for (Window& w : ahead_) {
        if (!w.arrived) in_flight_gauge(-1);
      }
    }
    for (Window& w : ahead_) {
      if (w.done.valid()) (void)w.done.get();
      spare_.push_back(std::move(w.buf));
    }
    ahead_.clear();
  }

  int fd_;
  const LogBytesSource* source_;
  uint64_t end_;
  const std::atomic<uint8_t>* stop_;
  bool read_ahead_;
  KeptWindows* keep_;
  bool keep_current_ = false;
  AlignedBuf buf_;
  uint64_t buf_off_ = 0;
  uint64_t buf_len_ = 0;
  std::vector<AlignedBuf> spare_;
  std::deque<Window> ahead_;
  std::optional<io_conveyor::Ring> ring_;  // last: drained (in drop_ahead) before the buffers go
  uint64_t tags_ = 0;
};

// The spare reads of passes given a keep: at most this many, so that what
// stays allocated between refreshes is bounded.
constexpr size_t kSpareWindows = 64;

struct SpareWindows {
  std::mutex mu;
  std::vector<AlignedBuf> bufs;  // under mu
};

SpareWindows& spare_windows() {
  static SpareWindows spares;
  return spares;
}

// The longest stretch of containers handed on at once.
constexpr uint64_t kStretchBytes = 4 * kPage;

}  // namespace

thread_local LogSourceScope* g_source_scope = nullptr;

LogSourceScope::LogSourceScope(const LogBytesSource* source, const std::string& path)
    : source_(source), path_(&path), outer_(g_source_scope) {
  g_source_scope = this;
}

LogSourceScope::~LogSourceScope() { g_source_scope = outer_; }

const LogBytesSource* LogSourceScope::for_path(const std::string& path) {
  for (const LogSourceScope* s = g_source_scope; s != nullptr; s = s->outer_) {
    if (*s->path_ == path) return s->source_;
  }
  return nullptr;
}

KeptWindows::~KeptWindows() { release(); }

KeptWindows& KeptWindows::operator=(KeptWindows&& other) noexcept {
  if (this != &other) {
    release();
    kept_ = std::move(other.kept_);
    most_ = other.most_;
    claimed_ = other.claimed_;
  }
  return *this;
}

void KeptWindows::absorb(KeptWindows other) {
  for (AlignedBuf& b : other.kept_) kept_.push_back(std::move(b));
  other.kept_.clear();
  most_ = std::max(most_, other.most_);
}

void KeptWindows::release() {
  for (AlignedBuf& b : kept_) give_back(std::move(b));
  kept_.clear();
}

AlignedBuf KeptWindows::window() {
  SpareWindows& spares = spare_windows();
  {
    std::lock_guard<std::mutex> lock(spares.mu);
    if (!spares.bufs.empty()) {
      AlignedBuf b = std::move(spares.bufs.back());
      spares.bufs.pop_back();
      return b;
    }
  }
  return AlignedBuf(kPassBuffer);
}

void KeptWindows::give_back(AlignedBuf buf) {
  if (buf.size() != kPassBuffer) return;
  SpareWindows& spares = spare_windows();
  std::lock_guard<std::mutex> lock(spares.mu);
  if (spares.bufs.size() < kSpareWindows) spares.bufs.push_back(std::move(buf));
}

IoResult<PassEnd> log_pass(const std::string& path, uint64_t start, uint64_t end, const RunClassifier& runs,
                           PassVisitor& visitor, const std::atomic<uint8_t>* stop, PassReadAhead read_ahead,
                           KeptWindows* keep) {
  auto fd = open_direct_or_buffered(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  auto size = file_size(fd.value().get());
  if (!size.ok()) return size.error();
  uint64_t limit = page_floor(size.value());
  if (end == 0 || end > limit) end = limit;
  uint64_t off = page_floor(start);
  PassCounts counts;
  PassCounts below_page;
  uint64_t counted_page = ~uint64_t{0};
  PassReader reader(fd.value().get(), end, stop, read_ahead, keep, LogSourceScope::for_path(path));
  auto ended_here = [&](uint64_t at) { return PassEnd{at, below_page}; };

  while (off < end) {
    auto held = reader.hold(off, kSlotBytes);
    if (!held.ok()) return held.error();
    const uint8_t* c = reader.at(off);
    // The containers held from here up to the first that ends the log or
    // may be a run header are counted and handed on as one stretch: per
    // container, the checks below cost more than the folds behind them. A
    // stretch is at most a few pages, so that the visitor finds its bytes
    // still in the cache that counting them brought them into.
    uint64_t k = off;
    const uint64_t held_to = std::min({reader.held_end(), end, off + kStretchBytes});
    for (; k + kSlotBytes <= held_to; k += kSlotBytes) {
      const uint8_t* x = c + (k - off);
      // The window was just written by the device, so none of it is in the
      // cache: asking for the lines ahead keeps the loop off memory stalls.
      __builtin_prefetch(x + 2048);
      if (page_floor(k) != counted_page) {
        counted_page = page_floor(k);
        below_page = counts;
      }
      if (container_is_zero(x) || (container_family(x) == 0xE && runs.classify)) break;
      if (container_generation(x) != 0) ++counts.versioned;
      if ((x[0] & 0xF1) == 0x01 && (x[1] & 1) == 0) ++counts.stub_kind;
    }
    if (k > off) {
      auto st = visitor.containers(off, c, (k - off) / kSlotBytes);
      if (keep != nullptr && keep->take_claim()) reader.keep_current();
      if (!st.ok()) return st.error();
      off = k;
      continue;
    }
    if (page_floor(off) != counted_page) {
      counted_page = page_floor(off);
      below_page = counts;
    }
    if (container_is_zero(c)) return ended_here(off);
    if (container_generation(c) != 0) ++counts.versioned;
    if ((c[0] & 0xF1) == 0x01 && (c[1] & 1) == 0) ++counts.stub_kind;

    RunVerdict verdict;
    if (container_family(c) == 0xE && runs.classify) verdict = runs.classify(c, off, end);
    switch (verdict.kind) {
      case RunVerdict::Kind::kNotRun: {
        auto st = visitor.container(off, c);
        if (!st.ok()) return st.error();
        off += kSlotBytes;
        continue;
      }
      case RunVerdict::Kind::kRun: {
        if (is_grid_cell_run_header(c)) {
          auto st = visitor.grid_cell_header(off, c);
          if (!st.ok()) return st.error();
        }
        off += std::max<uint64_t>(verdict.length, kSlotBytes);
        continue;
      }
      case RunVerdict::Kind::kGridRun: {
        uint64_t header_off = off;
        auto page_held = reader.hold(header_off + kSlotBytes, kPage);
        if (!page_held.ok()) return page_held.error();
        if (!page_held.value()) return ended_here(header_off);
        ListedRunHeaders listed;
        if (runs.page_headers) {
          listed = runs.page_headers(reader.at(header_off + kSlotBytes), header_off, verdict.count, end);
        }
        if (listed.kind == ListedRunHeaders::Kind::kEndsLog) return ended_here(header_off);
        if (listed.kind == ListedRunHeaders::Kind::kRefused) {
          return IoError::msg(path + ": " + listed.text, IoError::Kind::kInvalidData);
        }
        for (const auto& h : listed.headers) {
          if (container_generation(h.container.data()) != 0) ++counts.versioned;
          if (is_grid_cell_run_header(h.container.data())) {
            auto st = visitor.grid_cell_header(h.offset, h.container.data());
            if (!st.ok()) return st.error();
          }
        }
        off = header_off + std::max<uint64_t>(verdict.length, kSlotBytes);
        continue;
      }
      case RunVerdict::Kind::kEndsLog:
        return ended_here(off);
      case RunVerdict::Kind::kInvalid:
        return IoError::msg(path + ": " + verdict.text, IoError::Kind::kInvalidData);
    }
  }
  return PassEnd{end, counts};
}

}  // namespace orvane_engine::image
