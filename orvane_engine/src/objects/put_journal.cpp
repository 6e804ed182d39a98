/*
 * Keeps an append-only sidecar beside each log, so that a put cut short by a kill can be told from
 * a finished one and its pages voided. A put appends an INTENT naming its visible pages to every
 * log concerned, then one COMMIT to the first of them, the coordinator, and after publishing
 * retires both with DONE and RELEASED. When a log is next opened, put_journal_resolve reads its
 * sidecar, looks for the COMMIT in the coordinator's, pads the pages of puts that have none and
 * rewrites the sidecar. The multi-slice append goes through the same steps by way of a function
 * table.
 */
#include "orvane_engine/src/objects/put_journal.hpp"

#include "orvane_engine/src/write/append_multi.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/opening/open_resolve.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::store {

// The objects room's record of one engine: its sidecar, open for appends.
struct PutJournalSlots {
  // Held over each append together with any compaction it sets off, so no record is written to a
  // file that is just being replaced.
  std::mutex mu;
  int fd = -1;
  uint64_t bytes = 0;  // the sidecar's size
  // The size at which the next append compacts. It rises with what the last compaction had to
  // keep.
  uint64_t compact_at = objects::kJournalCompactBytes;
  // Empty until first use; slots_ready or absolute_journal_of then sets it together with
  // `absolute`, and neither changes afterwards.
  std::string path;      // as the engine was opened
  std::string absolute;  // what other logs' INTENTs name

  ~PutJournalSlots() {
    if (fd >= 0) (void)::close(fd);
  }
};

}  // namespace orvane_engine::store

namespace orvane_engine::objects {

namespace {

using store::PutJournalSlots;
using store::ShardEngine;

// Magic (4), kind (1), three zero bytes, payload length (4). The payload follows, then a 4-byte
// CRC.
constexpr size_t kHeader = 12;
constexpr size_t kTokenBytes = 16;
// A longer length in a header is taken as damage, and reading stops there.
constexpr uint32_t kMaxPayload = 1u << 30;

// The byte-wise table for CRC-32C in its reflected form, worked out at compile time.
constexpr std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc = crc_table();

// Little-endian whatever the host, to match the load_le32 and load_le64 of the reader.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool is_intent_kind(uint8_t k) { return k == static_cast<uint8_t>(JournalKind::kIntent); }
bool known_kind(uint8_t k) { return k >= 1 && k <= 4; }

// The payload of one record, or none when it does not parse whole.
std::optional<JournalRecord> payload_decode(uint8_t kind, std::span<const uint8_t> p) {
  // Each length is checked against what is left before it is used, and the payload must be used up
  // exactly: a record with bytes to spare is refused like a short one.
  if (p.size() < kTokenBytes) return std::nullopt;
  JournalRecord r;
  r.kind = static_cast<JournalKind>(kind);
  r.token = {load_le64(p.data()), load_le64(p.data() + 8)};
  if (!is_intent_kind(kind)) {
    if (p.size() != kTokenBytes) return std::nullopt;
    return r;
  }
  size_t at = kTokenBytes;
  if (p.size() < at + 4) return std::nullopt;
  const uint32_t path_len = load_le32(p.data() + at);
  at += 4;
  // Compared by subtraction, with `at` already known to lie within the payload, so a huge path_len
  // cannot wrap the sum.
  if (p.size() - at < path_len) return std::nullopt;
  r.coordinator.assign(reinterpret_cast<const char*>(p.data() + at), path_len);
  at += path_len;
  if (p.size() - at < 4) return std::nullopt;
  const uint32_t n = load_le32(p.data() + at);
  at += 4;
  // Checked before the resize, so a false count allocates nothing. With 40 bytes left and n = 3,
  // 40 / 16 = 2 is below 3 and the record is refused; n = 2 fails as well, because 32 is not 40.
  if ((p.size() - at) / 16 < n || p.size() - at != 16ull * n) return std::nullopt;
  r.pages.resize(n);
  for (uint32_t i = 0; i < n; ++i, at += 16) r.pages[i] = {load_le64(p.data() + at), load_le64(p.data() + at + 8)};
  return r;
}

// For a file in the root the answer is empty, and the caller's added "/" then still gives the
// right path.
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on the text only: links and ".." stay as they are. When the working directory cannot be
// read, the path comes back as given.
std::string absolute_of(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + "/" + path;
}

std::string token_text(const PutToken& t) {
  // Room enough for 16 hex digits, the dash, up to 20 decimal digits and the closing zero: 38
  // bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx-%llu", static_cast<unsigned long long>(t.process),
                static_cast<unsigned long long>(t.serial));
  return buf;
}

struct TokenLess {
  bool operator()(const PutToken& a, const PutToken& b) const {
    return a.process != b.process ? a.process < b.process : a.serial < b.serial;
  }
};
using TokenSet = std::set<PutToken, TokenLess>;

TokenSet tokens_of(const std::vector<JournalRecord>& recs, JournalKind kind) {
  TokenSet s;
  for (const JournalRecord& r : recs) {
    if (r.kind == kind) s.insert(r.token);
  }
  return s;
}

// The size `records` would have as a file. It sets the next compaction bound, and shows at open
// whether a sidecar holds anything beyond the records that parsed.
uint64_t records_bytes(const std::vector<JournalRecord>& records) {
  uint64_t n = 0;
  for (const JournalRecord& r : records) n += journal_record_encode(r).size();
  return n;
}

// ---- files -------------------------------------------------------------------

io::IoResult<std::optional<std::vector<uint8_t>>> file_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a good answer without a value, unlike an empty file (a value of no bytes)
    // and unlike a failed read (an error). Callers treat the three differently.
    if (errno == ENOENT) return std::optional<std::vector<uint8_t>>();
    return io::IoError::os(errno);
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may set errno itself.
      const int err = errno;
      (void)::close(fd);
      return io::IoError::os(err);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  (void)::close(fd);
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

// Goes on after short writes and interrupts until all bytes are taken. On an error, part of the
// bytes may already be in the file.
io::IoStatus write_whole(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io::IoError::os(errno);
    // Without this, a write that keeps taking nothing would loop for ever.
    if (n == 0) return io::IoError::msg("put journal: a write took nothing");
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// The sidecar replaced by `records`, through a new file renamed over it: a
// kill during the rewrite leaves the old file or the new one, whole.
io::IoStatus file_replace(const std::string& path, const std::vector<JournalRecord>& records) {
  std::vector<uint8_t> bytes;
  for (const JournalRecord& r : records) {
    const std::vector<uint8_t> one = journal_record_encode(r);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  // Beside the target, so both names lie in one directory and the rename can swap them in one
  // step. O_TRUNC below clears what a killed rewrite left under this name.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return io::IoError::os(errno);
  io::IoStatus wrote = write_whole(fd, bytes.data(), bytes.size());
  (void)::close(fd);
  if (wrote.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) wrote = io::IoError::os(errno);
  if (!wrote.ok()) (void)::unlink(tmp.c_str());
  return wrote;
}

// ---- the engine's sidecar at run time ------------------------------------------

PutJournalSlots* slots_make() { return new PutJournalSlots(); }
void slots_destroy(PutJournalSlots* s) { delete s; }

// REQUIRES: s.mu held.
io::IoStatus slots_ready(ShardEngine& e, PutJournalSlots& s) {
  if (s.path.empty()) {
    s.path = journal_path_of(e.path);
    s.absolute = absolute_of(s.path);
  }
  if (s.fd >= 0) return {};
  const int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return io::IoError::os(errno);
  struct stat st {};
  // If the size cannot be read it counts as 0, which only puts off the next compaction.
  s.bytes = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  s.fd = fd;
  return {};
}

// Rewrites the sidecar with only what its engine still needs, once it has
// grown past its bound. REQUIRES: s.mu held.
void slots_compact(PutJournalSlots& s) {
  auto bytes = file_read(s.path);
  // Each early return leaves the old file and its descriptor in use, so appends go on, and the
  // next one past the bound tries again.
  if (!bytes.ok() || !bytes.value()) return;
  const std::vector<JournalRecord> kept = journal_live_records(journal_records_read(*bytes.value()));
  if (!file_replace(s.path, kept).ok()) return;
  (void)::close(s.fd);
  // The descriptor still names the file that was renamed over, and records appended there would be
  // lost. With -1, slots_ready opens the new file and reads its size.
  s.fd = -1;
  // At least twice what was kept, so a sidecar full of live records is not rewritten on every
  // append.
  s.compact_at = std::max(kJournalCompactBytes, 2 * records_bytes(kept));
}

// Appends one record to the engine's sidecar, opening the file on first use and compacting it when
// it has grown to its bound.
base::Status journal_append(ShardEngine& e, const JournalRecord& r, std::string* absolute = nullptr) {
  PutJournalSlots& s = e.put_journal.get(&slots_make, &slots_destroy);
  const std::vector<uint8_t> bytes = journal_record_encode(r);
  std::lock_guard<std::mutex> held(s.mu);
  if (auto ready = slots_ready(e, s); !ready.ok()) {
    return base::error("put journal: " + s.path + ": " + ready.error().text());
  }
  if (absolute != nullptr) *absolute = s.absolute;
  if (auto wrote = write_whole(s.fd, bytes.data(), bytes.size()); !wrote.ok()) {
    return base::error("put journal: " + s.path + ": " + wrote.error().text());
  }
  s.bytes += bytes.size();
  // Runs after the record is in the file: compaction reads the file back, so an INTENT or COMMIT
  // just appended is among the records it keeps.
  if (s.bytes >= s.compact_at) {
    slots_compact(s);
    if (auto ready = slots_ready(e, s); !ready.ok()) {
      return base::error("put journal: " + s.path + ": " + ready.error().text());
    }
  }
  return base::ok_status();
}

// Needs the name only, so it neither creates nor opens the sidecar.
std::string absolute_journal_of(ShardEngine& e) {
  PutJournalSlots& s = e.put_journal.get(&slots_make, &slots_destroy);
  std::lock_guard<std::mutex> held(s.mu);
  if (s.path.empty()) {
    s.path = journal_path_of(e.path);
    s.absolute = absolute_of(s.path);
  }
  return s.absolute;
}

// Tells this process's puts from those of earlier processes whose records may still lie in a
// sidecar. Without random bytes it falls back on the clock mixed with the process id.
uint64_t process_token() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
  }
  return v;
}

std::atomic<uint64_t> g_serial{0};
std::atomic<uint64_t> g_retire_failures{0};
std::atomic<PutJournalSeam> g_seam{nullptr};

// Calls the installed hook, if there is one, at a named step of the protocol. The acquire load
// pairs with the release store in set_put_journal_seam.
void seam(PutJournalStep step) {
  if (PutJournalSeam f = g_seam.load(std::memory_order_acquire)) f(step);
}

// The pages of `v` that this log still holds as the put wrote them, padded;
// pages never written, already padded, or holding another id are left (the
// last are counted: a sidecar that does not belong to this log).
io::IoStatus void_pages(ShardEngine& e, const std::vector<VisiblePage>& pages, uint64_t& padded,
                        uint64_t& foreign) {
  if (pages.empty()) return {};
  auto size = io::file_size(e.log_fd);
  if (!size.ok()) return size.error();
  io::PageBuf page = io::page_buf_alloc(kPageBytes);
  io::PageBuf pads = io::page_buf_alloc(kPageBytes);
  for (uint64_t at = 0; at < kPageBytes; at += kContainerBytes) write_pad(pads.addr() + at);
  for (const VisiblePage& v : pages) {
    // An offset off the page grid, or a page not wholly inside the file, cannot be a page the put
    // finished writing.
    if (v.offset % kPageBytes != 0 || v.offset + kPageBytes > size.value()) continue;
    if (auto r = io::pread_exact(e.log_fd, page.addr(), kPageBytes, v.offset); !r.ok()) return r;
    // Only the page's first container is looked at, since the journal names a page by the id in
    // its first slot. On a match the whole page is padded, and with it every object that shares
    // it.
    const uint8_t* c = page.addr();
    if (container_is_empty(c) || container_is_pad(c)) continue;
    if (container_family(c) != kFamilyRecord || load_le64(c + kAtId) != v.id) {
      ++foreign;
      continue;
    }
    // Running this twice does no harm: a page padded before a kill is passed over as a pad the
    // next time.
    if (auto r = io::pwrite_all(e.log_fd, pads.addr(), kPageBytes, v.offset); !r.ok()) return r;
    ++padded;
  }
  return {};
}

}  // namespace

std::string journal_path_of(std::string_view log_path) { return std::string(log_path) + ".puts"; }

// Inverting on the way in and out lets a checksum be continued: passing the result for one part as
// `crc` with the next part gives the checksum of both together.
uint32_t journal_crc32c(std::span<const uint8_t> bytes, uint32_t crc) {
  crc = ~crc;
  for (const uint8_t b : bytes) crc = kCrc[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// A COMMIT, DONE or RELEASED takes 12 + 16 + 4 = 32 bytes. An INTENT with a 20-byte coordinator
// path and 2 pages has a payload of 16 + 4 + 20 + 4 + 32 = 76 bytes and takes 92.
std::vector<uint8_t> journal_record_encode(const JournalRecord& r) {
  std::vector<uint8_t> payload;
  put_u64(payload, r.token.process);
  put_u64(payload, r.token.serial);
  if (r.kind == JournalKind::kIntent) {
    put_u32(payload, static_cast<uint32_t>(r.coordinator.size()));
    payload.insert(payload.end(), r.coordinator.begin(), r.coordinator.end());
    put_u32(payload, static_cast<uint32_t>(r.pages.size()));
    for (const VisiblePage& v : r.pages) {
      put_u64(payload, v.offset);
      put_u64(payload, v.id);
    }
  }
  std::vector<uint8_t> out;
  out.reserve(kHeader + payload.size() + 4);
  put_u32(out, kJournalMagic);
  out.push_back(static_cast<uint8_t>(r.kind));
  out.insert(out.end(), 3, 0);
  put_u32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  // The checksum covers header and payload, and is worked out before put_u32 adds its own bytes to
  // `out`.
  put_u32(out, journal_crc32c(out));
  return out;
}

// Answers the whole records from the start of the file and stops at the first that does not check
// out, so a record torn by a kill ends the list without making the read fail.
std::vector<JournalRecord> journal_records_read(std::span<const uint8_t> bytes) {
  std::vector<JournalRecord> out;
  size_t at = 0;
  // `at` never passes the end, so the subtraction cannot wrap; the loop also guarantees the 16
  // bytes that the length test below subtracts.
  while (bytes.size() - at >= kHeader + 4) {
    const uint8_t* h = bytes.data() + at;
    const uint32_t len = load_le32(h + 8);
    if (load_le32(h) != kJournalMagic || !known_kind(h[4]) || h[5] != 0 || h[6] != 0 || h[7] != 0 ||
        len > kMaxPayload || bytes.size() - at - kHeader - 4 < len) {
      break;
    }
    if (journal_crc32c(bytes.subspan(at, kHeader + len)) != load_le32(h + kHeader + len)) break;
    std::optional<JournalRecord> r = payload_decode(h[4], bytes.subspan(at + kHeader, len));
    if (!r) break;
    out.push_back(std::move(*r));
    at += kHeader + len + 4;
  }
  return out;
}

// Decides each unretired INTENT of one log by whether its coordinator's sidecar holds the COMMIT.
// It touches no file itself: other sidecars come through `read`, and the padding is left to the
// caller.
JournalVerdict journal_verdict(const std::vector<JournalRecord>& own, const std::string& own_path,
                               const JournalFileRead& read) {
  JournalVerdict v;
  const TokenSet done = tokens_of(own, JournalKind::kDone);
  const TokenSet released = tokens_of(own, JournalKind::kReleased);
  // Remembers missing files too, so each path is read at most once however many INTENTs name it.
  std::map<std::string, std::optional<TokenSet>> commits_at;  // by the path asked for
  const auto commits_of = [&](const std::string& path) -> const std::optional<TokenSet>& {
    auto it = commits_at.find(path);
    if (it != commits_at.end()) return it->second;
    std::optional<TokenSet> found;
    // This log may be the coordinator itself; its records are already at hand and need no second
    // read.
    if (path == own_path) {
      found = tokens_of(own, JournalKind::kCommit);
    } else if (std::optional<std::vector<JournalRecord>> recs = read(path)) {
      found = tokens_of(*recs, JournalKind::kCommit);
    }
    return commits_at.emplace(path, std::move(found)).first->second;
  };
  for (const JournalRecord& r : own) {
    if (r.kind != JournalKind::kIntent || done.count(r.token) != 0 || released.count(r.token) != 0) continue;
    const std::optional<TokenSet>* commits = &commits_of(r.coordinator);
    // The logs may have been moved together since the put: for /old/a.puts named in an INTENT and
    // this sidecar now at /new/b.puts, /new/a.puts is tried next.
    if (!*commits) commits = &commits_of(dir_of(own_path) + "/" + name_of(r.coordinator));
    // Without the coordinator's sidecar there is no telling whether the put was committed, so its
    // pages are counted and left alone. Only a sidecar that was found and lacks the COMMIT voids a
    // put.
    if (!*commits) {
      ++v.unknown;
    } else if ((*commits)->count(r.token) != 0) {
      ++v.committed;
    } else {
      ++v.voided;
      v.void_pages.insert(v.void_pages.end(), r.pages.begin(), r.pages.end());
    }
  }
  for (const JournalRecord& r : own) {
    // Another log of the put may not have been opened yet and will look for this COMMIT. Dropping
    // it before RELEASED would make that log void a committed put.
    if (r.kind == JournalKind::kCommit && released.count(r.token) == 0) v.keep.push_back(r);
  }
  return v;
}

// What a running engine must keep. Unlike `keep` in journal_verdict, this includes INTENTs that
// are not retired, because their puts may still be in flight.
std::vector<JournalRecord> journal_live_records(const std::vector<JournalRecord>& records) {
  const TokenSet done = tokens_of(records, JournalKind::kDone);
  const TokenSet released = tokens_of(records, JournalKind::kReleased);
  std::vector<JournalRecord> kept;
  for (const JournalRecord& r : records) {
    const bool retired = done.count(r.token) != 0 || released.count(r.token) != 0;
    if (r.kind == JournalKind::kIntent && !retired) kept.push_back(r);
    if (r.kind == JournalKind::kCommit && released.count(r.token) == 0) kept.push_back(r);
  }
  return kept;
}

base::Result<PutJournalTicket> put_journal_intend(std::vector<PutJournalParty> parties) {
  std::erase_if(parties, [](const PutJournalParty& p) { return p.pages.empty(); });
  // The lowest engine id comes first and becomes the coordinator. Sorting also brings repeated
  // entries of one engine together, which the merge below relies on.
  std::sort(parties.begin(), parties.end(),
            [](const PutJournalParty& a, const PutJournalParty& b) { return a.engine->id < b.engine->id; });
  // One record per log, however often the handle lists its engine.
  for (size_t i = 1; i < parties.size();) {
    if (parties[i].engine != parties[i - 1].engine) {
      ++i;
      continue;
    }
    auto& into = parties[i - 1].pages;
    into.insert(into.end(), parties[i].pages.begin(), parties[i].pages.end());
    parties.erase(parties.begin() + static_cast<std::ptrdiff_t>(i));
  }
  static const uint64_t process = process_token();
  PutJournalTicket ticket;
  // Serials start at 1 and are not reused within the process, so two puts at the same time never
  // share a token.
  ticket.token = {process, g_serial.fetch_add(1, std::memory_order_relaxed) + 1};
  // A ticket without parties is valid: commit and retire do nothing with it.
  if (parties.empty()) return ticket;
  JournalRecord r;
  r.kind = JournalKind::kIntent;
  r.token = ticket.token;
  // Every log's INTENT names the same coordinator, by absolute path, so that it can be found from
  // another working directory.
  r.coordinator = absolute_journal_of(*parties.front().engine);
  for (PutJournalParty& p : parties) {
    r.pages = std::move(p.pages);
    // INTENTs already written to earlier logs stay behind without a COMMIT, so a later open judges
    // the put as uncommitted.
    if (base::Status wrote = journal_append(*p.engine, r); !wrote.ok()) return base::error(wrote.error());
    ticket.parties.push_back(p.engine);
  }
  seam(PutJournalStep::kIntended);
  return ticket;
}

base::Status put_journal_commit(const PutJournalTicket& ticket) {
  if (ticket.parties.empty()) return base::ok_status();
  JournalRecord r;
  r.kind = JournalKind::kCommit;
  r.token = ticket.token;
  seam(PutJournalStep::kCommitting);
  // One append to one log decides for all of them; the other logs learn of it only through the
  // coordinator path in their INTENT.
  base::Status wrote = journal_append(*ticket.parties.front(), r);
  if (wrote.ok()) seam(PutJournalStep::kCommitted);
  return wrote;
}

void put_journal_retire(const PutJournalTicket& ticket) {
  if (ticket.parties.empty()) return;
  seam(PutJournalStep::kRetiring);
  JournalRecord r;
  r.token = ticket.token;
  r.kind = JournalKind::kDone;
  std::optional<std::string> failed;
  // DONE goes to every log but the coordinator, and the loop carries on past a failure so that the
  // other logs are still retired. Only the first error is kept for the message.
  for (size_t i = 1; i < ticket.parties.size(); ++i) {
    if (base::Status wrote = journal_append(*ticket.parties[i], r); !wrote.ok() && !failed) failed = wrote.error();
  }
  // RELEASED gives up the COMMIT, so it must wait until no log needs it. With logs A, B and C,
  // where C's DONE fails, A keeps its COMMIT and C's INTENT still reads as committed. A put in one
  // log skips the loop, and RELEASED alone retires its INTENT and COMMIT.
  if (!failed) {
    r.kind = JournalKind::kReleased;
    if (base::Status wrote = journal_append(*ticket.parties.front(), r); !wrote.ok()) failed = wrote.error();
  }
  if (failed) {
    g_retire_failures.fetch_add(1, std::memory_order_relaxed);
    std::fprintf(stderr,
                 "[objects] %s: put %s could not be retired from the put journal (%s); the put stands, its records "
                 "stay until the logs' next open\n",
                 ticket.parties.front()->path.c_str(), token_text(ticket.token).c_str(), failed->c_str());
  }
}

uint64_t put_journal_retire_failures() noexcept { return g_retire_failures.load(std::memory_order_relaxed); }

// Run for a log at open. A log without a sidecar has nothing to settle, but one whose sidecar
// exists and cannot be read fails here, since its pages cannot be judged.
io::IoStatus put_journal_resolve(ShardEngine& engine) {
  const std::string path = journal_path_of(engine.path);
  auto bytes = file_read(path);
  if (!bytes.ok()) return io::IoError::msg("put journal: " + path + ": " + bytes.error().text());
  if (!bytes.value()) return {};
  const std::vector<JournalRecord> own = journal_records_read(*bytes.value());
  const JournalFileRead read = [](const std::string& p) -> std::optional<std::vector<JournalRecord>> {
    auto b = file_read(p);
    // A sidecar that cannot be read counts as not found, which leads to `unknown` and leaves the
    // pages, never to voiding them.
    if (!b.ok() || !b.value()) return std::nullopt;
    return journal_records_read(*b.value());
  };
  const JournalVerdict v = journal_verdict(own, absolute_of(path), read);
  uint64_t padded = 0, foreign = 0;
  // Comes before the sidecar is rewritten: a kill or an error in between leaves the INTENTs in
  // place, and the next open settles them again.
  if (auto r = void_pages(engine, v.void_pages, padded, foreign); !r.ok()) {
    return io::IoError::msg("put journal: " + engine.path + ": voiding an uncommitted put: " + r.error().text());
  }
  if (v.voided > 0 || v.unknown > 0 || foreign > 0) {
    std::fprintf(stderr,
                 "[objects] %s: %llu puts a dead writer left uncommitted voided (%llu pages padded), %llu found "
                 "committed; %llu kept as they are because their coordinator's put journal is nowhere, %llu pages "
                 "left because they hold other ids\n",
                 engine.path.c_str(), static_cast<unsigned long long>(v.voided),
                 static_cast<unsigned long long>(padded), static_cast<unsigned long long>(v.committed),
                 static_cast<unsigned long long>(v.unknown), static_cast<unsigned long long>(foreign));
  }
  // Kept as a file even when empty: another log of a voided put must find
  // this one's sidecar without its COMMIT, not miss it.
  // A sidecar that already holds just that (and no torn record) stays.
  if (own == v.keep && records_bytes(own) == bytes.value()->size()) return {};
  if (auto r = file_replace(path, v.keep); !r.ok()) {
    return io::IoError::msg("put journal: " + path + ": " + r.error().text());
  }
  return {};
}

namespace {

// The multi-slice append's journal: its slices are a put's pages.
base::Result<std::shared_ptr<void>> multi_intend(std::vector<write::MultiAppendParty> parties) {
  std::vector<PutJournalParty> put;
  for (write::MultiAppendParty& p : parties) {
    PutJournalParty q;
    q.engine = p.engine;
    for (const auto& [offset, id] : p.pages) q.pages.push_back({offset, id});
    put.push_back(std::move(q));
  }
  base::Result<PutJournalTicket> ticket = put_journal_intend(std::move(put));
  if (!ticket.ok()) return base::error(ticket.take_error());
  // The append holds the ticket as an untyped pointer. It is still freed as a PutJournalTicket,
  // and multi_commit and multi_retire cast it back to exactly that type.
  return std::shared_ptr<void>(std::make_shared<PutJournalTicket>(std::move(ticket.value())));
}

base::Status multi_commit(const std::shared_ptr<void>& ticket) {
  return put_journal_commit(*static_cast<const PutJournalTicket*>(ticket.get()));
}

void multi_retire(const std::shared_ptr<void>& ticket) {
  put_journal_retire(*static_cast<const PutJournalTicket*>(ticket.get()));
}

// Its address is handed over at install, so it has to live as long as the program.
constexpr write::MultiAppendJournal kMultiJournal{&multi_intend, &multi_commit, &multi_retire};

}  // namespace

void put_journal_install() noexcept {
  // The initialiser of a local static runs once even when several threads arrive together, so both
  // hooks are set by the first call and later calls do nothing.
  static const bool installed = (opening::set_log_open_resolve(&put_journal_resolve),
                                 write::set_multi_append_journal(&kMultiJournal), true);
  (void)installed;
}

void set_put_journal_seam(PutJournalSeam s) noexcept { g_seam.store(s, std::memory_order_release); }

}  // namespace orvane_engine::objects
