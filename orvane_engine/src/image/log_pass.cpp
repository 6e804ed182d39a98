#include "orvane_engine/src/image/log_pass.hpp"

#include <fcntl.h>

#include <deque>
#include <future>
#include <system_error>
#include <utility>

#include "orvane_engine/src/image/arith_file.hpp"

namespace orvane_engine::colocate_stream {

namespace {

// The pass's reads: 2 MiB whole-page windows. With read-ahead, while the
// pass works through one window the next few in log order are read on helper
// threads (one window at a time left the device idle between reads), so the
// device and the visitor work at once; a pass that jumps elsewhere (a run
// skip past the windows read ahead) drops those reads and reads where it
// goes.
class PassReader {
 public:
  static constexpr size_t kAheadWindows = 4;

  PassReader(int fd, uint64_t end, const std::atomic<uint8_t>* stop, bool read_ahead)
      : fd_(fd), end_(end), stop_(stop), read_ahead_(read_ahead), buf_(kPassBuffer) {}
  PassReader(const PassReader&) = delete;
  PassReader& operator=(const PassReader&) = delete;
  ~PassReader() { drop_ahead(); }

  // Makes [off, off + len) readable; false when it lies past the scan end.
  IoResult<bool> hold(uint64_t off, uint64_t len) {
    if (off + len > end_) return false;
    if (off >= buf_off_ && off + len <= buf_off_ + buf_len_) return true;
    if (stopped()) return IoError::msg(kStopText, IoError::Kind::kInterrupted);
    uint64_t at = page_floor(off);
    uint64_t want = std::min<uint64_t>(kPassBuffer, end_ - at);
    if (!ahead_.empty() && ahead_.front().off == at && ahead_.front().len == want) {
      Window& w = ahead_.front();
      IoStatus st = w.done.get();
      std::swap(buf_, w.buf);
      spare_.push_back(std::move(w.buf));
      ahead_.pop_front();
      if (!st.ok()) return st.error();
    } else {
      drop_ahead();
      auto st = pread_exact(fd_, buf_.data(), want, at);
      if (!st.ok()) return st.error();
    }
    buf_off_ = at;
    buf_len_ = want;
    read_ahead(at + want);
    return off + len <= buf_off_ + buf_len_;
  }
  const uint8_t* at(uint64_t off) const { return buf_.data() + (off - buf_off_); }

 private:
  struct Window {
    uint64_t off = 0;
    uint64_t len = 0;
    AlignedBuf buf;
    std::future<IoStatus> done;  // after buf: a read still landing is waited for before its buffer goes
  };

  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0; }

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
        w.buf = AlignedBuf(kPassBuffer);
      } else {
        w.buf = std::move(spare_.back());
        spare_.pop_back();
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
  }
  // Waits for the reads ahead that the pass will not use.
  void drop_ahead() {
    for (Window& w : ahead_) {
      (void)w.done.get();
      spare_.push_back(std::move(w.buf));
    }
    ahead_.clear();
  }

  int fd_;
  uint64_t end_;
  const std::atomic<uint8_t>* stop_;
  bool read_ahead_;
  AlignedBuf buf_;
  uint64_t buf_off_ = 0;
  uint64_t buf_len_ = 0;
  std::vector<AlignedBuf> spare_;
  std::deque<Window> ahead_;
};

}  // namespace

IoResult<PassEnd> log_pass(const std::string& path, uint64_t start, uint64_t end, const RunClassifier& runs,
                           PassVisitor& visitor, const std::atomic<uint8_t>* stop, bool read_ahead) {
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
  PassReader reader(fd.value().get(), end, stop, read_ahead);
  auto ended_here = [&](uint64_t at) { return PassEnd{at, below_page}; };

  while (off < end) {
    auto held = reader.hold(off, kSlotBytes);
    if (!held.ok()) return held.error();
    const uint8_t* c = reader.at(off);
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

}  // namespace orvane_engine::colocate_stream
