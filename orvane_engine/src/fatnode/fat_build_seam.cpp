/*
 * Connects the image build to the scan code's tombstone maps and memory accounting. Each run makes
 * one Services object, which hands the build a MapLiveness per source and charges all of them,
 * along with the admitted items, to one shared allowance. The public entries differ in what they
 * pass on: one gives way to an installed builder, one builds from a single shard's log, and
 * fat_build_run also returns the details of a refused charge.
 */
#include "orvane_engine/src/fatnode/fat_build_seam.hpp"

#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/fat_trailer.hpp"
#include "orvane_engine/src/fatnode/fat_view.hpp"
#include "orvane_engine/src/store/superblock.hpp"
#include "orvane_engine/src/scan/edge/live_edge_map.hpp"

namespace orvane_engine::fatnode {

namespace {


// Null selects the image build. The release store in install_fat_build pairs with the acquire
// load, so whatever the installing thread wrote before is visible to the thread that calls the
// builder.
std::atomic<FatBuildFn> g_build{nullptr};

// One source's judge: the live-edge map, its tombstones charged to the
// build's allowance and held to the map's tombstone limit.
class MapLiveness final : public image::FatSourceLiveness {
 public:
  MapLiveness(std::shared_ptr<scan::MemoryAllowance> a, std::string path)
      : map_("fat image", std::move(a)), path_(std::move(path)) {}
  io::IoStatus note_tombstone(uint64_t id, uint32_t generation, uint64_t offset) override {
    return map_.note_tombstone(path_, id, generation, offset);
  }
  bool has_tombstones() const override { return map_.has_tombstones(); }
  // Recreations collect in table_, apart from the map, until complete() moves them in. So
  // complete() belongs after the last note_container and before the edge verdicts that depend on
  // them.
  void note_container(const uint8_t* c, uint64_t offset) override { map_.note_recreation(table_, c, offset); }
  void complete() override { map_.merge_recreations(std::move(table_)); }
  bool edge_live(const uint8_t* c, uint64_t offset) const override { return map_.edge_container_is_live(c, offset); }
  // A node is dead only if a tombstone for its id ranks newer than this record's own version, made
  // of its generation and its log offset. A record written again after its tombstone therefore
  // counts as live.
  bool node_live(const uint8_t* c, uint64_t offset) const override {
    const auto& tombs = map_.tomb_versions();
    if (tombs.empty()) return true;
    const auto t = tombs.find(load_le64(c + 8));
    if (t == tombs.end()) return true;
    return !scan::version_newer(t->second, scan::IdVersion{load_le32(c + 2), offset});
  }
  uint64_t ids() const override { return map_.tomb_versions().size(); }

 private:
  scan::LiveEdgeMap map_;
  scan::VersionTable table_;
  std::string path_;
};

class Services final : public image::FatBuildServices {
 public:
  explicit Services(uint64_t cap) : allowance_(std::make_shared<scan::MemoryAllowance>(kFatAllowanceTag, cap)) {}
  std::unique_ptr<image::FatSourceLiveness> liveness(const std::string& source) override {
    return std::make_unique<MapLiveness>(allowance_, source);
  }
  io::IoStatus admit(uint64_t bytes, const char* item) override {
    // A granted hold moves into holds_ and lives as long as this object, so admitted bytes stay
    // held for the whole build. A refused hold is not kept.
    auto hold = std::make_unique<scan::AllowanceHold>(allowance_);
    auto r = hold->charge(bytes, item);
    if (!r.ok()) {
      // The returned status is an ordinary I/O error, so the typed refusal is kept here for
      // fat_build_run to hand out once the build has ended.
      refused = r.error();
      return scan::allowance_refused_error(r.error());
    }
    holds_.push_back(std::move(hold));
    return {};
  }
  io::IoResult<uint64_t> file_identity(int fd) override { return image_file_identity_of(fd); }
  uint64_t peak_bytes() const override { return allowance_->peak(); }
  // A closed store's log has its superblock beside it.
  bool is_store_log(const std::string& path) const override {
    struct stat sb {};
    // Any failure of stat, not just a missing file, answers false.
    return ::stat(store::superblock_path(path).c_str(), &sb) == 0;
  }

  std::optional<scan::AllowanceRefused> refused;

 private:
  std::shared_ptr<scan::MemoryAllowance> allowance_;
  std::vector<std::unique_ptr<scan::AllowanceHold>> holds_;
};

}  // namespace

std::unique_ptr<image::FatSourceLiveness> log_liveness(const std::string& path) {
  return std::make_unique<MapLiveness>(nullptr, path);
}

FatBuildAnswer fat_build_run(const image::FatBuildArgs& args, uint64_t allowance_cap) {
  Services services(allowance_cap);
  auto r = image::build_fatnode_ordered_from(args, services);
  return FatBuildAnswer{std::move(r), services.refused};
}

io::IoStatus build_fatnode_ordered_from(std::span<const std::string> sources, const std::string& dest,
                                        uint64_t budget, uint64_t cap) {
  // The pointer is loaded once, so a builder installed during this call affects later calls only.
  if (FatBuildFn fn = g_build.load(std::memory_order_acquire)) return fn(sources, dest, budget, cap);
  image::FatBuildArgs args;
  args.sources.assign(sources.begin(), sources.end());
  args.output = dest;
  args.budget = budget;
  auto a = fat_build_run(args, cap);
  if (!a.result.ok()) return a.result.error();
  return {};
}

io::IoResult<uint64_t> build_fatnode_stream(ShardEngine& shard, const std::string& output, uint64_t budget) {
  if (shard.holds_grid_runs) {
    return io::IoError::msg(grid_store_walker_refused_text("build_fatnode_stream"), io::IoError::Kind::kInvalidData);
  }
  image::FatBuildArgs args;
  args.sources = {shard.path};
  args.output = output;
  args.budget = budget;
  // The largest cap leaves the RAM budget as the working limit of this build.
  auto a = fat_build_run(args, UINT64_MAX);
  if (!a.result.ok()) return a.result.error();
  return a.result.value().edges;
}

void install_fat_build(FatBuildFn fn) { g_build.store(fn, std::memory_order_release); }

}  // namespace orvane_engine::fatnode
