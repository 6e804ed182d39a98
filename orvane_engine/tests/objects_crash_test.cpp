// Owned objects across a writer's death, when one put's reservation is still
// unwritten on a log where a later put was written: a child process parks
// put P1 (one shared page on log B) before its first write, lets put P2
// (object 0, homed on A, its second block on B past P1's page) write all its
// pages and its head, and is killed with SIGKILL there. The reopen must show
// P2's object whole or not at all, and no later append may write over the
// block its head names. Then one put over three logs killed at each step
// between its first page write and the retirement of its journal records:
// it reopens with every object of it or none, a replaced object then reading
// its previous bytes. Also here: the gap finder over a table of stretches.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/objects/get.hpp"
#include "orvane_engine/src/objects/page_writer.hpp"
#include "orvane_engine/src/objects/put.hpp"
#include "orvane_engine/src/objects/put_journal.hpp"
#include "orvane_engine/src/objects/read_plan.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/reservation_gaps.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/tests/child_process.hpp"
#include "orvane_engine/tests/idrun_golden.hpp"

namespace orvane_engine {
namespace {

namespace objects = orvane_engine::objects;
using store::ShardEngine;

constexpr const char* kDirVar = "ORVANE_OBJECTS_CRASH_DIR";
constexpr int kAckFd = 3;

std::vector<uint8_t> object_bytes(uint64_t id, uint64_t len) {
  std::vector<uint8_t> v(len);
  for (uint64_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(id * 89 + i * 7 + i / 251);
  return v;
}

// The logs of one store directory, open: `names` in this order, one shard
// each, and the shard count `n_shards` (the route table maps shard i to
// the i-th log).
struct Logs {
  Logs(const std::string& dir, std::vector<const char*> names, uint64_t n_shards) : n(n_shards) {
    for (const char* name : names) {
      auto e = opening::shard_open_body(dir + "/" + name, true, std::nullopt, false, lifecycle::LockWait{});
      if (!e.ok()) {
        ADD_FAILURE() << name << ": " << e.error().text();
        std::abort();
      }
      engines.push_back(std::move(e.value()));
      list.push_back(engines.back().get());
      routes.push_back(static_cast<uint32_t>(routes.size()));
    }
  }
  ~Logs() {
    for (auto& e : engines) (void)lifecycle::shard_close_body(*e);
  }
  objects::ObjectRouting routing() const { return {list, n, routes}; }

  base::Result<objects::PutCounts> put(uint64_t id, const std::vector<uint8_t>& data) const {
    objects::ObjectPutItem it;
    it.id = id;
    it.len = data.size();
    it.part = data;
    it.head_inline = std::min<uint64_t>(data.size(), 20);
    return objects::owned_objects_put(routing(), std::span(&it, 1), false);
  }

  // The object's status, and its bytes when it is present.
  std::pair<uint8_t, std::vector<uint8_t>> get(uint64_t id) const {
    auto plan = objects::objects_plan_fetch(routing(), std::span(&id, 1), ~0ull, false);
    if (!plan.ok()) return {255, {}};
    std::vector<uint8_t> out(plan.value().total);
    auto kept = objects::owned_objects_get(routing(), plan.value(), out.data(), out.size(), false);
    if (!kept.ok()) return {254, {}};
    return {plan.value().statuses[0], out};
  }

  uint64_t n;
  std::vector<std::unique_ptr<ShardEngine>> engines;
  std::vector<ShardEngine*> list;
  std::vector<uint32_t> routes;
};

struct Pair : Logs {
  explicit Pair(const std::string& dir) : Logs(dir, {"a.log", "b.log"}, 2) {}
};

constexpr uint64_t kParked = 1, kLanded = 0, kAfter = 3;
constexpr uint64_t kParkedLen = 300, kLandedLen = 100'000, kAfterLen = 300'000;

std::atomic<bool> g_parked{false};

// P1's first wave write never returns: its page on B stays reserved, unwritten.
std::optional<std::string> park_first(uint64_t nth) {
  if (nth != 0) return std::nullopt;
  g_parked.store(true);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// True once log `path` holds the run head of `id` (read past the writer's
// direct I/O, as another process would).
bool holds_run_head(const std::string& path, uint64_t id) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> page(kPageBytes);
  bool found = false;
  for (off_t at = 0; !found && ::pread(fd, page.data(), page.size(), at) == static_cast<ssize_t>(page.size());
       at += static_cast<off_t>(kPageBytes)) {
    for (size_t c = 0; c < kPageBytes && !found; c += kContainerBytes) {
      found = page[c] == objects::kKindRunHead && load_le64(page.data() + c + 8) == id;
    }
  }
  ::close(fd);
  return found;
}

TEST(ObjectsCrash, DISABLED_Writer) {
  const char* dir = std::getenv(kDirVar);
  ASSERT_NE(dir, nullptr) << "run by ObjectsCrash.AHeadPastAnotherLogsGapKeepsItsBlock";
  Pair pair(dir);
  objects::set_page_write_fault(&park_first);
  const std::vector<uint8_t> p1 = object_bytes(kParked, kParkedLen), p2 = object_bytes(kLanded, kLandedLen);
  std::thread first([&] { (void)pair.put(kParked, p1); });
  while (!g_parked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // P2 writes everything, then waits in its commit for B's durable end,
  // which P1's unwritten page holds back.
  std::thread second([&] { (void)pair.put(kLanded, p2); });
  // Ready once A holds P2's head and every write on A has landed: a head
  // can reach the file while P2's other pages there are still in flight,
  // and a kill then would leave P2 unwritten rather than whole.
  const ShardEngine& a = *pair.engines[0];
  while (!holds_run_head(std::string(dir) + "/a.log", kLanded) ||
         a.durable_end.load(std::memory_order_acquire) < a.append_cursor.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const char ready[] = "READY\n";
  if (::write(kAckFd, ready, sizeof ready - 1) != static_cast<ssize_t>(sizeof ready - 1)) std::abort();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Runs the writer in a fresh process until it reports READY, then kills it.
void run_writer_until_ready(const std::string& dir, const char* test = "ObjectsCrash.DISABLED_Writer",
                            std::vector<testing::EnvChange> env = {}) {
  env.push_back({kDirVar, dir.c_str()});
  const testing::TestChild child = testing::spawn_test(test, env, true, kAckFd);
  ASSERT_GE(child.pid, 0) << child.error;
  std::string said;
  char buf[256];
  pollfd p{child.read_fd, POLLIN, 0};
  while (said.find("READY") == std::string::npos && ::poll(&p, 1, 120'000) > 0) {
    const ssize_t n = ::read(child.read_fd, buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::kill(child.pid, SIGKILL);
  ::close(child.read_fd);
  const int status = testing::reap_child(child.pid);
  ASSERT_NE(said.find("READY"), std::string::npos) << "the writer never wrote its second put";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ObjectsCrash, AHeadPastAnotherLogsGapKeepsItsBlock) {
  ASSERT_EQ(objects::object_layout_plan(kLandedLen, 2)->blocks, 2u);
  idrun_golden::TempDir tmp("objects-crash");
  std::string dir = tmp.file("");
  dir.pop_back();
  run_writer_until_ready(dir);
  const std::vector<uint8_t> landed = object_bytes(kLanded, kLandedLen), after = object_bytes(kAfter, kAfterLen);
  {
    Pair pair(dir);
    EXPECT_EQ(pair.get(kParked).first, 0);
    // P2 was never acknowledged, but its head is on A: it reads whole.
    const auto [st, bytes] = pair.get(kLanded);
    ASSERT_EQ(st, 1);
    EXPECT_TRUE(bytes == landed);
    // A put homed on B lands past P2's block there, not over it.
    auto put = pair.put(kAfter, after);
    ASSERT_TRUE(put.ok()) << put.error();
    EXPECT_TRUE(pair.get(kLanded).second == landed);
    EXPECT_TRUE(pair.get(kAfter).second == after);
  }
  Pair again(dir);
  EXPECT_EQ(again.get(kParked).first, 0);
  EXPECT_TRUE(again.get(kLanded).second == landed);
  EXPECT_TRUE(again.get(kAfter).second == after);
}

// ---- one put over three logs, killed between its writes ----------------------

constexpr const char* kStepVar = "ORVANE_OBJECTS_CRASH_STEP";

// Where the writer is killed: after the first write, before the commit point
// (every head written, or one log's heads lost as a kill inside the second
// write leaves them), after the commit point, after the publication.
enum class Kill : int { kAfterFirstWrite = 0, kBeforeCommit = 1, kHeadsLostOnOneLog = 2, kAfterCommit = 3, kBeforeRetire = 4 };

struct Obj {
  uint64_t id;
  uint64_t len;
};
// The earlier versions the put replaces: a multi-page run and an inline one.
constexpr Obj kBefore[] = {{3, 50'000}, {7, 10}};
// The put: both replaced, an inline object, a one-page run and multi-page
// runs homed on each log (ids mod 3).
constexpr Obj kPut[] = {{3, 300'000}, {7, 15}, {9, 3}, {5, 200}, {10, 100'000}, {11, 60'000}};
constexpr Obj kLater[] = {{12, 90'000}, {13, 8}};

std::vector<uint8_t> version_bytes(uint64_t id, uint64_t len, uint64_t version) {
  return object_bytes(id + 1000 * version, len);
}

struct Trio : Logs {
  explicit Trio(const std::string& dir, std::vector<const char*> names = {"a.log", "b.log", "c.log"})
      : Logs(dir, std::move(names), 3) {}

  base::Result<objects::PutCounts> put(std::span<const Obj> objs, uint64_t version) const {
    std::vector<std::vector<uint8_t>> bytes;
    for (const Obj& o : objs) bytes.push_back(version_bytes(o.id, o.len, version));
    std::vector<objects::ObjectPutItem> items(objs.size());
    for (size_t i = 0; i < objs.size(); ++i) {
      items[i].id = objs[i].id;
      items[i].len = objs[i].len;
      items[i].part = bytes[i];
      items[i].head_inline = std::min<uint64_t>(objs[i].len, 20);
    }
    return objects::owned_objects_put(routing(), items, false);
  }

  // "absent", "v<N>" for the version whose bytes it reads, or what is wrong.
  std::string state(const Obj& o) const {
    const auto [status, out] = get(o.id);
    if (status == 0) return "absent";
    if (status != 1) return "status " + std::to_string(status);
    for (uint64_t v : {1, 2, 3}) {
      for (const std::span<const Obj> set : {std::span<const Obj>(kBefore), std::span<const Obj>(kPut),
                                             std::span<const Obj>(kLater)}) {
        for (const Obj& c : set) {
          if (c.id == o.id && out == version_bytes(o.id, c.len, v)) return "v" + std::to_string(v);
        }
      }
    }
    return "torn (" + std::to_string(out.size()) + " B)";
  }
};

// Announces the kill point and waits for the kill.
[[noreturn]] void ready_for_kill() {
  const char ready[] = "READY\n";
  if (::write(kAckFd, ready, sizeof ready - 1) != static_cast<ssize_t>(sizeof ready - 1)) std::abort();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

Kill g_kill = Kill::kAfterFirstWrite;

// The second write of the put (its heads) never starts.
std::optional<std::string> park_second_write(uint64_t nth) {
  if (nth == 1) ready_for_kill();
  return std::nullopt;
}

void park_at_step(objects::PutJournalStep step) {
  using S = objects::PutJournalStep;
  const bool here = (step == S::kCommitting && (g_kill == Kill::kBeforeCommit || g_kill == Kill::kHeadsLostOnOneLog)) ||
                    (step == S::kCommitted && g_kill == Kill::kAfterCommit) ||
                    (step == S::kRetiring && g_kill == Kill::kBeforeRetire);
  if (here) ready_for_kill();
}

TEST(ObjectsCrash, DISABLED_PutWriter) {
  const char* dir = std::getenv(kDirVar);
  const char* step = std::getenv(kStepVar);
  ASSERT_TRUE(dir != nullptr && step != nullptr) << "run by ObjectsCrash.APutOverThreeLogsIsWholeOrAbsent";
  g_kill = static_cast<Kill>(std::atoi(step));
  Trio trio(dir);
  auto before = trio.put(kBefore, 1);
  ASSERT_TRUE(before.ok()) << before.error();
  if (g_kill == Kill::kAfterFirstWrite) objects::set_page_write_fault(&park_second_write);
  objects::set_put_journal_seam(&park_at_step);
  (void)trio.put(kPut, 2);
  ADD_FAILURE() << "the put ran past its kill point";
  std::abort();
}

// A run head of `id` at a page start of the log: its page zeroed.
void lose_head_page(const std::string& path, uint64_t id) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> page(kPageBytes);
  bool lost = false;
  for (off_t at = 0; ::pread(fd, page.data(), page.size(), at) == static_cast<ssize_t>(page.size());
       at += static_cast<off_t>(kPageBytes)) {
    if (page[0] == objects::kKindRunHead && load_le64(page.data() + 8) == id) {
      std::fill(page.begin(), page.end(), 0);
      ASSERT_EQ(::pwrite(fd, page.data(), page.size(), at), static_cast<ssize_t>(page.size()));
      lost = true;
    }
  }
  ::close(fd);
  ASSERT_TRUE(lost) << "no head of " << id << " in " << path;
}

TEST(ObjectsCrash, APutOverThreeLogsIsWholeOrAbsent) {
  // The put's multi-page runs span all three logs.
  ASSERT_EQ(objects::object_layout_plan(300'000, 3)->blocks, 3u);
  objects::put_journal_install();
  struct Case {
    Kill kill;
    bool stands;
    std::vector<const char*> reopen_order;  // each log reopened on its own first
  };
  const Case cases[] = {
      {Kill::kAfterFirstWrite, false, {"a.log", "b.log", "c.log"}},
      {Kill::kBeforeCommit, false, {"c.log", "b.log", "a.log"}},
      {Kill::kHeadsLostOnOneLog, false, {"b.log", "a.log", "c.log"}},
      {Kill::kAfterCommit, true, {"a.log", "b.log", "c.log"}},
      {Kill::kBeforeRetire, true, {"c.log", "a.log", "b.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kill));
    idrun_golden::TempDir tmp("objects-put-crash");
    std::string dir = tmp.file("");
    dir.pop_back();
    const std::string step = std::to_string(static_cast<int>(c.kill));
    run_writer_until_ready(dir, "ObjectsCrash.DISABLED_PutWriter", {{kStepVar, step.c_str()}});
    if (c.kill == Kill::kHeadsLostOnOneLog) lose_head_page(dir + "/b.log", 10);
    for (const char* name : c.reopen_order) Trio alone(dir, {name});
    // What each object must read: the put's version, or the one before it.
    const auto expect = [&](const Trio& t, bool later) {
      for (const Obj& o : kPut) {
        std::string want = "absent";
        if (c.stands) want = "v2";
        for (const Obj& b : kBefore) {
          if (!c.stands && b.id == o.id) want = "v1";
        }
        EXPECT_EQ(t.state(o), want) << "id " << o.id;
      }
      if (later) {
        for (const Obj& o : kLater) EXPECT_EQ(t.state(o), "v3") << "id " << o.id;
      }
    };
    {
      Trio t(dir);
      expect(t, false);
      auto later = t.put(kLater, 3);
      ASSERT_TRUE(later.ok()) << later.error();
      expect(t, true);
    }
    Trio again(dir);
    expect(again, true);
  }
}

TEST(ReservationGaps, ZeroRunsBeforeWrittenDataAreGaps) {
  // Stretches of 8 containers: 1 written, 0 all zero.
  struct Case {
    const char* containers;
    uint64_t open_before;  // UINT64_MAX: none
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t open_after;
  };
  constexpr uint64_t kNone = UINT64_MAX, B = 64 * 100;
  const Case cases[] = {
      {"11111111", kNone, {}, kNone},
      {"11110000", kNone, {}, B + 4 * 64},
      {"11001100", kNone, {{B + 128, B + 256}}, B + 6 * 64},
      {"01000011", kNone, {{B, B + 64}, {B + 128, B + 6 * 64}}, kNone},
      {"00011111", 512, {{512, B + 3 * 64}}, kNone},
      {"00000000", 512, {}, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.containers);
    std::vector<uint8_t> bytes(8 * 64, 0);
    for (size_t i = 0; i < 8; ++i) {
      if (c.containers[i] == '1') bytes[i * 64 + 8] = 7;  // an id byte: not all zero
    }
    uint64_t open = c.open_before;
    EXPECT_EQ(opening::zero_gaps_in(bytes.data(), bytes.size(), B, open), c.gaps);
    EXPECT_EQ(open, c.open_after);
  }
}

}  // namespace
}  // namespace orvane_engine
