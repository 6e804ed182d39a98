// The put journal: what makes a put over several logs all or nothing across
// a kill.
//
// A put writes its pages into the logs of several engines and commits each
// log's extent on its own; a writer killed between the page writes and the
// last commit would leave some of its objects readable and others not. So
// each log keeps a sidecar "{log path}.puts" of small framed records:
//   - INTENT, into every log whose pages make some of the put's objects
//     visible, before any page is written: the put's token, the sidecar path
//     of its coordinator (the lowest engine identity among those logs) and
//     those pages (the shared pages and the head page of every multi-page
//     run), each with the id its first container carries;
//   - COMMIT, into the coordinator's sidecar once every page is written: the
//     put's commit point (a kill before it voids the put, after it the put
//     stands);
//   - DONE into every other log, then RELEASED into the coordinator's, once
//     the put is published.
// The open of a log reads its sidecar before anything walks the log: the
// pages of a put it never saw retired are padded over unless the
// coordinator's sidecar holds its COMMIT, so a replaced object reads its
// previous version again. A coordinator keeps a COMMIT until its RELEASED,
// that is until every other log of the put has retired its INTENT.
//
// Record: u32 magic "KRPJ", u8 kind, three zero bytes, u32 payload length,
// the payload, u32 CRC32C of the twelve header bytes and the payload. A torn
// or bad record ends the read: what follows it is not trusted.
//
// No fsync: the records are written through the page cache, as a put's
// acknowledgement promises what survives a killed process, not a power loss.
//
// Thread-safety: the appends of one log's sidecar hold that engine's journal
// mutex; the open's resolve runs on the opening thread before the engine is
// shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::objects {

inline constexpr uint32_t kJournalMagic = 0x4A50524B;  // "KRPJ"
// A sidecar past this is compacted by the append that finds it so.
inline constexpr uint64_t kJournalCompactBytes = 1ull << 20;

enum class JournalKind : uint8_t { kIntent = 1, kCommit = 2, kDone = 3, kReleased = 4 };

struct PutToken {
  uint64_t process = 0;  // random per process
  uint64_t serial = 0;   // per put in the process
  bool operator==(const PutToken&) const = default;
};

// A page whose bytes make objects of a put visible in one log, and the id
// of its first container.
struct VisiblePage {
  uint64_t offset = 0;
  uint64_t id = 0;
  bool operator==(const VisiblePage&) const = default;
};

struct JournalRecord {
  JournalKind kind = JournalKind::kIntent;
  PutToken token;
  std::string coordinator;          // INTENT: the coordinator's sidecar path
  std::vector<VisiblePage> pages;   // INTENT
  bool operator==(const JournalRecord&) const = default;
};

std::string journal_path_of(std::string_view log_path);
uint32_t journal_crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);
std::vector<uint8_t> journal_record_encode(const JournalRecord& r);
// The records up to the first torn or bad one.
std::vector<JournalRecord> journal_records_read(std::span<const uint8_t> bytes);

// ---- the open's verdict ------------------------------------------------------

// A sidecar's records by path, or none when there is no such file.
using JournalFileRead = std::function<std::optional<std::vector<JournalRecord>>(const std::string& path)>;

struct JournalVerdict {
  std::vector<VisiblePage> void_pages;  // pages of puts never committed
  uint64_t voided = 0;                  // such puts
  uint64_t committed = 0;               // unretired puts found committed
  uint64_t unknown = 0;                 // puts whose coordinator's sidecar is nowhere: kept
  std::vector<JournalRecord> keep;      // what the sidecar keeps: COMMITs not yet RELEASED
};

// The verdict over the records of the sidecar at `own_path` (absolute). A
// coordinator's sidecar missing at its recorded path is looked for under its
// own name beside `own_path` (logs moved together).
JournalVerdict journal_verdict(const std::vector<JournalRecord>& own, const std::string& own_path,
                               const JournalFileRead& read);

// The records a sidecar keeps while its engine runs: INTENTs not yet retired
// and COMMITs not yet RELEASED.
std::vector<JournalRecord> journal_live_records(const std::vector<JournalRecord>& records);

// ---- a put's records -----------------------------------------------------------

struct PutJournalParty {
  store::ShardEngine* engine = nullptr;
  std::vector<VisiblePage> pages;
};

struct PutJournalTicket {
  PutToken token;
  std::vector<store::ShardEngine*> parties;  // the coordinator first
};

// Writes the INTENTs (parties without pages write none). Nothing of the put
// may be written when this fails.
base::Result<PutJournalTicket> put_journal_intend(std::vector<PutJournalParty> parties);
// The commit point.
base::Status put_journal_commit(const PutJournalTicket& ticket);
// DONEs, then RELEASED once every DONE is written. A failure keeps the
// put (it stands): it is counted and reported in one line.
void put_journal_retire(const PutJournalTicket& ticket);
uint64_t put_journal_retire_failures() noexcept;

// The open's resolve of one log (plain or grid): voids the pages its
// sidecar's uncommitted puts left, then rewrites the sidecar. A log without
// a sidecar is left as it is.
io::IoStatus put_journal_resolve(store::ShardEngine& engine);
// Installs the resolve into every later open of this process; idempotent.
void put_journal_install() noexcept;

// A test's seam: asked at each step of a put's journal.
enum class PutJournalStep : uint8_t { kIntended, kCommitting, kCommitted, kRetiring };
using PutJournalSeam = void (*)(PutJournalStep step);
void set_put_journal_seam(PutJournalSeam seam) noexcept;

}  // namespace orvane_engine::objects
