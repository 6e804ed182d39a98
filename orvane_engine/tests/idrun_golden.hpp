// An independent writer of ID-run plane bytes for the plane's tests: it lays
// out manifests and runs from the format's tables alone, sharing no code with
// the plane's own writer, so that a test can compare the two byte for byte
// or hand the readers a plane the engine did not write.
#pragma once

#include "base/src/place_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "orvane_engine/tests/fresh_dir.hpp"

namespace idrun_golden {

using Page = std::array<uint8_t, 4096>;

inline void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The eight ASCII letters as they stand on disk: a u64 whose big-endian
// bytes spell the name, stored little-endian, reads backwards.
inline void put_magic(uint8_t* p, const char* name) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(name[7 - i]);
}

struct Desc {
  uint64_t page, entries;
  uint8_t level;
  uint64_t first_id, last_id;
};

struct Manifest {
  int version = 2;
  bool edges_done = false;
  bool dense_ids = false;
  uint64_t gen = 0, watermark = 0, next_page = 1, max_id = 0, edge_wm = 0;
  std::vector<Desc> runs;
  uint64_t run_count_override = UINT64_MAX;  // writes another count at 40
};

inline Page manifest_page(const Manifest& m) {
  Page p{};
  p[0] = static_cast<uint8_t>(0xE0 | (m.edges_done ? 1 : 0));
  p[1] = 6;
  p[6] = static_cast<uint8_t>(m.version);
  put_magic(&p[8], m.version == 2 ? "KORVELP3" : "KORVELP2");
  put_le(&p[16], m.gen, 8);
  put_le(&p[24], m.watermark, 8);
  put_le(&p[32], m.next_page, 8);
  put_le(&p[40], m.run_count_override != UINT64_MAX ? m.run_count_override : m.runs.size(), 8);
  if (m.version == 2) {
    p[2] = m.dense_ids ? 1 : 0;
    put_le(&p[48], m.max_id, 8);
    put_le(&p[56], m.edge_wm, 8);
  }
  for (size_t k = 0; k < m.runs.size() && k < 126; ++k) {
    uint8_t* d = &p[64 + 32 * k];
    put_le(d, m.runs[k].page, 8);
    put_le(d + 8, m.runs[k].entries, 7);
    d[15] = m.runs[k].level;
    put_le(d + 16, m.runs[k].first_id, 8);
    put_le(d + 24, m.runs[k].last_id, 8);
  }
  return p;
}

struct Entry {
  uint64_t id, offset;
  uint32_t gen;
  bool dead;
  uint64_t source;
};

// The pages of one run at header page h, by page number, and its page count.
struct Run {
  std::map<uint64_t, Page> pages;
  uint64_t page_count = 0;
  Desc desc{};
};

// Lays the run out: data pages of 128 entries, index levels while a level
// has more than 504 pages (512 keys a page), root keys in the header.
inline Run run_pages(uint64_t h, const std::vector<Entry>& entries, uint8_t level) {
  Run run;
  const uint64_t n = entries.size();
  const uint64_t data = (n + 127) / 128;
  std::vector<uint64_t> keys;  // first ids of the pages of the current level
  for (uint64_t d = 0; d < data; ++d) {
    Page pg{};
    for (uint64_t i = 0; i < 128 && d * 128 + i < n; ++i) {
      const Entry& e = entries[d * 128 + i];
      uint8_t* q = &pg[32 * i];
      put_le(q, e.id, 8);
      put_le(q + 8, e.offset, 8);
      put_le(q + 16, uint64_t{e.gen} * 2 + (e.dead ? 1 : 0), 8);
      put_le(q + 24, e.source, 8);
    }
    run.pages[h + 1 + d] = pg;
    keys.push_back(entries[d * 128].id);
  }
  uint64_t next = h + 1 + data;
  while (keys.size() > 504) {
    std::vector<uint64_t> up;
    for (size_t from = 0; from < keys.size(); from += 512) {
      Page pg{};
      for (size_t i = 0; i < 512 && from + i < keys.size(); ++i) put_le(&pg[8 * i], keys[from + i], 8);
      run.pages[next++] = pg;
      up.push_back(keys[from]);
    }
    keys = up;
  }
  Page hd{};
  hd[0] = 0xE0;
  hd[1] = 5;
  hd[2] = level;
  put_le(&hd[6], 1, 2);
  put_magic(&hd[8], "KORVELR2");
  put_le(&hd[16], n, 8);
  put_le(&hd[24], h, 8);
  put_le(&hd[32], entries.front().id, 8);
  put_le(&hd[40], entries.back().id, 8);
  for (size_t i = 0; i < keys.size(); ++i) put_le(&hd[64 + 8 * i], keys[i], 8);
  // The digest: every u64 word of the run from the header's root keys on,
  // each mixed with its place (page within the run x 512 + word).
  uint64_t digest = 0;
  run.pages[h] = hd;
  for (const auto& [page, bytes] : run.pages) {
    if (page < h || page >= next) continue;
    for (uint64_t w = page == h ? 8 : 0; w < 512; ++w) {
      uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[8 * w + b];
      digest += base::place_mix(v, (page - h) * 512 + w);
    }
  }
  put_le(&hd[48], digest, 8);
  put_le(&hd[56], 1, 8);
  run.pages[h] = hd;
  run.page_count = next - h;
  run.desc = Desc{h, n, level, entries.front().id, entries.back().id};
  return run;
}

// A plane file: page 0 and any pages given, zeros between them.
inline void write_plane(const std::string& path, const Page& manifest, const std::map<uint64_t, Page>& pages) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  auto put = [&](uint64_t page, const Page& bytes) {
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(page * 4096)) != 4096) {
      ::close(fd);
      throw std::runtime_error("short write to " + path);
    }
  };
  put(0, manifest);
  for (const auto& [n, bytes] : pages) put(n, bytes);
  ::close(fd);
}

// Builds a plane of the given runs (each a sorted entry list, level 0),
// placed one after the other from page 1, newest descriptor first as the
// engine commits them. Answers the manifest it wrote.
inline Manifest write_runs(const std::string& path, const std::vector<std::vector<Entry>>& runs, Manifest m = {}) {
  std::map<uint64_t, Page> pages;
  uint64_t at = 1;
  std::vector<Desc> descs;
  for (const auto& entries : runs) {
    Run r = run_pages(at, entries, 0);
    pages.insert(r.pages.begin(), r.pages.end());
    descs.insert(descs.begin(), r.desc);
    at += r.page_count;
  }
  m.runs = descs;
  m.next_page = at;
  write_plane(path, manifest_page(m), pages);
  return m;
}

// The file's bytes.
inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// A fresh directory for one test, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    path_ = test_dirs::fresh_temp_dir(tag);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace idrun_golden
