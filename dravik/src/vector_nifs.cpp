// The vector NIFs: exact L2 top-k over whole shards and named ids. They take
// each engine straight out of its box: a closed engine is not refused here,
// only the appends they lead to are.
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string_view>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/vectors/ann_greedy.hpp"
#include "orvane_engine/src/vectors/binary_recall.hpp"
#include "orvane_engine/src/vectors/emb_load.hpp"
#include "orvane_engine/src/vectors/emb_table.hpp"
#include "orvane_engine/src/vectors/hamming.hpp"
#include "orvane_engine/src/vectors/knn_link.hpp"
#include "orvane_engine/src/vectors/l2_ids.hpp"
#include "orvane_engine/src/vectors/l2_scan.hpp"
#include "orvane_engine/src/vectors/text_code.hpp"

namespace dravik {
namespace {

namespace vectors = orvane_engine::vectors;
using nif::Res;
using Pairs = std::vector<std::pair<uint64_t, float>>;

constexpr size_t kScratchKeep = 1048576;  // f32 values a thread keeps between calls

std::vector<ShardEngine*> engines_of(const std::vector<Res<ShardRes>>& shards) {
  std::vector<ShardEngine*> out;
  out.reserve(shards.size());
  for (const Res<ShardRes>& s : shards) out.push_back(&s->box.get());
  return out;
}

// The query block of a binary, read in place when it is 4-byte aligned, else
// copied into the calling thread's buffer (kept unless it grew past 4 MiB).
class QueryFloats {
 public:
  QueryFloats(nif::Bytes bin, uint64_t q, uint64_t d) {
    const unsigned __int128 qd = static_cast<unsigned __int128>(q) * d;
    need_ = qd >= (static_cast<unsigned __int128>(1) << 62) ? UINT64_MAX : static_cast<uint64_t>(qd) * 4;
    if (bin.size() < need_) return;
    ok_ = true;
    const size_t n = static_cast<size_t>(qd);
    if (reinterpret_cast<uintptr_t>(bin.data()) % alignof(float) == 0) {
      block_ = {reinterpret_cast<const float*>(bin.data()), n, q, d};
      return;
    }
    scratch().resize(n);
    std::memcpy(scratch().data(), bin.data(), 4 * n);
    block_ = {scratch().data(), n, q, d};
  }
  ~QueryFloats() {
    if (scratch().capacity() > kScratchKeep) std::vector<float>().swap(scratch());
  }
  QueryFloats(const QueryFloats&) = delete;
  QueryFloats& operator=(const QueryFloats&) = delete;

  bool ok() const { return ok_; }
  std::string refusal(size_t size) const {
    return "queries binary is " + std::to_string(size) + " bytes < q*d*4 = " + std::to_string(need_);
  }
  const vectors::QueryBlock& block() const { return block_; }

 private:
  static std::vector<float>& scratch() {
    thread_local std::vector<float> buf;
    return buf;
  }
  uint64_t need_ = 0;
  bool ok_ = false;
  vectors::QueryBlock block_{};
};

// A stored NaN or an overflowing sum gives a distance that is no Erlang
// float: the answer cannot be made, and the call raises badarg as the VM's
// own float maker does, not a panic.
std::vector<Pairs> as_pairs(const std::vector<std::vector<vectors::Candidate>>& lists) {
  std::vector<Pairs> out(lists.size());
  for (size_t j = 0; j < lists.size(); ++j) {
    out[j].reserve(lists[j].size());
    for (const vectors::Candidate& c : lists[j]) {
      if (!std::isfinite(c.distance)) throw nif::Failure::bad_arg();
      out[j].emplace_back(c.id, c.distance);
    }
  }
  return out;
}

nif::Result<std::vector<Pairs>> top_k_l2_over(const std::vector<ShardEngine*>& engines, nif::Bytes queries, uint64_t q,
                                              uint64_t d, uint64_t k) {
  QueryFloats floats(queries, q, d);
  if (!floats.ok()) return base::error(floats.refusal(queries.size()));
  auto got = vectors::top_k_l2(engines, floats.block(), k);
  if (!got.ok()) return base::error(got.take_error());
  return as_pairs(got.value());
}

nif::Result<std::vector<Pairs>> shard_top_k_l2(nif::Env, Res<ShardRes> shard, nif::Bytes queries, uint64_t q,
                                               uint64_t d, uint64_t k) {
  return top_k_l2_over({&shard->box.get()}, queries, q, d, k);
}

nif::Result<std::vector<Pairs>> shards_top_k_l2(nif::Env, std::vector<Res<ShardRes>> shards, nif::Bytes queries,
                                                uint64_t q, uint64_t d, uint64_t k) {
  return top_k_l2_over(engines_of(shards), queries, q, d, k);
}

using IdsAnswer = std::tuple<std::vector<Pairs>, std::vector<uint64_t>, std::vector<uint64_t>, std::vector<uint64_t>>;

nif::Result<IdsAnswer> shards_top_k_l2_ids(nif::Env, std::vector<Res<ShardRes>> shards, nif::Bytes queries,
                                           uint64_t q, uint64_t d, std::vector<std::vector<uint64_t>> ids, uint64_t k) {
  if (ids.size() != shards.size()) {
    return base::error("top_k_l2_ids: " + std::to_string(ids.size()) + " id lists for " +
                       std::to_string(shards.size()) + " engines");
  }
  QueryFloats floats(queries, q, d);
  if (!floats.ok()) return base::error(floats.refusal(queries.size()));
  auto got = vectors::top_k_l2_ids(engines_of(shards), floats.block(), ids, k);
  if (!got.ok()) return base::error(got.take_error());
  vectors::L2IdsAnswer& a = got.value();
  return IdsAnswer{as_pairs(a.lists), std::move(a.absent), std::move(a.not_vector), std::move(a.tombstoned)};
}

// {Id, Distance} pairs of a code answer.
nif::Result<std::vector<std::pair<uint64_t, uint32_t>>> as_code_pairs(
    const orvane_engine::io::IoResult<std::vector<vectors::CodeCandidate>>& got) {
  if (!got.ok()) return base::error(got.error().text());
  std::vector<std::pair<uint64_t, uint32_t>> out;
  out.reserve(got.value().size());
  for (const vectors::CodeCandidate& c : got.value()) out.emplace_back(c.id, c.distance);
  return out;
}

// The fourth argument is decoded and not used.
nif::Result<std::vector<std::pair<uint64_t, uint32_t>>> shard_top_k_hamming(nif::Env, Res<ShardRes> shard,
                                                                           nif::Bytes query, uint64_t k, uint64_t) {
  return as_code_pairs(vectors::top_k_hamming(shard->box.get(), query, k));
}

// The packed ids of a binary, 8 bytes each; a trailing part is ignored.
std::vector<uint64_t> packed_ids(nif::Bytes bin) {
  std::vector<uint64_t> ids(bin.size() / 8);
  if (!ids.empty()) std::memcpy(ids.data(), bin.data(), 8 * ids.size());
  return ids;
}

std::vector<uint8_t> shard_read_vec_codes(nif::Env, Res<ShardRes> shard, nif::Bytes ids) {
  return vectors::read_vec_codes(shard->box.get(), packed_ids(ids));
}

nif::Result<std::pair<uint64_t, uint64_t>> shard_emb_load_glove(nif::Env, Res<ShardRes> shard, std::string path,
                                                                 uint64_t max_words) {
  return vectors::emb_load_glove(shard->box.get(), path, max_words);
}

nif::Result<std::pair<uint64_t, uint64_t>> shard_emb_reload(nif::Env, Res<ShardRes> shard) {
  return vectors::emb_reload(shard->box.get());
}

// Bare {Dims, Words, true}, or {0, 0, false} before any load.
std::tuple<uint64_t, uint64_t, bool> shard_emb_stats(nif::Env) {
  const vectors::EmbTableRef t = vectors::emb_store_current();
  if (!t) return {0, 0, false};
  return {t->dims, t->words.size(), true};
}

constexpr uint64_t kEmbedTextOnNormal = 16384;
constexpr uint64_t kEmbedDimsOnNormal = 512;
constexpr uint64_t kEmbedTextDimsOnNormal = uint64_t{1} << 22;

// The 44-byte code of a text, or an empty binary.
std::vector<uint8_t> shard_embed_code(nif::Env, std::string text) {
  const vectors::EmbTableRef t = vectors::emb_store_current();
  if (!t) return {};
  // The code costs a table look-up per word and a sum per dimension and
  // word, then a projection of every dimension: a long text or a wide table
  // is embedded on a dirty CPU scheduler.
  if (text.size() > kEmbedTextOnNormal || t->dims > kEmbedDimsOnNormal ||
      text.size() * t->dims > kEmbedTextDimsOnNormal) {
    nif::run_dirty(nif::kDirtyCpu);
  }
  const auto v = vectors::embed_code(*t, text);
  if (!v) return {};
  const vectors::TextCode code = vectors::emb_sign_code(*v);
  return {code.begin(), code.end()};
}

nif::Result<std::pair<double, uint64_t>> shard_emb_recall(nif::Env, std::vector<std::string> queries,
                                                          std::vector<std::string> corpus, uint64_t k) {
  const std::vector<std::string_view> q(queries.begin(), queries.end());
  const std::vector<std::string_view> c(corpus.begin(), corpus.end());
  auto got = vectors::emb_recall(q, c, k);
  // A recall of 0 / 0 (k = 0) is no Erlang float.
  if (got.ok() && std::isnan(got.value().first)) throw nif::Failure::bad_arg();
  return got;
}

nif::Result<std::vector<std::pair<uint64_t, uint32_t>>> shard_ann_greedy(nif::Env, Res<ShardRes> shard,
                                                                        nif::Bytes query, std::vector<uint64_t> entries,
                                                                        uint64_t ef, uint64_t k, uint64_t base) {
  return as_code_pairs(vectors::ann_greedy(shard->box.get(), query, entries, ef, k, base));
}

// The shard is held for the call and not read.
nif::Result<double> shard_binary_recall(nif::Env, Res<ShardRes>, std::string path, uint64_t max_lines,
                                        uint64_t queries, uint64_t k, uint64_t bits) {
  auto got = vectors::binary_recall(path, max_lines, queries, k, bits);
  // A recall of 0 / 0 (no query, or k = 0) is no Erlang float.
  if (got.ok() && std::isnan(got.value())) throw nif::Failure::bad_arg();
  return got;
}

using LinkAnswer = std::tuple<std::vector<std::vector<uint8_t>>, std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>,
                              std::vector<std::pair<uint64_t, std::string>>>;

nif::Result<LinkAnswer> shards_knn_link(nif::Env, std::vector<Res<ShardRes>> shards, std::vector<Res<ShardRes>> grid,
                                        std::vector<std::vector<uint64_t>> ids, uint64_t d) {
  auto got = vectors::knn_link(engines_of(shards), ids, d, engines_of(grid));
  if (!got.ok()) return base::error(got.take_error());
  vectors::KnnLinkAnswer& a = got.value();
  const vectors::KnnLinkCounts& c = a.counts;
  return LinkAnswer{std::move(a.containers), {c.linked, c.rewired, c.already, c.reads}, std::move(a.refusals)};
}

nif::Result<std::tuple<std::vector<Pairs>, uint64_t>> shards_knn_top_k(nif::Env, std::vector<Res<ShardRes>> shards,
                                                                       std::vector<Res<ShardRes>> grid, nif::Bytes queries,
                                                                       uint64_t q, uint64_t d, uint64_t k, uint64_t ef) {
  const std::vector<ShardEngine*> siblings = engines_of(grid);
  if (auto refused = vectors::knn_grid_refusal(siblings)) return base::error(*refused);
  QueryFloats floats(queries, q, d);
  if (!floats.ok()) return base::error(floats.refusal(queries.size()));
  const vectors::QueryBlock& b = floats.block();
  auto got = vectors::knn_top_k(engines_of(shards), b.values, b.count, q, d, k, ef, siblings);
  if (!got.ok()) return base::error(got.take_error());
  return std::tuple<std::vector<Pairs>, uint64_t>{as_pairs(got.value().lists), got.value().indexed_shards};
}

}  // namespace

KORVEL_NIF(shards_knn_link, nif::kDirtyCpu);
KORVEL_NIF(shards_knn_top_k, nif::kDirtyCpu);
KORVEL_NIF(shard_binary_recall, nif::kDirtyIo);
KORVEL_NIF(shard_ann_greedy, nif::kDirtyIo);
KORVEL_NIF(shard_emb_load_glove, nif::kDirtyIo);
KORVEL_NIF(shard_emb_reload, nif::kDirtyIo);
KORVEL_NIF(shard_emb_stats, nif::kNormal);
KORVEL_NIF(shard_embed_code, nif::kNormal);
KORVEL_NIF(shard_emb_recall, nif::kDirtyCpu);
KORVEL_NIF(shard_top_k_hamming, nif::kDirtyIo);
KORVEL_NIF(shard_read_vec_codes, nif::kDirtyIo);
KORVEL_NIF(shard_top_k_l2, nif::kDirtyCpu);
KORVEL_NIF(shards_top_k_l2, nif::kDirtyCpu);
KORVEL_NIF(shards_top_k_l2_ids, nif::kDirtyCpu);

}  // namespace dravik
