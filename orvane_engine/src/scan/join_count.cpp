#include "orvane_engine/src/scan/join_count.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::scan {

io_conveyor::IoResult<uint64_t> join_count_cmp(store::ShardEngine& engine, std::span<const uint8_t> bytes, uint64_t field_offset,
                                  uint64_t op, uint64_t value) {
  if (std::string refusal = cmp_argument_refusal(op, field_offset); !refusal.empty()) {
    return io_conveyor::IoError::msg(std::move(refusal), io_conveyor::IoError::Kind::kInvalidInput);
  }
  const size_t n = bytes.size() / 8;
  if (n == 0) return uint64_t{0};
  std::vector<uint64_t> ids(n);
  std::memcpy(ids.data(), bytes.data(), 8 * n);

  const uint64_t w = std::max<uint64_t>(runtime::pool_size_once().width, 1);
  const size_t chunk = std::max<size_t>((n + w - 1) / w, 1);
  const size_t t = (n + chunk - 1) / chunk;
  std::vector<uint64_t> counts(t, 0);
  const uint8_t cmp = static_cast<uint8_t>(op);
  auto task = [&](size_t i) {
    const std::span<const uint64_t> mine(ids.data() + i * chunk, std::min(n, (i + 1) * chunk) - i * chunk);
    std::vector<uint8_t> buf(64 * mine.size(), 0);
    engine.access_log.note(mine);
    read::fetch_execute(engine, mine, buf.data(), buf.size());
    uint64_t count = 0;
    for (size_t j = 0; j < mine.size(); ++j) {
      const uint8_t* c = buf.data() + 64 * j;
      if ((c[0] & 0xF0) == 0x10 && cmp_passes(cmp, read_u64(c + field_offset), value)) ++count;
    }
    counts[i] = count;
  };
  if (t < 2) {
    task(0);
  } else {
    runtime::Tasks batch;
    for (size_t i = 0; i < t; ++i) batch.emplace_back([&task, i] { task(i); });
    runtime::worker_pool_start();
    runtime::run_scoped(std::move(batch));
  }
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

}  // namespace orvane_engine::scan
