// The edge-list cursor and the customs files from the inside: buffer sizes,
// chunk boundaries with one-page buffers, the refusals a kernel can cause
// (O_DIRECT refused or silently dropped, io_uring missing, a failing read)
// by injection, and the run layout's table.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/edge_id.hpp"
#include "orvane_engine/src/ingest/customs/customs_files.hpp"
#include "orvane_engine/src/ingest/customs/customs_line_ranges.hpp"
#include "orvane_engine/src/ingest/edgelist/edge_container.hpp"
#include "orvane_engine/src/ingest/edgelist/edge_parse.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_passes.hpp"
#include "orvane_engine/src/ingest/edgelist/lay_runs.hpp"

namespace orvane_engine::ingest {
namespace {

// The name carries the process id, so two test processes running at once do not write over each
// other's files. The stream is a temporary that closes at the end of its statement, so the text is
// on file before the path is returned; the caller removes it.
std::string temp_file(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + "ingest_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Goes through memcpy because the fields are read out of a byte buffer, where a cast pointer would
// break the aliasing rules. The value comes out in host order.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

struct Pair {
  uint64_t src, dst;
  bool operator==(const Pair&) const = default;
};

// Reads back the two endpoints of every 64-byte container, source at byte 16 and destination at
// byte 24, in buffer order. Bytes after the last whole container are left out, so callers that
// care about the count check it themselves.
std::vector<Pair> pairs_of(const std::vector<uint8_t>& edges) {
  std::vector<Pair> out;
  for (size_t i = 0; i + 64 <= edges.size(); i += 64) out.push_back({le64(&edges[i + 16]), le64(&edges[i + 24])});
  return out;
}

// Every edge of a cursor, asked `per_call` at a time.
base::Result<std::vector<Pair>> drain(EdgelistCursor& c, uint64_t per_call) {
  std::vector<Pair> all;
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
  while (true) {
    // Every pair found in `edges` is taken after each call, so this relies on the cursor replacing
    // the buffer's content; were it appended to, earlier edges would be counted twice.
    base::Result<uint64_t> n = c.next_edges(per_call, edges, ids);
    if (!n.ok()) return base::error(n.error());
    // Zero edges is the end of the stream, never a pause: the loop has no other successful way
    // out.
    if (n.value() == 0) return all;
    for (const Pair& p : pairs_of(edges)) all.push_back(p);
  }
}

TEST(IngestEdgeContainer, BytesAndIds) {
  const auto c = make_edge_container(1, 2, 3);
  EXPECT_EQ(c[0], 0x20);
  EXPECT_EQ(c[1], 0);
  EXPECT_EQ(c[2], 1);
  EXPECT_EQ(c[6], 1);
  // This id and the one at the end are pinned as literals, not computed by the code under test, so
  // a change to how ids are made fails here even when the container and `edge_id` change together.
  EXPECT_EQ(le64(&c[8]), 0xF480BA9C2737135Full);
  EXPECT_EQ(le64(&c[16]), 1u);
  EXPECT_EQ(le64(&c[24]), 2u);
  EXPECT_EQ(le64(&c[32]), 3u);
  for (size_t i = 40; i < 64; ++i) EXPECT_EQ(c[i], 0) << i;
  EXPECT_EQ(base::edge_id(1, 2, 0), 0x64768E9EB5F75DCBull);
}

// Sizes are whole pages: 0 and 1 get one page and 5000 is rounded up to two. Huge requests are
// capped, at 4 MiB with 8 as the second argument and at 512 KiB with 0. UINT64_MAX also guards the
// rounding, since adding a page to it before the cap would wrap to almost nothing.
TEST(IngestCursor, BufferSizes) {
  EXPECT_EQ(cursor_buffer_bytes(0, 8), 4096u);
  EXPECT_EQ(cursor_buffer_bytes(1, 8), 4096u);
  EXPECT_EQ(cursor_buffer_bytes(5000, 8), 8192u);
  EXPECT_EQ(cursor_buffer_bytes(1ull << 30, 8), 4ull << 20);
  EXPECT_EQ(cursor_buffer_bytes(UINT64_MAX, 0), 512u * 1024);
}

TEST(IngestParse, PiecesCutOnNewlinesAndKeepFileOrder) {
  std::string text;
  // The source of line i is i itself, so the ids of the pieces, taken one after another, must
  // count up from 0 without a gap if the pieces keep file order.
  for (int i = 0; i < 40000; ++i) text += std::to_string(i) + " " + std::to_string(i * 3) + "\n";
  const std::span<const uint8_t> region(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::vector<uint64_t> cuts = edge_region_cuts(region, 6);
  ASSERT_GE(cuts.size(), 3u);
  EXPECT_EQ(cuts.front(), 0u);
  EXPECT_EQ(cuts.back(), text.size());
  // Only the inner cuts are checked: the first is the start and the last is the end of the region.
  // A cut anywhere but just after a newline would split a line into two wrong edges.
  for (size_t i = 1; i + 1 < cuts.size(); ++i) EXPECT_EQ(text[cuts[i] - 1], '\n');
  // Below 64 KiB of lines: one piece.
  EXPECT_EQ(edge_region_cuts(region.first(65535), 6).size(), 2u);
  // Cuts are one more than pieces: two cuts are a single piece and three are two pieces. One byte,
  // from 65535 to 65536, is what brings the second piece.
  EXPECT_EQ(edge_region_cuts(region.first(65536), 6).size(), 3u);
  uint64_t at = 0;
  for (const EdgeBatch& b : parse_edge_region(region, false, 6)) {
    for (uint64_t id : b.ids) EXPECT_EQ(id, at++);
  }
  EXPECT_EQ(at, 40000u);
}

// One-page buffers: lines cross every chunk boundary.
TEST(IngestCursor, OnePageChunksGiveTheEdgesOfOneChunk) {
  std::string text;
  std::vector<Pair> want;
  for (uint64_t i = 1; i <= 5000; ++i) {
    const uint64_t s = i * 2654435761u % 100000;
    const uint64_t d = i * 40503 % 7777;
    // Mixes what a line may hold: zero to four leading spaces, a tab between the ids and, on every
    // seventh line, a third field with a CRLF ending. The varying lengths move the page seams to
    // different places within the lines.
    text += std::string(i % 5, ' ') + std::to_string(s) + "\t" + std::to_string(d) + (i % 7 == 0 ? " x\r\n" : "\n");
    want.push_back({s, d});
  }
  text += "42 43";  // no final newline
  want.push_back({42, 43});
  const std::string path = temp_file("pages", text);
  for (uint64_t request : {uint64_t{1}, uint64_t{1} << 30}) {
    auto c = EdgelistCursor::open(path, request, false, std::nullopt);
    ASSERT_TRUE(c.ok()) << c.error();
    for (uint64_t per_call : {uint64_t{1}, uint64_t{7}, uint64_t{100000}}) {
      // The large request is drained once, with the largest call; the small calls run only against
      // one-page buffers. That makes four drains, all compared with the same list.
      if (per_call != 100000 && request != 1) continue;
      auto again = EdgelistCursor::open(path, request, false, std::nullopt);
      ASSERT_TRUE(again.ok());
      auto got = drain(*again.value(), per_call);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), want) << request << " " << per_call;
      EXPECT_EQ(again.value()->extra_fields(), 5000u / 7);
      EXPECT_EQ(again.value()->edges(), want.size());
    }
  }
  std::remove(path.c_str());
}

// Chunks are parsed by the reader thread as they are read, ahead of the
// caller by as much as its buffers allow. Wherever the bad line falls
// against the one-page chunks, the refusal comes at the chunk that holds
// it: a caller that asks one edge at a time (the reader far ahead) gets
// every edge of the chunks before it, one that asks k at a time the calls
// those edges fill, with the same text and counters.
TEST(IngestCursor, ARefusalComesAtItsOwnChunkHoweverFarTheReaderIsAhead) {
  // Line i reads "i (i * 7 % 1000)", with a third field on every fifth line, so the edge expected
  // at any position can be computed from its index alone.
  const auto lines = [](uint64_t from, uint64_t to) {
    std::string t;
    for (uint64_t i = from; i < to; ++i) t += std::to_string(i) + " " + std::to_string(i * 7 % 1000) + (i % 5 ? "\n" : " x\n");
    return t;
  };
  // Whole lines that end within the first `end` bytes. A line still open there is carried into the
  // next chunk, so it does not count as an edge of the earlier ones.
  const auto newlines_before = [](const std::string& t, size_t end) {
    return static_cast<uint64_t>(std::count(t.begin(), t.begin() + static_cast<ptrdiff_t>(end), '\n'));
  };
  const std::string wide = "18446744073709551616 5";  // 2^64: does not fit
  struct Case {
    std::string name;
    std::string text;
    std::string error;      // the start of the refusal
    uint64_t edges_before;  // the edges of the chunks before the one refused
  };
  std::vector<Case> cases;
  for (const uint64_t k : {uint64_t{3}, uint64_t{500}, uint64_t{511}, uint64_t{2000}}) {
    // About 8 bytes a line: k = 511 puts the wide line across the first page seam.
    const std::string head = lines(0, k);
    const std::string text = head + wide + "\n" + lines(k, 3000);
    const size_t nl = head.size() + wide.size();
    cases.push_back({"a wide id after " + std::to_string(k) + " lines", text,
                     "edge-list ingest REFUSED (id_overflows_u64): an id in the line " + wide,
                     newlines_before(text, nl / 4096 * 4096)});
    // Refused at the first chunk with no newline that the line cannot carry.
    cases.push_back({"a line longer than a chunk may carry after " + std::to_string(k) + " lines",
                     head + std::string(kCarryMax + 10, '7') + "\n" + lines(k, 3000),
                     "edge-list ingest: no newline within 1048576 bytes near byte ", k});
  }
  // With no newline the line is only complete at the end of the file, after every chunk's whole
  // lines, so all 3000 edges come first.
  cases.push_back({"a wide id on the last line, without its newline", lines(0, 3000) + wide,
                   "edge-list ingest REFUSED (id_overflows_u64): an id in the line " + wide, 3000});
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string path = temp_file("refusal_at_" + std::to_string(n), c.text);
    // Error text and counters of the first call size; the other two sizes must give exactly the
    // same, or what a caller sees would depend on how much it asks for.
    std::optional<std::tuple<std::string, uint64_t, uint64_t>> first;
    for (const uint64_t per_call : {uint64_t{1}, uint64_t{7}, uint64_t{100000}}) {
      SCOPED_TRACE(per_call);
      auto cursor = EdgelistCursor::open(path, 1, false, std::nullopt);
      ASSERT_TRUE(cursor.ok()) << cursor.error();
      EdgelistCursor& cur = *cursor.value();
      std::vector<Pair> got;
      std::vector<uint8_t> edges;
      std::vector<uint64_t> ids;
      std::string error;
      while (true) {
        base::Result<uint64_t> r = cur.next_edges(per_call, edges, ids);
        if (!r.ok()) {
          error = r.error();
          break;
        }
        // A zero here would mean the bad line was passed over. Without this check the loop would
        // go on asking an ended stream for ever.
        ASSERT_NE(r.value(), 0u) << "the stream ended without its refusal";
        for (const Pair& p : pairs_of(edges)) got.push_back(p);
      }
      // `rfind` from position 0 is a starts-with test; the rest of the text, such as the byte
      // offset, is left free.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      // A call that meets the refusal before it is full hands over nothing, so only full calls
      // count. With 3000 edges before the refusal, asking 1 at a time gives 3000, asking 7 gives
      // 428 calls or 2996, and asking 100000 gives none.
      EXPECT_EQ(got.size(), c.edges_before / per_call * per_call);
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (Pair{i, i * 7 % 1000})) << i;
      EXPECT_EQ(cur.next_edges(per_call, edges, ids).error(), kAlreadyFailedText);
      // The failure alone has released the buffers: `close` has not been called.
      EXPECT_EQ(cur.live_buffers(), 0u);
      const auto seen = std::make_tuple(error, cur.malformed(), cur.extra_fields());
      if (!first) first = seen;
      EXPECT_TRUE(seen == *first);
    }
    std::remove(path.c_str());
  }
}

TEST(IngestCursor, IdsOfACallAreAscendingAndDistinct) {
  std::string text;
  std::vector<uint64_t> sources;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step with a fixed seed: the same ids on every run, spread over the whole 64-bit
    // range.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Small ids, large ids and repeats side by side.
    const uint64_t s = i % 3 == 0 ? x : (i % 3 == 1 ? x % 5000 : 77);
    text += std::to_string(s) + " 1\n";
    sources.push_back(s);
  }
  const std::string path = temp_file("ids", text);
  auto c = EdgelistCursor::open(path, 1, false, std::nullopt);
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
  // One call takes all 20000 lines, which span many one-page chunks. The id 77 is on every third
  // line, so it turns up in chunk after chunk: ids that are distinct only within a chunk would
  // fail the comparison below.
  auto n = c.value()->next_edges(100000, edges, ids);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 20000u);
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  EXPECT_EQ(ids, sources);
  std::remove(path.c_str());
}

TEST(IngestCursor, CloseWhileTheReaderWaitsFreesEveryBuffer) {
  std::string text;
  // 800000 bytes, nearly 200 pages: far more than three one-page buffers hold, so the reader
  // cannot finish and is still waiting when `close` is called.
  for (int i = 0; i < 200000; ++i) text += "1 2\n";
  const std::string path = temp_file("close", text);
  auto c = EdgelistCursor::open(path, 1, false, std::nullopt);
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
  ASSERT_TRUE(c.value()->next_edges(10, edges, ids).ok());
  EXPECT_EQ(ids, std::vector<uint64_t>{1});
  usleep(50 * 1000);  // the reader fills its three buffers and waits
  EXPECT_EQ(c.value()->live_buffers(), 3u);
  // Has to end a reader that is blocked waiting for room, and give back the buffers it holds, with
  // most of the file unread.
  c.value()->close();
  EXPECT_EQ(c.value()->live_buffers(), 0u);
  std::remove(path.c_str());
}

// Bytes this process had the device read for it so far.
uint64_t device_read_bytes() {
  // The kernel counts here what was fetched from storage for the whole process, so only the
  // difference of two readings means anything. O_DIRECT reads bypass the page cache and therefore
  // show up even for a file just written.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v) {
    if (key == "read_bytes:") return v;
  }
  return 0;
}

// A chunk's buffer goes back to the reader as soon as its lines are parsed,
// not when the caller takes its edges: with nothing taken, three parsed
// chunks wait in the queue, a fourth waits for room, and two more reads land
// in the buffers the parse gave back; then the reader stops. The edges still
// come out whole and in order.
TEST(IngestCursor, AParsedChunksBufferIsReadIntoAgainBeforeTheCallerTakesIt) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += std::to_string(i % 977 + 1) + " 2\n";
  const std::string path = temp_file("ahead", text);
  // Taken before the open, because the reader may start reading before the open has returned.
  const uint64_t before = device_read_bytes();
  auto c = EdgelistCursor::open(path, 1, false, std::nullopt);
  ASSERT_TRUE(c.ok());
  usleep(100 * 1000);
  const uint64_t ahead = device_read_bytes() - before;
  // Six pages are the three chunks queued, the one waiting for room and the two read into returned
  // buffers. The upper bound leaves slack but stays far below the file's size of over a megabyte.
  EXPECT_GE(ahead, 6u * 4096) << "the reader waited for the caller to take a chunk";
  EXPECT_LT(ahead, 12u * 4096) << "the reader ran past its queue";
  EXPECT_EQ(c.value()->live_buffers(), 3u);
  // 7777 does not divide 200000: 25 full calls take 194425 edges and the last takes 5575, so calls
  // also begin and end in the middle of chunks.
  auto all = drain(*c.value(), 7777);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all.value().size(), 200000u);
  for (size_t i = 0; i < all.value().size(); ++i) {
    ASSERT_EQ(all.value()[i], (Pair{i % 977 + 1, 2})) << i;
  }
  c.value()->close();
  EXPECT_EQ(c.value()->live_buffers(), 0u);
  std::remove(path.c_str());
}

// ---- refusals by injection ------------------------------------------------

int g_open_errno = 0;
// The injected calls look at these globals each time they run, so a test can switch faults while
// the table of calls stays the same. The ring faults are set before the cursor is opened, since
// its reader thread is what meets them.
bool g_drop_odirect = false;
int g_enter_errno = 0;
int g_setup_errno = 0;

int inject_open(const char* path, int flags, mode_t mode) {
  if (g_open_errno != 0) {
    errno = g_open_errno;
    return -1;
  }
  return ::open(path, flags, mode);
}
// The file really is opened with O_DIRECT; only the answer about its flags loses the bit, as on a
// filesystem that accepts the flag and ignores it.
int inject_getfl(int fd) {
  const int f = ::fcntl(fd, F_GETFL);
  return g_drop_odirect ? (f & ~O_DIRECT) : f;
}
int inject_setup(unsigned entries, io_uring_params* p) {
  if (g_setup_errno != 0) {
    errno = g_setup_errno;
    return -1;
  }
  return io_conveyor::kernel_ring_sys().io_uring_setup(entries, p);
}
// Setup still succeeds when only this one fails, so the error appears at the first read and not
// when the ring is made.
int inject_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  if (g_enter_errno != 0) {
    errno = g_enter_errno;
    return -1;
  }
  return io_conveyor::kernel_ring_sys().io_uring_enter(fd, to_submit, min_complete, flags);
}

// Starts from the kernel's own tables and replaces only the calls under test. The ring table must
// be static because `sys` keeps its address, and it is declared first so that it exists when `sys`
// is filled.
const CustomsSys& injected() {
  static io_conveyor::RingSys ring = [] {
    io_conveyor::RingSys r = io_conveyor::kernel_ring_sys();
    r.io_uring_setup = inject_setup;
    r.io_uring_enter = inject_enter;
    return r;
  }();
  static CustomsSys sys = [] {
    CustomsSys s = kernel_customs_sys();
    s.open = inject_open;
    s.fcntl_getfl = inject_getfl;
    s.ring = &ring;
    return s;
  }();
  return sys;
}

class IngestRefusals : public testing::Test {
 protected:
  void SetUp() override { path_ = temp_file("refusal", "1 2\n3 4\n"); }
  // The fault switches outlive a test, so each is cleared here even after a failed assertion;
  // otherwise the next test would inherit the fault.
  void TearDown() override {
    g_open_errno = 0;
    g_drop_odirect = false;
    g_enter_errno = 0;
    g_setup_errno = 0;
    std::remove(path_.c_str());
  }
  std::string path_;
};

TEST_F(IngestRefusals, ODirectRefusedOrDroppedIsRefusedByName) {
  g_open_errno = EINVAL;
  auto c = EdgelistCursor::open(path_, 4096, false, std::nullopt, injected());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "customs read " + path_ + ": cannot open O_DIRECT (Invalid argument (os error 22)): a " +
                           "filesystem that refuses O_DIRECT is refused by name, never read through the page cache");
  // Cleared first, or the second open would fail with EINVAL again and never reach the check of
  // the flags.
  g_open_errno = 0;
  g_drop_odirect = true;
  auto d = EdgelistCursor::open(path_, 4096, false, std::nullopt, injected());
  ASSERT_FALSE(d.ok());
  // Matched in two parts around the flags, whose value depends on the platform.
  EXPECT_NE(d.error().find(": the open did not take O_DIRECT (fcntl flags 0x"), std::string::npos) << d.error();
  EXPECT_NE(d.error().find("): refused, never read through the page cache"), std::string::npos);
  auto w = customs_write_range(path_, 0, std::vector<uint8_t>(10, 1), 10, injected());
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("customs write " + path_ + ": the open did not take O_DIRECT"), std::string::npos);
}

TEST_F(IngestRefusals, NoIoUringIsTheReadersOnlyMessageAndSticks) {
  g_setup_errno = ENOSYS;
  auto c = EdgelistCursor::open(path_, 4096, false, std::nullopt, injected());
  // The open succeeds although no ring can be made: the ring belongs to the reader, so its refusal
  // arrives with the first `next_edges`.
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
  auto n = c.value()->next_edges(10, edges, ids);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "customs reader: io_uring unavailable (Function not implemented (os error 38)): refused, never a "
                       "buffered fallback");
  auto again = c.value()->next_edges(10, edges, ids);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kAlreadyFailedText);
  // A range read has no stream behind it, so it reports the refusal directly and names the file.
  auto r = customs_range_read(path_, 0, 4, injected());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "customs read " + path_ +
                           ": io_uring unavailable (Function not implemented (os error 38)): refused, never a "
                           "buffered fallback");
}

TEST_F(IngestRefusals, AFailingReadFailsTheStreamOnce) {
  g_enter_errno = EIO;
  auto c = EdgelistCursor::open(path_, 4096, false, std::nullopt, injected());
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
  auto n = c.value()->next_edges(10, edges, ids);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().find("os error 5"), std::string::npos) << n.error();
  EXPECT_TRUE(edges.empty() && ids.empty());
  EXPECT_EQ(c.value()->next_edges(10, edges, ids).error(), kAlreadyFailedText);
  EXPECT_EQ(c.value()->live_buffers(), 0u);
}

TEST(IngestLineRanges, ChunkBytesZeroIsRefusedNotADivision) {
  const std::string path = temp_file("zero", "ab\ncd\n");
  auto r = customs_line_ranges(path, 0, 0, 10, 0, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("customs read " + path + ": ", 0), 0u);
  // 6 is the length of the file, so nothing is left to read and the answer is an empty list, even
  // with the same zero that is refused above: the empty case is settled first.
  auto empty = customs_line_ranges(path, 6, 0, 10, 0, 4);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  std::remove(path.c_str());
}

// The change is seen before the next window is written, and the refusal
// says what the ingest had written by then.
TEST(IngestPasses, AFileThatChangesDuringThePassesIsRefusedBeforeItsNextWindow) {
  const std::string path = temp_file("passes", "1 2\n3 4\n");
  int calls = 0;
  std::vector<uint64_t> seen_ids;
  // Plays the writer: it keeps the ids it is given and reports no nodes and one edge per 64 bytes,
  // the figures that come back in the refusal's last bracket.
  const PassSink sink = [&](std::span<const uint8_t> edges, std::span<const uint64_t> ids) -> base::Result<WindowWritten> {
    // The first window of the first pass: the file grows by one edge.
    if (calls++ == 0) std::ofstream(path, std::ios::app) << "5 6\n";
    seen_ids.insert(seen_ids.end(), ids.begin(), ids.end());
    return WindowWritten{0, edges.size() / 64};
  };
  auto r = run_edgelist_passes(path, std::nullopt, 8192, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream_edgelist: " + path +
                           " changed during the ingest (8 bytes at its start, 12 now, or a new modification time): the "
                           "ingest is refused, never guessed [already written by this ingest: 2 edges + 0 nodes]");
  // Sources of the two original lines, from one window. Ids of a second window, or of the added
  // line "5 6", would show here if the sink had been called again.
  EXPECT_EQ(seen_ids, (std::vector<uint64_t>{1, 3}));
  std::remove(path.c_str());
}

// ---- run layout ---------------------------------------------------------------

TEST(IngestLayRuns, GenerationsAndOrder) {
  // The sources come as 5, 2, 5, so the layout has to group them, and id 4 is absent without being
  // the source of any edge.
  std::vector<uint8_t> edges;
  append_edge_container(edges, 5, 1, 0);
  append_edge_container(edges, 2, 7, 0);
  append_edge_container(edges, 5, 9, 0);
  const std::vector<AbsentId> absent{{2, 1}, {4, 1}, {5, 4}};
  std::vector<uint8_t> out;
  auto k = lay_runs(edges, absent, out);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k.value(), 3u);
  ASSERT_EQ(out.size(), 6u * 64);
  struct Row {
    uint8_t kind;
    uint32_t gen;
    uint64_t id_or_src;
    uint64_t field;
  };
  // Ids ascend, and each absent node comes just before its own edges, which keep their input
  // order. The node takes the generation given with it, 4 for id 5, while the edges stay at 1. A
  // node's `field` is its number of edges, 0 for id 4; an edge's is its destination.
  const std::vector<Row> want{{0x10, 1, 2, 1}, {0x20, 1, 2, 7}, {0x10, 1, 4, 0},
                              {0x10, 4, 5, 2}, {0x20, 1, 5, 1}, {0x20, 1, 5, 9}};
  for (size_t i = 0; i < want.size(); ++i) {
    const uint8_t* c = &out[i * 64];
    uint32_t gen = 0;
    // The generation starts at byte 2, which is not aligned for a 32-bit read, so it is copied
    // out.
    std::memcpy(&gen, c + 2, 4);
    EXPECT_EQ(c[0], want[i].kind) << i;
    EXPECT_EQ(gen, want[i].gen) << i;
    if (c[0] == 0x10) {
      EXPECT_EQ(le64(c + 8), want[i].id_or_src) << i;
      EXPECT_EQ(le64(c + 24), want[i].field) << i;
      // A node container holds its id twice, at byte 8 and at byte 32.
      EXPECT_EQ(le64(c + 32), want[i].id_or_src) << i;
    } else {
      EXPECT_EQ(le64(c + 16), want[i].id_or_src) << i;
      EXPECT_EQ(le64(c + 24), want[i].field) << i;
    }
  }
  std::vector<uint8_t> bad;
  // Equal neighbours are refused as well as descending ones: a repeated id would lay the same node
  // twice.
  EXPECT_EQ(lay_runs(edges, std::vector<uint64_t>{4, 4}, bad).error(),
            "lay_runs: `absent` must be strictly ascending (sorted, deduped)");
  EXPECT_EQ(lay_runs(edges, std::vector<uint64_t>{5, 4}, bad).error(),
            "lay_runs: `absent` must be strictly ascending (sorted, deduped)");
  // 100 bytes are one container and 36 bytes over; the buffer is refused whole, not cut to its
  // first edge.
  EXPECT_EQ(lay_runs(std::vector<uint8_t>(100), std::vector<uint64_t>{}, bad).error(),
            "lay_runs: edge buffer of 100 bytes is not whole containers");
}

}  // namespace
}  // namespace orvane_engine::ingest
