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
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/vectors/emb_table.hpp"

namespace orvane_engine::vectors {

namespace {

// One share's read: bytes of the file from `at` into buf[have..], as many as
// fit; 0 at the end of the file, or -errno.
int64_t share_pread(int fd, std::vector<char>& buf, uint64_t have, uint64_t at) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(at));
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// The lines that start in [from, to) of the file (to = UINT64_MAX: to its
// end), read through `buf`; 0 or an errno.
int parse_share(int fd, uint64_t from, uint64_t to, uint64_t min_comps, std::vector<char>& buf, GloveLines& out) {
  // buf[0, have) holds the file from `base`; `start` is where the next line
  // to take begins, once it is known.
  uint64_t base = from == 0 ? 0 : from - 1;
  uint64_t have = 0;
  bool started = from == 0;
  bool eof = false;
  uint64_t start = 0;  // into buf
  auto rows_of = [&out](std::string_view text) {
    for (const GloveLines::Line& l : out.lines) {
      const float* c = out.comps.data() + l.comp_at;
      out.rows.emplace_back(std::string(text.data() + l.word_at, l.word_len), std::vector<float>(c, c + l.comp_count));
    }
    out.lines.clear();
    out.comps.clear();
  };
  for (;;) {
    if (!eof) {
      if (have == buf.size()) buf.resize(2 * buf.size());
      const int64_t n = share_pread(fd, buf, have, base + have);
      if (n < 0) return static_cast<int>(-n);
      if (n == 0) eof = true;
      have += static_cast<uint64_t>(n);
    }
    const std::string_view text(buf.data(), have);
    if (!started) {
      // The share's first line starts after the first newline at or past
      // from - 1 (a line that starts before `from` is the share before's).
      const size_t nl = text.find('\n');
      if (nl == std::string_view::npos) {
        if (eof) return 0;
        base += have;
        have = 0;
        continue;
      }
      start = nl + 1;
      started = true;
    }
    // Complete lines from `start` whose start lies before `to`.
    uint64_t end = start;
    while (end < have && base + end < to) {
      const void* nl = std::memchr(buf.data() + end, '\n', have - end);
      if (nl == nullptr) {
        if (eof) end = have;
        break;
      }
      end = static_cast<uint64_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    }
    if (end > start) {
      if (out.utf8 && !base::utf8_valid(text.substr(start, end - start))) out.utf8 = false;
      glove_lines_parse(text, start, end, min_comps, out);
      rows_of(text);
    }
    if ((eof && end >= have) || base + end >= to) return 0;
    // Keep the line not yet whole at the window's front.
    std::memmove(buf.data(), buf.data() + end, have - end);
    base += end;
    have -= end;
    start = 0;
  }
}

}  // namespace

void glove_lines_parse(std::string_view text, uint64_t from, uint64_t to, uint64_t min_comps, GloveLines& out) {
  const char* const b = text.data();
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

base::Result<std::vector<GloveLines>> glove_file_parse(const std::string& path, uint64_t min_comps, uint64_t share,
                                                       uint64_t window) {
  auto opened = base::open_regular(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!opened.ok()) return base::error(opened.error().text());
  const int fd = opened.value().fd;
  const uint64_t size = opened.value().size();
  share = std::max<uint64_t>(share, 1);
  window = std::max<uint64_t>(window, 1);
  const uint64_t shares = std::max<uint64_t>(1, (size + share - 1) / share);
  std::vector<GloveLines> out(shares);
  std::vector<int> err(shares, 0);
  std::vector<uint8_t> ran(shares, 0);
  auto run = [&, fd](uint64_t k) {
    std::vector<char> buf(window);
    const uint64_t to = k + 1 == shares ? UINT64_MAX : (k + 1) * share;
    err[k] = parse_share(fd, k * share, to, min_comps, buf, out[k]);
    ran[k] = 1;
  };
  if (shares == 1) {
    run(0);
  } else {
    runtime::Tasks tasks;
    tasks.reserve(shares);
    for (uint64_t k = 0; k < shares; ++k) tasks.emplace_back([&run, k] { run(k); });
    runtime::worker_pool_start();
    runtime::run_scoped_or_inline(std::move(tasks), 0, shares);
  }
  ::close(fd);
  for (uint64_t k = 0; k < shares; ++k) {
    if (ran[k] == 0) base::panic("every glove parse task ran");
    if (err[k] != 0) return base::error(base::os_error_text(err[k]));
  }
  return out;
}

}  // namespace orvane_engine::vectors
