// The put journal: its records as they are read back from a sidecar (torn
// and damaged ones end the read), the open's verdict over a log's records
// and its coordinator's, and the open's resolve over real logs: it pads
// exactly the pages of the puts it voids, on plain and grid logs, and a log
// without a sidecar opens as before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/objects/get.hpp"
#include "orvane_engine/src/objects/put.hpp"
#include "orvane_engine/src/objects/put_journal.hpp"
#include "orvane_engine/src/objects/read_plan.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace objects = orvane_engine::objects;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using objects::JournalKind;
using objects::JournalRecord;
using objects::PutToken;
using objects::VisiblePage;
using orvane_engine::testing::TempLog;

// The pages listed are the ones an open pads if it voids the put, and the coordinator is the
// sidecar path where a COMMIT with the same token is looked for.
JournalRecord intent(PutToken t, std::string coordinator, std::vector<VisiblePage> pages) {
  return {JournalKind::kIntent, t, std::move(coordinator), std::move(pages)};
}
// COMMIT, DONE and RELEASED carry nothing but the token, so coordinator and pages stay empty and
// whole records can be compared with ==.
JournalRecord mark(JournalKind k, PutToken t) { return {k, t, {}, {}}; }

// Records follow each other with no separator, so one starts at the summed sizes of those before
// it. The cases below aim their damage by that.
std::vector<uint8_t> encode(const std::vector<JournalRecord>& recs) {
  std::vector<uint8_t> out;
  for (const JournalRecord& r : recs) {
    const std::vector<uint8_t> one = objects::journal_record_encode(r);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// The reader goes front to back and stops at the first record it cannot accept, so each expected
// result is a prefix of `three`, even where intact records follow the damage.
TEST(PutJournal, RecordsReadUpToTheFirstTornOrBadOne) {
  const PutToken t{0xABCDEF, 7};
  const std::vector<JournalRecord> three = {
      intent(t, "/logs/a.log.puts", {{4096, 11}, {8192, 12}}), mark(JournalKind::kCommit, t),
      mark(JournalKind::kDone, {1, 2})};
  const std::vector<uint8_t> whole = encode(three);
  // In `whole` the COMMIT starts at `first` and the DONE at `first + second`.
  const size_t first = objects::journal_record_encode(three[0]).size();
  const size_t second = objects::journal_record_encode(three[1]).size();
  // The commit record's frame, as written: magic, kind, zeros, length 16.
  const std::vector<uint8_t> commit = objects::journal_record_encode(three[1]);
  EXPECT_EQ(std::vector<uint8_t>(commit.begin(), commit.begin() + 12),
            (std::vector<uint8_t>{'K', 'R', 'P', 'J', 2, 0, 0, 0, 16, 0, 0, 0}));
  // 12 bytes of header, 16 of token and 4 of checksum make 32 for a record without pages.
  EXPECT_EQ(commit.size(), 12u + 16 + 4);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t records;
  };
  std::vector<Case> cases;
  cases.push_back({"whole", whole, 3});
  cases.push_back({"empty", {}, 0});
  cases.push_back({"the last one torn", std::vector<uint8_t>(whole.begin(), whole.end() - 1), 2});
  // The header is complete and announces 16 bytes, but none follow, so only the INTENT counts.
  cases.push_back({"only a header of the second", std::vector<uint8_t>(whole.begin(), whole.begin() + first + 12), 1});
  std::vector<uint8_t> bad_crc = whole;
  // Byte 14 is the third byte after the 12-byte header. Magic, kind and length still read well, so
  // only the checksum can tell, and the intact DONE behind it is not returned.
  bad_crc[first + 14] ^= 1;  // inside the commit's token
  cases.push_back({"a bad checksum in the middle", bad_crc, 1});
  std::vector<uint8_t> bad_magic = whole;
  bad_magic[first + second] = 'X';
  cases.push_back({"a bad magic", bad_magic, 2});
  std::vector<uint8_t> bad_kind = whole;
  // Byte 4 of a frame is its kind. With the very first record refused, the two good ones after it
  // are lost too.
  bad_kind[4] = 9;
  cases.push_back({"an unknown kind first", bad_kind, 0});
  std::vector<uint8_t> zeros = whole;
  // Zeros do not begin with the magic, so they end the read without costing any of the three
  // records.
  zeros.insert(zeros.end(), 100, 0);
  cases.push_back({"zeros after the last", zeros, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<JournalRecord> got = objects::journal_records_read(c.bytes);
    // This has to be an ASSERT: with more than three records the loop would index past `three`.
    ASSERT_EQ(got.size(), c.records);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], three[i]) << i;
  }
}

TEST(PutJournal, VerdictOverALogsRecordsAndItsCoordinators) {
  // `own` is the sidecar being judged. Nothing is stored under `moved`, but a file of the same
  // name lies in /new beside `own`, which is where the verdict has to find it.
  const std::string own = "/new/b.log.puts", coord = "/logs/a.log.puts", moved = "/old/c.log.puts";
  const PutToken p{5, 1}, q{5, 2}, r{6, 1};
  const std::vector<VisiblePage> pp = {{0, 1}, {4096, 2}}, qp = {{8192, 3}}, rp = {{12288, 4}};
  // The other sidecars there are.
  std::map<std::string, std::vector<JournalRecord>> files = {
      {coord, {intent(p, coord, {}), mark(JournalKind::kCommit, p), intent(q, coord, {})}},
      {"/new/c.log.puts", {mark(JournalKind::kCommit, r)}},
  };
  const objects::JournalFileRead read = [&](const std::string& path) -> std::optional<std::vector<JournalRecord>> {
    auto it = files.find(path);
    // No file is a different answer from a file without the COMMIT: the first leaves the put
    // unknown and its pages alone, the second voids it.
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* what;
    std::vector<JournalRecord> own;
    std::vector<VisiblePage> voided;
    uint64_t committed, unknown;
    std::vector<JournalRecord> keep;
  };
  // In "tokens matched one by one" the coordinator holds a COMMIT for p but none for q, so p
  // counts as committed and only q's page at 8192 is voided. In "moved with it" the INTENT names
  // /old/b.log.puts, which has the file name of `own`, so the COMMIT in the log's own records
  // decides.
  const Case cases[] = {
      {"committed at its coordinator", {intent(p, coord, pp)}, {}, 1, 0, {}},
      {"no commit at its coordinator", {intent(q, coord, qp)}, qp, 0, 0, {}},
      {"tokens matched one by one", {intent(p, coord, pp), intent(q, coord, qp)}, qp, 1, 0, {}},
      {"retired", {intent(q, coord, qp), mark(JournalKind::kDone, q)}, {}, 0, 0, {}},
      {"its own coordinator, committed",
       {intent(q, own, qp), mark(JournalKind::kCommit, q)}, {}, 1, 0, {mark(JournalKind::kCommit, q)}},
      {"its own coordinator, released",
       {intent(q, own, qp), mark(JournalKind::kCommit, q), mark(JournalKind::kReleased, q)}, {}, 0, 0, {}},
      {"its own coordinator, no commit", {intent(q, own, qp)}, qp, 0, 0, {}},
      {"its own coordinator, moved with it", {intent(q, "/old/b.log.puts", qp), mark(JournalKind::kCommit, q)},
       {}, 1, 0, {mark(JournalKind::kCommit, q)}},
      {"a coordinator moved beside it", {intent(r, moved, rp)}, {}, 1, 0, {}},
      {"a coordinator nowhere", {intent(r, "/gone/d.log.puts", rp)}, {}, 0, 1, {}},
      {"a commit of another log's put kept until released",
       {mark(JournalKind::kCommit, r), mark(JournalKind::kCommit, p), mark(JournalKind::kReleased, p)}, {}, 0, 0,
       {mark(JournalKind::kCommit, r)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const objects::JournalVerdict v = objects::journal_verdict(c.own, own, read);
    EXPECT_EQ(v.void_pages, c.voided);
    // `voided` counts puts, not pages. No case here voids more than one put, so it is 0 or 1.
    EXPECT_EQ(v.voided, c.voided.empty() ? 0u : 1u);
    EXPECT_EQ(v.committed, c.committed);
    EXPECT_EQ(v.unknown, c.unknown);
    EXPECT_EQ(v.keep, c.keep);
  }
  // While the engine runs, the unretired INTENTs stay too.
  const std::vector<JournalRecord> live = objects::journal_live_records(
      {intent(p, own, pp), mark(JournalKind::kCommit, p), intent(q, coord, qp), intent(r, coord, rp),
       mark(JournalKind::kDone, r)});
  // DONE retires r's INTENT and is not kept itself. The COMMIT of p does not retire p's INTENT, so
  // both stay, in their old order.
  EXPECT_EQ(live, (std::vector<JournalRecord>{intent(p, own, pp), mark(JournalKind::kCommit, p),
                                               intent(q, coord, qp)}));
}

// A file that cannot be opened reads as empty, which the journal reader turns into no records.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Truncating matters: records left from the real puts would otherwise be judged along with the
// forged ones. The stream closes on return, so the next open sees all the bytes.
void file_put(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The journal names coordinators by absolute path, so a relative log path has to be completed
// before the two are compared.
std::string absolute(const std::string& path) {
  char buf[4096];
  return path[0] == '/' ? path : std::string(::getcwd(buf, sizeof buf)) + "/" + path;
}

// One log opened as a store of a single shard, closed when the scope ends. The tests use nested
// blocks so that each open starts from what the previous close left on disk.
struct One {
  One(const std::string& path, bool grid) {
    auto e = opening::shard_open_body(path, !grid, std::nullopt, grid, lifecycle::LockWait{});
    if (!e.ok()) {
      ADD_FAILURE() << e.error().text();
      // A constructor cannot use ASSERT, and going on would dereference an engine that was never
      // set.
      std::abort();
    }
    engine = std::move(e.value());
    list.push_back(engine.get());
  }
  ~One() { (void)lifecycle::shard_close_body(*engine); }
  objects::ObjectRouting routing() const { return {list, 1, routes}; }

  void put(uint64_t id, uint64_t len) const {
    std::vector<uint8_t> b(len, static_cast<uint8_t>(id));
    objects::ObjectPutItem it;
    it.id = id;
    it.len = len;
    it.part = b;
    // The inline head is capped at 20 bytes: an object of 5 bytes passes 5, one of 50,000 passes
    // 20.
    it.head_inline = std::min<uint64_t>(len, 20);
    auto r = objects::owned_objects_put(routing(), std::span(&it, 1), false);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // 255 stands for a plan that failed, so it can match neither the 1 expected of a readable object
  // nor the 0 of a missing one.
  uint8_t status(uint64_t id) const {
    auto plan = objects::objects_plan_fetch(routing(), std::span(&id, 1), ~0ull, false);
    return plan.ok() ? plan.value().statuses[0] : 255;
  }

  std::unique_ptr<store::ShardEngine> engine;
  std::vector<store::ShardEngine*> list;
  std::vector<uint32_t> routes{0};
};

TEST(PutJournal, TheOpenPadsExactlyThePagesOfPutsNeverCommitted) {
  objects::put_journal_install();
  for (const bool grid : {false, true}) {
    SCOPED_TRACE(grid ? "grid log" : "plain log");
    TempLog log("put_journal");
    const std::string sidecar = log.path() + ".puts";
    std::vector<JournalRecord> written;
    {
      One one(log.path(), grid);
      one.put(1, 5);        // inline, a shared page of its own
      one.put(4, 50'000);   // a multi-page run
      one.put(6, 300);      // a one-page run
      // Read while the engine is still open: the records must be in the file once put returns, not
      // only after the close.
      written = objects::journal_records_read(file_bytes(sidecar));
    }
    // Each put wrote its INTENT naming the log itself, COMMIT and RELEASED.
    ASSERT_EQ(written.size(), 9u);
    for (size_t i = 0; i < 9; i += 3) {
      EXPECT_EQ(written[i].coordinator, absolute(sidecar));
      EXPECT_EQ(written[i + 1].kind, JournalKind::kCommit);
      EXPECT_EQ(written[i + 2].kind, JournalKind::kReleased);
    }
    // With three records per put, the INTENTs sit at 0, 3 and 6, for objects 1, 4 and 6.
    const std::vector<VisiblePage> inline_page = written[0].pages, run_head = written[3].pages,
                                   one_page = written[6].pages;
    // Even a run of several pages names only its head page, so voiding the put pads one page and
    // leaves the rest of the run's bytes as they are.
    ASSERT_EQ(run_head.size(), 1u);
    EXPECT_EQ(run_head[0].id, 4u);
    // As a dead writer leaves it: the run's put never committed, the inline
    // one committed but not released, a page named with an id it does not
    // hold and a page past the log's end.
    const PutToken dead{77, 1}, stood{77, 2};
    std::vector<VisiblePage> listed = run_head;
    // This page belongs to object 6. If the open padded it without comparing the ids, object 6
    // would be lost, which the status check below would show.
    listed.push_back({one_page[0].offset, 999});
    listed.push_back({1ull << 40, 5});
    file_put(sidecar, encode({intent(dead, absolute(sidecar), listed), intent(stood, absolute(sidecar), inline_page),
                              mark(JournalKind::kCommit, stood)}));
    // Taken while no engine has the log open, so any difference found later comes from the next
    // open.
    const std::vector<uint8_t> before = file_bytes(log.path());
    {
      One one(log.path(), grid);
      std::vector<uint8_t> want = before;
      // The voided page is filled with pads from end to end, one per 64-byte slot.
      for (uint64_t at = 0; at < orvane_engine::kPageBytes; at += 64) {
        orvane_engine::write_pad(want.data() + run_head[0].offset + at);
      }
      const std::vector<uint8_t> after = file_bytes(log.path());
      // Padding the page listed at 1 << 40 would have made the file grow, so the size is checked
      // before the bytes.
      ASSERT_EQ(after.size(), want.size());
      EXPECT_TRUE(after == want) << "the open changed more than the voided head page";
      // (A grid store serves no owned objects, sidecar or not.)
      if (!grid) {
        EXPECT_EQ(one.status(1), 1);
        EXPECT_EQ(one.status(4), 0);
        EXPECT_EQ(one.status(6), 1);
      }
      // The COMMIT stays until released, for the put's other logs.
      EXPECT_EQ(objects::journal_records_read(file_bytes(sidecar)),
                (std::vector<JournalRecord>{mark(JournalKind::kCommit, stood)}));
      // A voided id can be put again, and the sidecar just rewritten by the open must accept new
      // records.
      one.put(4, 40'000);
      if (!grid) {
        EXPECT_EQ(one.status(4), 1);
      }
    }
    // A second open finds nothing left to void.
    const std::vector<uint8_t> settled = file_bytes(log.path());
    {
      One one(log.path(), grid);
      // The sidecar still has the kept COMMIT, but no INTENT without one, so this open must not
      // touch the log.
      EXPECT_TRUE(file_bytes(log.path()) == settled);
      if (!grid) {
        EXPECT_EQ(one.status(4), 1);
      }
    }
    // Without a sidecar the log opens as it did, and the open makes none.
    ::unlink(sidecar.c_str());
    {
      One one(log.path(), grid);
      if (!grid) {
        EXPECT_EQ(one.status(1), 1);
        EXPECT_EQ(one.status(4), 1);
      }
      EXPECT_TRUE(file_bytes(log.path()) == settled);
    }
    // Checked after the close, so neither the open nor the close made a sidecar.
    EXPECT_NE(::access(sidecar.c_str(), F_OK), 0);
  }
}

TEST(PutJournal, AGrownSidecarKeepsOnlyWhatItsLogStillNeeds) {
  TempLog log("put_journal_compact");
  const std::string sidecar = log.path() + ".puts";
  // The engine stays open throughout, so the shrinking seen below comes from an append and not
  // from an open.
  One one(log.path(), false);
  // Every put appends about 150 bytes; past the bound the append that
  // finds it so rewrites the sidecar with nothing, all its puts retired.
  uint64_t largest = 0, id = 0;
  bool compacted = false;
  // The rewrite shows as the first put after which the file is smaller than its largest size so
  // far. The limit on ids ends the loop if that never happens.
  while (!compacted && id < 20'000) {
    one.put(++id, 3);
    const uint64_t size = file_size(sidecar);
    compacted = size < largest;
    largest = std::max(largest, size);
  }
  ASSERT_TRUE(compacted) << largest;
  // A put adds far less than 512 bytes, so the largest size seen must lie within that distance of
  // the bound, on either side.
  EXPECT_GE(largest, objects::kJournalCompactBytes - 512);
  EXPECT_LT(largest, objects::kJournalCompactBytes + 512);
  EXPECT_LT(file_size(sidecar), 512u);
  // The newest object was put during the rewrite and the first had its records dropped by it. Both
  // still read, since the objects live in the log and not in the sidecar.
  EXPECT_EQ(one.status(id), 1);
  EXPECT_EQ(one.status(1), 1);
}

}  // namespace
