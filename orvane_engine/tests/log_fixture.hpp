// Shard logs for the walk and replay tests, written by the test itself: the
// containers are laid out byte by byte as the format defines them (kind,
// subtype, u32 generation at 2, u16 at 6, id at 8, payload; little-endian),
// without the engine's own container writers. A log goes into a temp file on
// a file system that takes O_DIRECT and is walked through a ShardEngine
// record over that file and a belt of the test's own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/log_walk.hpp"
#include "orvane_engine/tests/fresh_dir.hpp"

namespace log_fixture {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;
inline constexpr uint64_t kPage = 4096;
inline constexpr uint64_t kSlot = 64;

inline void le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The u64 whose big-endian bytes spell the eight characters.
inline uint64_t be_text(const char* t) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(t[i]);
  return v;
}

// A log under construction: containers appended one after another.
class LogBytes {
 public:
  uint64_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint8_t* at(uint64_t offset) { return bytes_.data() + offset; }

  // One container; answers its log offset.
  uint64_t put(uint8_t kind, uint8_t sub, uint32_t gen, uint16_t u16, uint64_t id) {
    const uint64_t off = bytes_.size();
    bytes_.resize(off + kSlot, 0);
    uint8_t* c = bytes_.data() + off;
    c[0] = kind;
    c[1] = sub;
    le(c + 2, gen, 4);
    le(c + 6, u16, 2);
    le(c + 8, id, 8);
    c[16] = 0xA5;  // a payload byte, so that no record is all zero
    return off;
  }
  // A container given whole.
  uint64_t raw(const std::array<uint8_t, kSlot>& c) {
    const uint64_t off = bytes_.size();
    bytes_.insert(bytes_.end(), c.begin(), c.end());
    return off;
  }
  uint64_t record(uint64_t id, uint32_t gen, uint8_t kind = 0x10) { return put(kind, 0, gen, 1, id); }
  uint64_t tombstone(uint64_t id, uint32_t gen) { return put(0x01, 0, gen, 1, id); }
  uint64_t edge_tombstone(uint64_t id, uint32_t gen) { return put(0x01, 1, gen, 1, id); }
  uint64_t edge(uint64_t id, uint32_t gen) { return put(0x20, 0, gen, 1, id); }
  // A pad: kind 0, generation 0, u16 1, zeros.
  uint64_t pad() {
    const uint64_t off = bytes_.size();
    bytes_.resize(off + kSlot, 0);
    bytes_[off + 6] = 1;
    return off;
  }
  void pad_to_page() {
    while (bytes_.size() % kPage != 0) pad();
  }
  void zeros_to(uint64_t offset) {
    if (bytes_.size() < offset) bytes_.resize(offset, 0);
  }
  // Records of `id_base + k` with generation 1 up to `offset`.
  void records_to(uint64_t offset, uint64_t id_base) {
    for (uint64_t k = 0; bytes_.size() < offset; ++k) record(id_base + k, 1);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A temp directory with one log file, removed at the end.
class TempLog {
 public:
  TempLog() {
    dir_ = test_dirs::fresh_temp_dir("log_walk_test");
    path_ = (dir_ / "log").string();
  }
  ~TempLog() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

  void write(const std::vector<uint8_t>& bytes) const {
    const int w = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(w);
  }
  // The log opened as the engine opens it.
  int open_direct() const {
    const int fd = ::open(path_.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "the temp dir must take O_DIRECT";
    return fd;
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

inline constexpr orvane_engine::runtime::HashKey kBeltKey{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};

// A log file, the engine record over it and a belt of its own.
class WalkHarness {
 public:
  explicit WalkHarness(const LogBytes& log, uint64_t belt_budget = 64 * kMiB) : bytes_(log.bytes()) {
    file_.write(bytes_);
    belt_ = std::make_unique<orvane_engine::belt::Belt>(belt_budget, kBeltKey);
    engine_ = std::make_unique<orvane_engine::store::ShardEngine>(file_.path(), file_.open_direct());
  }

  orvane_engine::store::ShardEngine& engine() { return *engine_; }
  orvane_engine::belt::Belt& belt() { return *belt_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::atomic<uint64_t>& walks() { return walks_; }

  orvane_engine::store::LogWalkSource source(orvane_engine::io::RingPool* pool = nullptr, bool grid = false,
                                             bool edges = false) {
    return orvane_engine::store::LogWalkSource{engine_->pages(belt_.get()), &walks_, pool, grid, edges};
  }

  void set_durable(uint64_t end) { engine_->durable_end.store(end); }

  // Puts `page` of the log on the belt holding `content` (the log's own bytes
  // when null).
  void make_resident(uint64_t page, const uint8_t* content = nullptr) {
    const uint8_t* src = content != nullptr ? content : bytes_.data() + page;
    belt_->admit(engine_->belt_file_key, 0, page, orvane_engine::belt::PageRef::new_single(src), 0, 0, 255);
    ASSERT_TRUE(on_belt(page));
  }
  bool on_belt(uint64_t page) { return belt_->lookup(engine_->belt_file_key, 0, page).present(); }

 private:
  TempLog file_;
  std::vector<uint8_t> bytes_;
  std::unique_ptr<orvane_engine::belt::Belt> belt_;
  std::unique_ptr<orvane_engine::store::ShardEngine> engine_;
  std::atomic<uint64_t> walks_{0};
};

}  // namespace log_fixture
