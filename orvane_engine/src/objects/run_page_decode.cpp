/*
 * Reads the lines that requests name by log offset, handing each request's bytes to a visitor or
 * appending them to a buffer. vector_run_page_visit collects the pages of all valid requests,
 * reads them in one batch, then walks the requests again in order. vector_run_page_decode is a
 * visitor on top of it that copies the lines and records where they went.
 */
#include "orvane_engine/src/objects/run_page_decode.hpp"

#include <algorithm>

#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::objects {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kReadDepth = 64;

// Lines past the durable log are never read: the page holding them may be
// short or not written yet.
bool request_end(const RunLinesRequest& r, uint64_t durable, uint64_t& end) {
  if (r.lines == 0) return false;
  const uint64_t bytes = 64 * uint64_t{r.lines};
  // Tested before the addition, since a wrapped end would look small and pass both bounds.
  if (r.locator > UINT64_MAX - bytes) return false;
  end = r.locator + bytes;
  return end <= r.limit && end <= durable;
}

}  // namespace

io::IoResult<void> vector_run_page_visit(store::ShardEngine& engine, std::span<const RunLinesRequest> requests,
                                         const RunLinesVisit& visit, bool resident_only) {
  // Loaded once and used in both passes, so a request judged valid in the second had its pages
  // gathered in the first.
  const uint64_t durable = engine.durable_end.load(std::memory_order_acquire);
  std::vector<uint64_t> pages;
  pages.reserve(requests.size());
  for (const RunLinesRequest& r : requests) {
    uint64_t end = 0;
    if (!request_end(r, durable, end)) continue;
    // Three lines at offset 4032 end at 4224, so pages 0 and 4096 are both wanted.
    for (uint64_t p = r.locator & ~(kPage - 1); p < end; p += kPage) pages.push_back(p);
  }
  if (pages.empty()) {
    for (size_t i = 0; i < requests.size(); ++i) visit(i, {});
    return {};
  }
  // Neighbouring requests often share a page; each page is asked for once.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  auto read = io::read_pages_batch(engine.pages(), engine.log_fd, io::kClassOwnFile, pages, kReadDepth, {},
                                   resident_only);
  if (!read.ok()) return read.error();
  const io::PageMap& map = read.value();
  std::vector<uint8_t> scratch;
  for (size_t i = 0; i < requests.size(); ++i) {
    const RunLinesRequest& r = requests[i];
    uint64_t end = 0;
    if (!request_end(r, durable, end)) {
      visit(i, {});
      continue;
    }
    const uint64_t first = r.locator & ~(kPage - 1);
    // The span points into the page map, which goes when this call returns, so a visitor must copy
    // what it wants to keep.
    if (end - first <= kPage) {
      const uint8_t* page = map.page(first);
      visit(i, page == nullptr ? std::span<const uint8_t>{}
                               : std::span<const uint8_t>(page + (r.locator - first), end - r.locator));
      continue;
    }
    scratch.clear();
    bool whole = true;
    for (uint64_t p = first; p < end; p += kPage) {
      const uint8_t* page = map.page(p);
      // One missing page makes the request absent; the part already gathered is not handed out.
      if (page == nullptr) {
        whole = false;
        break;
      }
      const uint64_t from = std::max(p, r.locator) - p;
      const uint64_t to = std::min(p + kPage, end) - p;
      scratch.insert(scratch.end(), page + from, page + to);
    }
    // The scratch is reused by the next request that spans pages, so this span is good only during
    // the visit.
    visit(i, whole ? std::span<const uint8_t>(scratch) : std::span<const uint8_t>{});
  }
  return {};
}

io::IoResult<std::vector<RunLinesSpan>> vector_run_page_decode(store::ShardEngine& engine,
                                                               std::span<const RunLinesRequest> requests,
                                                               std::vector<uint8_t>& out, bool resident_only) {
  std::vector<RunLinesSpan> spans(requests.size());
  // This figure only sizes the buffer. The visit loads its own durable end, so a log that grows in
  // between costs at most another allocation.
  const uint64_t durable = engine.durable_end.load(std::memory_order_acquire);
  uint64_t bytes = 0;
  for (const RunLinesRequest& r : requests) {
    uint64_t end = 0;
    if (request_end(r, durable, end)) bytes += end - r.locator;
  }
  // Grown once: appended run by run, a batch of small runs moved its bytes
  // about ten times over.
  out.reserve(out.size() + bytes);
  auto visited = vector_run_page_visit(
      engine, requests,
      [&](size_t i, std::span<const uint8_t> lines) {
        if (lines.data() == nullptr) return;
        // The start is taken before the insert moves the end. A request skipped above keeps its
        // default span, with present false.
        spans[i] = {true, out.size(), lines.size()};
        out.insert(out.end(), lines.begin(), lines.end());
      },
      resident_only);
  // The visitor has not run when the read fails, so `out` still holds just its earlier bytes.
  if (!visited.ok()) return visited.error();
  return spans;
}

}  // namespace orvane_engine::objects
