/*
 * Builds the relocation image and swaps it into place. reloc_image_write takes the record count
 * from the .reloc length, then the live mask, and decides whether the image on disk is still
 * recent enough. If not, it reads a few records back through reloc_image_samples and sample_read,
 * which tie the image to that .reloc file. The image is laid out whole in memory, written under a
 * temporary name by write_whole and renamed over the old one. engine.reloc_image_records carries
 * the covered count from one call to the next.
 */
#include "orvane_engine/src/upkeep/reloc_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/reloc_file.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::upkeep {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kMaxPairs = 8;
constexpr char kMagic[8] = {'K', 'R', 'V', 'L', 'R', 'I', 'M', 'G'};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The sampled records of "{log}.reloc" in sample order; absent past the
// file's end.
io::IoResult<std::vector<std::optional<store::RelocPair>>> sample_read(const std::string& path,
                                                                const std::vector<uint64_t>& samples) {
  // Every entry starts absent, so a missing file, a sample past the end and a short read simply
  // leave theirs empty; only an operating-system error fails the call.
  std::vector<std::optional<store::RelocPair>> out(samples.size());
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return out;
    return io::IoError::os(errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return io::IoError::os(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t records = size < store::kRelocHeader ? 0 : (size - store::kRelocHeader) / store::kRelocRecord;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] >= records) continue;
    uint8_t rec[store::kRelocRecord];
    const off_t at = static_cast<off_t>(store::kRelocHeader + store::kRelocRecord * samples[i]);
    ssize_t n;
    do {
      n = ::pread(f.fd, rec, sizeof rec, at);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return io::IoError::os(errno);
    if (n == static_cast<ssize_t>(sizeof rec)) out[i] = store::RelocPair{load_le64(rec), load_le64(rec + 8)};
  }
  return out;
}

io::IoStatus write_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return io::IoError::os(errno);
  for (uint64_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(f.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io::IoError::os(errno);
    // A zero-byte result would leave `done` where it is and repeat for ever, so it ends as an
    // error.
    if (n == 0) return io::IoError::msg("relocation image: a write of zero bytes", io::IoError::Kind::kWriteZero);
    done += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

std::vector<uint64_t> reloc_image_samples(uint64_t n) {
  std::vector<uint64_t> out;
  if (n == 0) return out;
  if (n <= kMaxPairs) {
    for (uint64_t i = 0; i < n; ++i) out.push_back(i);
  } else {
    // Spreads eight picks from the first record to the last: n = 100 gives 0, 14, 28, 42, 56, 70,
    // 84, 99.
    for (uint64_t k = 0; k < kMaxPairs; ++k) out.push_back(k * (n - 1) / 7);
  }
  // The repeat gives the newest record a fixed place, the back of the list, where
  // reloc_image_write looks for it whatever n is.
  out.push_back(n - 1);
  return out;
}

// An ok status does not mean an image was written: it also covers an engine without a store, an
// image removed or kept, and a newest record that could not be read.
io::IoStatus reloc_image_write(store::ShardEngine& engine, uint64_t d) {
  if (!engine.store) return {};
  const std::string reloc_path = engine.path + ".reloc";
  const std::string image_path = engine.path + ".img.reloc";
  // The length first, then the mask: reloc_record writes a record and
  // installs its mark under one hold of the snapshot lock, so the mask holds
  // every record below the length (and maybe later ones, which the open
  // replays again: marking twice changes nothing).
  struct stat st {};
  uint64_t n = 0;
  if (::stat(reloc_path.c_str(), &st) == 0) {
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    // The division drops an incomplete last record: a length of 117 gives (117 - 64) / 16 = 3
    // records, and the image then states 112 covered bytes.
    n = len < store::kRelocHeader ? 0 : (len - store::kRelocHeader) / store::kRelocRecord;
  } else if (errno != ENOENT) {
    return io::IoError::os(errno);
  }
  const store::LiveSnapshotRef snap = engine.store->live.snapshot();
  if (n == 0 || !snap || snap->masks.empty()) {
    (void)::unlink(image_path.c_str());
    // Zero also switches off the threshold test below, so the next call that finds relocations
    // writes at once.
    engine.reloc_image_records.store(0, std::memory_order_relaxed);
    return {};
  }
  // An image this engine wrote stays while the records since stay below
  // max(m / 8, 256). One found on disk at the open is not trusted so: it
  // may carry the log end of an earlier session.
  struct stat image_st {};
  if (const uint64_t m = engine.reloc_image_records.load(std::memory_order_relaxed);
      m > 0 && ::stat(image_path.c_str(), &image_st) == 0) {
    const uint64_t fresh = n > m ? n - m : 0;
    // For m = 4000 the bound is 500 new records; up to m = 2048 the floor of 256 decides.
    if (fresh < std::max<uint64_t>(m / 8, 256)) return {};
  }
  const std::vector<uint64_t> samples = reloc_image_samples(n);
  auto read = sample_read(reloc_path, samples);
  if (!read.ok()) return read.error();
  const std::vector<std::optional<store::RelocPair>>& got = read.value();
  // Without the newest record the header cannot be filled in, so the earlier image and the count
  // stay as they are and a later call tries again.
  if (!got.back()) return {};
  const store::RelocPair newest = *got.back();

  std::vector<store::RelocPair> checks;
  for (const std::optional<store::RelocPair>& s : got) {
    // Beyond eight records, the repeated newest one gets in only if an earlier sample was dropped.
    // With n = 3 the samples are 0, 1, 2, 2, so the newest pair can be stored twice.
    if (checks.size() == kMaxPairs) break;
    // A pair that fails a test is skipped, not reported, so P may be as low as 0. The test against
    // UINT64_MAX - 64 must precede s->to + 64, which could otherwise wrap and pass as below d.
    if (!s || s->from % 64 != 0 || s->to % 64 != 0 || s->from >= s->to || s->to > UINT64_MAX - 64 ||
        s->to + 64 > d || !snap->relocated(s->from)) {
      continue;
    }
    checks.push_back(*s);
  }
  std::vector<std::pair<uint64_t, uint64_t>> pages(snap->masks.begin(), snap->masks.end());
  std::sort(pages.begin(), pages.end());
  uint64_t bits = 0;
  for (const auto& [page, mask] : pages) bits += static_cast<uint64_t>(std::popcount(mask));

  // Rounds up to whole pages: 256 entries fill 4096 bytes exactly, 257 need 4112 and take 8192.
  const uint64_t body = (16 * pages.size() + kPage - 1) / kPage * kPage;
  // The zero fill supplies all padding. Eight check pairs end at byte 72 + 128 = 200, well inside
  // the first page.
  std::vector<uint8_t> buf(kPage + body, 0);
  std::memcpy(buf.data(), kMagic, 8);
  store_le64(buf.data() + 8, 1);
  store_le64(buf.data() + 16, store::kRelocHeader + store::kRelocRecord * n);
  store_le64(buf.data() + 24, newest.from);
  store_le64(buf.data() + 32, newest.to);
  store_le64(buf.data() + 40, d);
  store_le64(buf.data() + 48, pages.size());
  store_le64(buf.data() + 56, bits);
  store_le64(buf.data() + 64, checks.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    store_le64(buf.data() + 72 + 16 * i, checks[i].from);
    store_le64(buf.data() + 80 + 16 * i, checks[i].to);
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    store_le64(buf.data() + kPage + 16 * i, pages[i].first);
    store_le64(buf.data() + kPage + 16 * i + 8, pages[i].second);
  }
  const std::string tmp = engine.path + ".imgtmp.reloc";
  // A failed write returns before the rename, so the previous image keeps its name and contents,
  // and the count is raised only once the new image is in place.
  if (auto w = write_whole(tmp, buf); !w.ok()) return w;
  if (::rename(tmp.c_str(), image_path.c_str()) != 0) return io::IoError::os(errno);
  engine.reloc_image_records.store(n, std::memory_order_relaxed);
  return {};
}

}  // namespace orvane_engine::upkeep
