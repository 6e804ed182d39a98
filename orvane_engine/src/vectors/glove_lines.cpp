#include "orvane_engine/src/vectors/glove_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/src/os_error.hpp"
#include "base/src/panic.hpp"
#include "base/src/regular_file.hpp"
#include "base/src/utf8.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/vectors/emb_table.hpp"

namespace orvane_engine::vectors {

namespace {

// Below this a piece costs the pool more than it saves.
constexpr uint64_t kMinPieceBytes = 1u << 20;
// Pieces per pool worker, so that a slow worker holds back little.
constexpr uint64_t kPiecesPerWorker = 4;
constexpr size_t kReadBytes = 8u << 20;

}  // namespace

void glove_lines_parse(std::string_view text, uint64_t from, uint64_t to, uint64_t min_comps, GloveLines& out) {
  const char* const b = text.data();
  out.utf8 = base::utf8_valid(text.substr(from, to - from));
  uint64_t pos = from;
  while (pos < to) {
    const void* found = std::memchr(b + pos, '\n', to - pos);
    const uint64_t nl = found != nullptr ? static_cast<uint64_t>(static_cast<const char*>(found) - b) : to;
    uint64_t end = nl;
    // Only a line that a newline ends drops its '\r'; the text's last line
    // keeps it.
    if (found != nullptr && end > pos && b[end - 1] == '\r') --end;
    const uint64_t start = pos;
    pos = nl + 1;
    uint64_t sp = start;
    while (sp < end && b[sp] != ' ') ++sp;
    if (sp == start) continue;
    const size_t mark = out.comps.size();
    if (sp < end) {
      uint64_t at = sp + 1;
      for (;;) {
        uint64_t next = at;
        while (next < end && b[next] != ' ') ++next;
        float f;
        if (parse_glove_f32(std::string_view(b + at, next - at), f)) out.comps.push_back(f);
        if (next >= end) break;
        at = next + 1;
      }
    }
    const uint64_t count = out.comps.size() - mark;
    if (count < min_comps) {
      out.comps.resize(mark);
      continue;
    }
    out.lines.push_back({start, mark, static_cast<uint32_t>(sp - start), static_cast<uint32_t>(count)});
  }
}

std::vector<uint64_t> glove_text_cuts(std::string_view text, uint64_t pieces) {
  std::vector<uint64_t> cuts{0};
  const uint64_t n = text.size();
  pieces = std::max<uint64_t>(pieces, 1);
  for (uint64_t k = 1; k < pieces; ++k) {
    uint64_t at = std::max(cuts.back(), n / pieces * k);
    if (at >= n) break;
    // A cut lands after the newline at or past its share's end.
    const void* found = std::memchr(text.data() + at, '\n', n - at);
    if (found == nullptr) break;
    at = static_cast<uint64_t>(static_cast<const char*>(found) - text.data()) + 1;
    if (at >= n) break;
    if (at > cuts.back()) cuts.push_back(at);
  }
  cuts.push_back(n);
  return cuts;
}

std::vector<GloveLines> glove_text_parse(std::string_view text, uint64_t min_comps) {
  const uint64_t width = std::max<uint64_t>(runtime::pool_size_once().width, 1);
  const uint64_t by_size = std::max<uint64_t>(text.size() / kMinPieceBytes, 1);
  const std::vector<uint64_t> cuts = glove_text_cuts(text, std::min(by_size, width * kPiecesPerWorker));
  const size_t pieces = cuts.size() - 1;
  std::vector<GloveLines> out(pieces);
  if (pieces == 1) {
    glove_lines_parse(text, cuts[0], cuts[1], min_comps, out[0]);
    return out;
  }
  std::vector<uint8_t> ran(pieces, 0);
  runtime::Tasks tasks;
  tasks.reserve(pieces);
  for (size_t i = 0; i < pieces; ++i) {
    tasks.emplace_back([&out, &ran, &cuts, text, min_comps, i] {
      glove_lines_parse(text, cuts[i], cuts[i + 1], min_comps, out[i]);
      ran[i] = 1;
    });
  }
  runtime::worker_pool_start();
  runtime::run_scoped_or_inline(std::move(tasks), 0, pieces);
  for (uint8_t r : ran) {
    if (r == 0) base::panic("every glove parse task ran");
  }
  return out;
}

base::Result<std::string> glove_file_read(const std::string& path) {
  auto opened = base::open_regular(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!opened.ok()) return base::error(opened.error().text());
  const int fd = opened.value().fd;
  std::string text;
  // The size is a first guess: a file that grows while it is read is read
  // to its end, as a read to end of file would.
  text.resize(static_cast<size_t>(opened.value().size()) + 1);
  size_t have = 0;
  while (true) {
    if (have == text.size()) text.resize(text.size() + std::max(text.size(), kReadBytes));
    const size_t want = std::min(text.size() - have, kReadBytes);
    const ssize_t n = ::read(fd, text.data() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::error(base::os_error_text(err));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(have);
  return text;
}

}  // namespace orvane_engine::vectors
