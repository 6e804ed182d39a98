#include "orvane_engine/src/colocate_stream/log_pass.hpp"

#include <fcntl.h>

#include <future>
#include <system_error>
#include <utility>

#include "orvane_engine/src/colocate_stream/arith_file.hpp"

namespace orvane_engine::colocate_stream {

namespace {

// The pass's reads: 2 MiB whole-page windows. With read-ahead, while the
// pass works through one window the next one in log order is read on a
// helper thread, so the device and the visitor work at once; a pass that
// jumps elsewhere (a run skip past the window read ahead) drops that read and
// reads where it goes.
class PassReader {
 public:
  PassReader(int fd, uint64_t end, const std::atomic<uint8_t>* stop, bool read_ahead)
      : fd_(fd), end_(end), stop_(stop), read_ahead_(read_ahead), buf_(kPassBuffer) {
    if (read_ahead_) ahead_buf_ = AlignedBuf(kPassBuffer);
  }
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
    if (ahead_.valid() && ahead_off_ == at && ahead_len_ == want) {
      IoStatus st = ahead_.get();
      if (!st.ok()) return st.error();
      std::swap(buf_, ahead_buf_);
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
  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0; }

  // Starts the read of the window at `at`, unless the pass ends first, a
  // stop is asked for (the pass then meets it at its next read), or no
  // thread can be had (the pass then reads it itself).
  void read_ahead(uint64_t at) {
    if (!read_ahead_ || at >= end_ || stopped()) return;
    const uint64_t len = std::min<uint64_t>(kPassBuffer, end_ - at);
    try {
      uint8_t* dst = ahead_buf_.data();
      const int fd = fd_;
      ahead_ = std::async(std::launch::async, [fd, dst, len, at] { return pread_exact(fd, dst, len, at); });
      ahead_off_ = at;
      ahead_len_ = len;
    } catch (const std::system_error&) {
    }
  }
  // Waits for a read ahead that the pass will not use.
  void drop_ahead() {
    if (ahead_.valid()) (void)ahead_.get();
  }

  int fd_;
  uint64_t end_;
  const std::atomic<uint8_t>* stop_;
  bool read_ahead_;
  AlignedBuf buf_;
  AlignedBuf ahead_buf_;
  uint64_t buf_off_ = 0;
  uint64_t buf_len_ = 0;
  std::future<IoStatus> ahead_;
  uint64_t ahead_off_ = 0;
  uint64_t ahead_len_ = 0;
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
