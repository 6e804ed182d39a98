/*
 * Reads the watermark trailer at the end of a fat image and judges the image against the live
 * shards. fat_image_state_text turns the last pages into rows or a refusal. fat_image_states opens
 * the image, calls it, and then checks placement, shard list, log identity and log offset in that
 * order, so the first difference decides the state. Rows and live shards are paired by index
 * throughout, which is why the shard lists are compared before any row is judged.
 */
#include "orvane_engine/src/fatnode/fat_trailer.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/log_pages.hpp"

namespace orvane_engine::fatnode {

namespace {

constexpr uint64_t kW1 = magic_of("KORVELW1");
constexpr uint64_t kW2 = magic_of("KORVELW2");
constexpr uint64_t kW3 = magic_of("KORVELW3");

// A refusal that is not retired, which fat_image_states reports as invalid.
TrailerRefusal other(std::string text) { return TrailerRefusal{false, std::move(text)}; }

std::string list_text(const std::vector<uint64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

}  // namespace

TrailerAnswer fat_image_state_text(ShardEngine& store, bool accept_w2) {
  auto size = io::file_size(store.log_fd);
  if (!size.ok()) return other(size.error().text());
  const uint64_t len = size.value();
  // With at least two whole pages, the subtraction below cannot wrap and the last page is
  // complete.
  if (len < 2 * kPage || len % kPage != 0) {
    return other(std::to_string(len) + " bytes, no watermark trailer (an image built before r11.47, or truncated)");
  }
  const uint64_t last = len - kPage;
  const uint64_t one[] = {last};
  auto pages = io::log_pages_read(store.pages(), store.log_fd, 0, one, 1);
  if (!pages.ok()) return other("last page: " + pages.error().text());
  const uint8_t* page = pages.value().page(last);
  if (page == nullptr) return other("last page: not read");
  const uint8_t* t = page + 4032;
  const uint64_t magic = load_le64(t + 8);
  const uint64_t at56 = load_le64(t + 56);
  // The shape is required for the retired verdicts too: a misshapen page is refused as having no
  // usable trailer, whatever its magic says.
  const bool shaped = (t[0] >> 4) == 0x6 && (at56 == 0 || at56 == 64);
  // accept_w2 turns the choice round: only a W2 trailer is then read, and a current W3 one is
  // refused. W1 is refused as retired in both modes.
  bool take = false;
  if (shaped && magic == kW1) {
    return TrailerRefusal{true,
                          "built by the FAT-TOMB tie rule before EDGE-REINSERT-DEAD (a W1 trailer: a generation tie "
                          "went to the tombstone): retired by version"};
  }
  if (shaped && magic == kW2) {
    if (!accept_w2) {
      return TrailerRefusal{true,
                            "built before O4b forget-means-forget (a W2 trailer: a re-inserted source's out-edges "
                            "from before its forget came back): retired by version"};
    }
    take = true;
  }
  if (!take) {
    if (accept_w2) return other("not a retired W2 trailer");
    if (!shaped || magic != kW3) return other("no watermark trailer (an image built before r11.47)");
  }
  TrailerFacts f;
  const uint64_t g = load_le64(t + 16);
  f.second = load_le64(t + 24);
  f.placement = load_le64(t + 32);
  f.rows_at = load_le64(t + 40);
  const uint64_t j = g >= (uint64_t{1} << 59) ? UINT64_MAX : 32 * g + 64;
  // Rows and trailer are rounded up to whole pages. 126 rows need 4032 + 64 = 4096 bytes, one
  // page; 127 rows need 4128 bytes and so two pages.
  const uint64_t p = j / kPage + (j % kPage != 0);
  const uint64_t d = p > UINT64_MAX / kPage ? UINT64_MAX : kPage * p;
  const uint64_t h = f.rows_at;
  // The rows must start on a page border and their pages must end exactly at the end of the file.
  // The test against UINT64_MAX - d comes first so that h + d cannot wrap.
  if (h % kPage != 0 || d == UINT64_MAX || h > UINT64_MAX - d || h + d != len) {
    return other("the watermark footer names " + std::to_string(g) + " rows at " + std::to_string(h) +
                 ", which do not end the " + std::to_string(len) + "-byte file");
  }
  std::vector<uint8_t> buf;
  const uint8_t* rows = page;
  // When everything fits in the last page, the rows are parsed from the page already read.
  // Otherwise the pages are copied into one buffer, since the answer hands them out singly and the
  // loop below indexes the rows as one array.
  if (d != kPage) {
    std::vector<uint64_t> offs(p);
    for (uint64_t i = 0; i < p; ++i) offs[i] = h + kPage * i;
    auto more = io::log_pages_read(store.pages(), store.log_fd, 0, offs, p);
    if (!more.ok()) return other("trailer: " + more.error().text());
    buf.resize(d);
    for (uint64_t i = 0; i < p; ++i) {
      const uint8_t* pg = more.value().page(offs[i]);
      if (pg == nullptr) return other("trailer page " + std::to_string(offs[i]) + ": not read");
      std::copy(pg, pg + kPage, buf.begin() + static_cast<std::ptrdiff_t>(kPage * i));
    }
    rows = buf.data();
  }
  f.rows.resize(g);
  for (uint64_t i = 0; i < g; ++i) {
    const uint8_t* r = rows + 32 * i;
    f.rows[i] = WatermarkRow{load_le64(r), load_le64(r + 8), load_le64(r + 16), load_le64(r + 24)};
  }
  return f;
}

uint64_t image_file_identity(uint64_t dev, uint64_t ino, bool has_btime, int64_t btime_sec, uint32_t btime_nsec) {
  // An absent, negative or malformed birth time counts as 0, and the identity then rests on device
  // and inode alone.
  uint64_t born = 0;
  if (has_btime && btime_nsec < 1'000'000'000u && btime_sec >= 0) {
    born = static_cast<uint64_t>(btime_sec) * 1'000'000'000ull + btime_nsec;
  }
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t v : {dev, ino, born}) {
    // The bytes go in lowest first, so the result does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<uint8_t>(v >> (8 * i));
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

io::IoResult<uint64_t> image_file_identity_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    // A successful statx may still lack the birth time, so the mask decides. makedev joins the two
    // halves into the form that st_dev has in the fallback.
    return image_file_identity(makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino,
                               (sx.stx_mask & STATX_BTIME) != 0, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io::IoError::os(errno);
  return image_file_identity(st.st_dev, st.st_ino, false, 0, 0);
}

// The smallest power of two not below 8n/7 (rounded down), times 50, with n capped at 8,388,608.
// For n = 7 that is 8 and 400 bytes; for n = 8 the quotient is 9, which gives 16 and 800 bytes.
uint64_t table_bytes(uint64_t n) {
  const uint64_t m = std::min<uint64_t>(n, 8'388'608);
  if (m == 0) return 0;
  if (m == 1) return 50;
  const uint64_t want = 8 * m / 7;
  uint64_t p = 1;
  while (p < want) p <<= 1;
  return 50 * p;
}

MemoryEstimate image_memory_estimate(std::span<const WatermarkRow> rows, std::span<const LiveShardFact> live) {
  MemoryEstimate e;
  const size_t n = std::min(rows.size(), live.size());
  auto sat = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].log_identity == live[i].identity) {
      e.dead = sat(e.dead, table_bytes(rows[i].dropped));
      // Counts the 64-byte units past the prefix end; a live end before it counts as none instead
      // of wrapping.
      const uint64_t k = live[i].next_offset < rows[i].prefix_end ? 0 : (live[i].next_offset - rows[i].prefix_end) / 64;
      const uint64_t f = k > 8'388'607 ? sat(rows[i].dropped, 8'388'608) : sat(rows[i].dropped, k);
      const uint64_t grown = table_bytes(f), had = table_bytes(rows[i].dropped);
      // Only the growth is charged here, as the dropped entries are already in dead. With 7
      // dropped and 128 new bytes, f is 9 and the growth 800 - 400 = 400.
      e.delta = sat(e.delta, grown > had ? grown - had : 0);
    } else {
      // The row describes another log, so the whole live log counts as delta and the row's dropped
      // count is left out.
      e.delta = sat(e.delta, table_bytes(live[i].next_offset / 64));
    }
  }
  return e;
}

ImageStateReport fat_image_states(const std::string& path, std::span<const LiveShardFact> live,
                                  uint64_t live_placement) {
  uint64_t m0 = 0;
  for (const LiveShardFact& l : live) m0 += table_bytes(l.next_offset / 64);
  ImageStateReport rep;
  // Until the rows prove to match the live group, the estimate is each log in full with no dead
  // bytes; the earlier returns report that.
  rep.delta_bytes = m0;
  auto invalid = [&](std::string text) {
    rep.state = kInvalid;
    rep.text = std::move(text);
    return rep;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return invalid("no image at " + path + ": " + io::IoError::os(errno).text());
  auto opened = open_fatnode(path);
  if (!opened.ok()) return invalid(path + ": incomplete or not a fat image (" + opened.error().text() + ")");
  struct Closer {
    std::unique_ptr<ShardEngine> e;
    ~Closer() { lifecycle::shard_engine_drop(std::move(e)); }
  } store{std::move(opened.value())};

  TrailerAnswer first = fat_image_state_text(*store.e, false);
  if (auto* refusal = std::get_if<TrailerRefusal>(&first)) {
    if (!refusal->retired) return invalid(path + ": " + refusal->text);
    rep.state = kRetired;
    rep.text = path + ": " + refusal->text;
    // The second read fetches a W2 image's rows for the estimate only; the state stays retired. A
    // W1 image is refused again and keeps the full-log figure.
    TrailerAnswer again = fat_image_state_text(*store.e, true);
    if (auto* f = std::get_if<TrailerFacts>(&again)) {
      bool same = f->placement == live_placement && f->rows.size() == live.size();
      for (size_t i = 0; same && i < live.size(); ++i) same = f->rows[i].shard == live[i].shard;
      if (same) {
        const MemoryEstimate e = image_memory_estimate(f->rows, live);
        rep.dead_bytes = e.dead;
        rep.delta_bytes = e.delta;
      }
    }
    return rep;
  }
  const TrailerFacts& f = std::get<TrailerFacts>(first);
  if (f.placement != live_placement) {
    return invalid("built for placement " + std::to_string(f.placement) + " != live " + std::to_string(live_placement));
  }
  std::vector<uint64_t> built, live_ids;
  for (const WatermarkRow& r : f.rows) built.push_back(r.shard);
  for (const LiveShardFact& l : live) live_ids.push_back(l.shard);
  // The order counts as well: the same shards listed differently are invalid, because the rows
  // below are matched by index.
  if (built != live_ids) return invalid("built over shards " + list_text(built) + " != live group " + list_text(live_ids));
  const MemoryEstimate e = image_memory_estimate(f.rows, live);
  rep.dead_bytes = e.dead;
  rep.delta_bytes = e.delta;
  for (size_t i = 0; i < f.rows.size(); ++i) {
    // Identity goes before offset, since an offset into a recreated log says nothing about the old
    // one. The estimates are already set, so both early returns carry them.
    if (f.rows[i].log_identity != live[i].identity) {
      rep.state = kInvalid;
      rep.text = "shard " + std::to_string(live[i].shard) + ": its log was recreated since the build";
      return rep;
    }
    if (live[i].next_offset != f.rows[i].prefix_end) {
      rep.state = kStale;
      rep.text = "shard " + std::to_string(live[i].shard) + ": next_offset " + std::to_string(live[i].next_offset) +
                 " != P " + std::to_string(f.rows[i].prefix_end);
      return rep;
    }
  }
  rep.state = kFresh;
  rep.text.clear();
  return rep;
}

}  // namespace orvane_engine::fatnode
