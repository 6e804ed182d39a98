/*
 * Reads and writes file ranges through an io_uring ring, keeping a bounded number of requests in
 * flight and refilling as completions arrive. One routine splits a single range into fixed chunks;
 * the other takes a list of requests, shares the window among lanes in turn and lets a callback
 * judge each result. Both identify a completion by its user_data, since completions may come in
 * any order, and neither returns while the kernel may still write into the caller's buffer.
 */
#include "orvane_engine/src/shard/log_pages.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_engine/src/conv_counters.hpp"

namespace orvane_engine::shard {

namespace {

// Positions in the snapshot block.
constexpr size_t kDevicePageReads = 0;
constexpr size_t kPageReadCompletions = 1;

void count_submission() { counter_bump(counters::snapshot[kDevicePageReads], 1); }
void count_completions(uint64_t n) { counter_bump(counters::snapshot[kPageReadCompletions], n); }

// Ends a reader's use of `ring` on an error: nothing it submitted may still
// write into the caller's memory once the error is answered.
IoStatus fail_drained(RawRing& ring, IoError error) {
  (void)ring.drain();
  // The result of the drain is dropped so that the caller sees the error that came first.
  return error;
}

}  // namespace

// ---------------------------------------------------------------------------
// O_DIRECT chunk reads

IoStatus odirect_chunk_read(int fd, RawRing& ring, uint64_t offset, uint64_t len, uint8_t* dst, uint64_t valid) {
  if (len == 0) return {};
  // Rounded up: a length of two and a half chunks gives three, the last of them half as long.
  const uint64_t chunks = (len + kOdirectChunk - 1) / kOdirectChunk;
  const auto submit = [&](uint64_t k) {
    io_uring_sqe* sqe = ring.get_sqe();
    if (sqe == nullptr) return false;
    const uint64_t at = k * kOdirectChunk;
    sqe->opcode = IORING_OP_READ;
    sqe->fd = fd;
    sqe->off = offset + at;
    sqe->addr = reinterpret_cast<uintptr_t>(dst + at);
    sqe->len = static_cast<uint32_t>(std::min(kOdirectChunk, len - at));
    sqe->user_data = k;
    count_submission();
    return true;
  };

  uint64_t next = 0;
  // Later chunks are submitted only as earlier ones complete, so this first fill sets the depth
  // for the whole read.
  for (; next < std::min<uint64_t>(chunks, kOdirectChunksInFlight); ++next) {
    if (!submit(next)) return fail_drained(ring, IoError::msg("sq full"));
  }
  uint64_t done = 0;
  while (done < chunks) {
    auto entered = uring_enter(ring, 1);
    if (!entered.ok()) return fail_drained(ring, entered.error());
    uint64_t harvested = 0;
    for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
      const uint64_t k = cqe->user_data;
      const int32_t res = cqe->res;
      ring.cqe_seen();
      if (res < 0) return fail_drained(ring, IoError::os(-res));
      const uint64_t at = k * kOdirectChunk;
      // Bytes this chunk must deliver, given that only the first `valid` bytes of the range are
      // required. A chunk that begins at or past `valid` needs 0, so an empty read at the end of
      // the file passes; the comparison also keeps the unsigned subtraction from wrapping.
      const uint64_t needed = std::min({kOdirectChunk, len - at, valid > at ? valid - at : 0});
      if (static_cast<uint64_t>(res) < needed) {
        return fail_drained(ring, IoError::msg("short O_DIRECT read: the chunk at byte " + std::to_string(offset + at) +
                                                   " returned " + std::to_string(res) + " of the " +
                                                   std::to_string(needed) + " bytes needed",
                                               IoError::Kind::kUnexpectedEof));
      }
      count_completions(1);
      ++harvested;
    }
    ring.cq_publish();
    done += harvested;
    // One new chunk for each one harvested, which keeps the number in flight at its limit until
    // the chunks run out.
    for (uint64_t i = 0; i < harvested && next < chunks; ++i, ++next) {
      if (!submit(next)) return fail_drained(ring, IoError::msg("sq full"));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Waves

IoStatus wave_uring(RawRing& ring, uint32_t window, std::span<const WaveRequest> requests, uint32_t lanes,
                    uint32_t lane_depth, uint8_t* base, bool fixed, bool write, const WaveCheck& check) {
  if (requests.empty() || lanes == 0) return {};
  // A window of 0 would submit nothing, and the call would answer success with no request done.
  window = std::max<uint32_t>(window, 1);

  // The requests grouped by lane, list order kept within a lane.
  std::vector<uint32_t> lane_begin(lanes + 1, 0);
  for (const WaveRequest& r : requests) {
    if (r.lane >= lanes) throw std::logic_error("wave_uring: lane " + std::to_string(r.lane) + " of " +
                                                std::to_string(lanes));
    // Counted one place up so that the running sum below turns counts into start positions. With
    // three lanes and requests in lanes 2, 0, 2 the counts are 0, 1, 0, 2, the sums 0, 1, 1, 3,
    // and `order` becomes 1, 0, 2.
    ++lane_begin[r.lane + 1];
  }
  for (uint32_t l = 0; l < lanes; ++l) lane_begin[l + 1] += lane_begin[l];
  std::vector<uint32_t> order(requests.size());
  std::vector<uint32_t> cursor(lane_begin.begin(), lane_begin.end() - 1);
  for (uint32_t i = 0; i < requests.size(); ++i) order[cursor[requests[i].lane]++] = i;
  // The grouping moved the cursors to the ends of their lanes; from here on each marks its lane's
  // next unsent request.
  std::copy(lane_begin.begin(), lane_begin.end() - 1, cursor.begin());

  std::vector<uint32_t> lane_in_flight(lanes, 0);
  // True while a lane stands in the queue, so that it is never there twice.
  std::vector<bool> queued(lanes, false);
  std::deque<uint32_t> queue;
  const auto has_more = [&](uint32_t l) { return cursor[l] < lane_begin[l + 1]; };
  for (uint32_t l = 0; l < lanes; ++l) {
    if (has_more(l)) {
      queue.push_back(l);
      queued[l] = true;
    }
  }

  const uint8_t opcode = write ? (fixed ? IORING_OP_WRITE_FIXED : IORING_OP_WRITE)
                               : (fixed ? IORING_OP_READ_FIXED : IORING_OP_READ);
  uint32_t in_flight = 0;
  const auto fill = [&] {
    while (in_flight < window && !queue.empty()) {
      const uint32_t l = queue.front();
      queue.pop_front();
      queued[l] = false;
      const uint32_t index = order[cursor[l]];
      const WaveRequest& r = requests[index];
      io_uring_sqe* sqe = ring.get_sqe();
      if (sqe == nullptr) return false;
      sqe->opcode = opcode;
      sqe->fd = r.fd;
      sqe->off = r.offset;
      sqe->addr = reinterpret_cast<uintptr_t>(base + r.dest);
      sqe->len = r.len;
      // Used by the fixed opcodes only: the memory at `base` must then lie in the ring's
      // registered buffer 0.
      sqe->buf_index = 0;
      sqe->user_data = index;
      if (!write) count_submission();
      ++cursor[l];
      ++lane_in_flight[l];
      ++in_flight;
      // The lane goes to the back, so lanes take turns one request at a time. A lane at its depth
      // stays out until one of its requests completes. With depths of 0 and 1 alike, a lane has
      // one request in flight.
      if (has_more(l) && lane_in_flight[l] < lane_depth) {
        queue.push_back(l);
        queued[l] = true;
      }
    }
    return true;
  };

  if (!fill()) return fail_drained(ring, IoError::msg("wave_uring: submission queue full"));
  std::optional<IoError> first_error;
  while (in_flight > 0) {
    auto entered = uring_enter(ring, 1);
    if (!entered.ok()) {
      // An interrupted wait loses nothing: the requests are still in flight, so the wait is
      // repeated.
      if (entered.error().os_error == EINTR) continue;
      return fail_drained(ring, entered.error());
    }
    uint64_t harvested = 0;
    for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
      const WaveRequest& r = requests[cqe->user_data];
      const int32_t res = cqe->res;
      ring.cqe_seen();
      ++harvested;
      if (!write && res > 0) disk_read_add(r.file_key, static_cast<uint64_t>(res));
      --lane_in_flight[r.lane];
      --in_flight;
      // Only the first failure is kept, and `check` is not called after it. It receives the raw
      // result, negative errno and short counts included, and is alone in deciding what counts as
      // an error.
      if (!first_error) {
        IoStatus judged = check(r, res);
        if (!judged.ok()) first_error = judged.error();
      }
      // No depth test is needed, as the completion just counted has freed a place in this lane.
      if (!queued[r.lane] && has_more(r.lane)) {
        queue.push_back(r.lane);
        queued[r.lane] = true;
      }
    }
    ring.cq_publish();
    if (!write) count_completions(harvested);
    // After an error nothing new is sent, but the loop goes on until in_flight is 0, so the error
    // is answered with no request outstanding.
    if (!first_error && !fill()) return fail_drained(ring, IoError::msg("wave_uring: submission queue full"));
  }
  if (first_error) return *first_error;
  return {};
}

}  // namespace orvane_engine::shard
