// Fold throughput beside bare hashing of the same messages.
//
// BM_FoldChunk folds one 10,000-row x 10-column chunk. BM_OpenSslSha256 hashes
// every message that fold hashes (the framed parts of each row, value, chunk,
// column and foreign-key id, built once beforehand) with OpenSSL's one-shot
// SHA256_Init/Update/Final, which has no per-call set-up; BM_OwnSha256 does the same with
// foldra's hasher. The goal: the fold takes at most twice OpenSSL's time.
//
// Checks: the fold's rows, cell values, distinct values, edges and node ids
// equal those derived here from OpenSSL's digests of the same messages; both
// bare hashing runs end on the ids that derivation gave.
#include <benchmark/benchmark.h>
// SHA256_Init/Update/Final: OpenSSL's hashing without a per-call set-up (in
// OpenSSL 3 the one-shot SHA256() fetches the algorithm through EVP on every
// call, which would make the peer pay for a lookup the fold never does).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/harness.hpp"
#include "foldra/src/fold.hpp"
#include "base/src/sha256.hpp"

namespace {

constexpr int kRows = 10000;
const std::string kNs = "bench";
const std::string kTable = "orders";

// `global`: the values of the column get table-free ids ("email" in the
// name, or the type uuid); no value of the other columns is shaped like an
// address or a uuid, so the column alone decides here.
struct ColumnSpec {
  std::string name, type;
  bool global;
};

const std::vector<ColumnSpec> kColumns = {
    {"id", "int", false},          {"customer_id", "int", false},      {"email", "text", true},
    {"status", "text", false},     {"amount", "numeric", false},       {"created_at", "timestamp", false},
    {"note", "text", false},       {"city", "text", false},            {"device", "uuid", true},
    {"tag", "text", false},
};
constexpr int kCustomerColumn = 1;
const std::string kCustomers = "customers";

using Row = std::vector<std::optional<std::string>>;

std::string hex_word(uint64_t v, int digits) {
  static const char* h = "0123456789abcdef";
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[i] = h[v & 15];
  return s;
}

std::vector<Row> make_rows() {
  static const char* statuses[] = {"new", "paid", "shipped", "returned"};
  const std::string text = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod";
  std::vector<Row> rows;
  rows.reserve(kRows);
  for (uint64_t r = 0; r < kRows; ++r) {
    const uint64_t mix = (r + 1) * 0x9E3779B97F4A7C15ULL;
    Row row(kColumns.size());
    row[0] = std::to_string(r + 1);
    row[1] = "c" + std::to_string(r * 7919 % 1500);
    row[2] = "user" + std::to_string(r % 3000) + "@example.com";
    row[3] = statuses[r % 4];
    row[4] = std::to_string(r * 37 % 100000 / 100) + "." + std::to_string(r % 100);
    row[5] = "2024-05-" + std::to_string(10 + r % 20) + "T12:" + std::to_string(10 + r % 50) + ":00Z";
    if (r % 3 != 0) row[6] = text.substr(0, r % 61);
    row[7] = "city-" + std::to_string(r % 50);
    row[8] = hex_word(mix >> 32, 8) + "-" + hex_word(mix >> 16, 4) + "-" + hex_word(mix, 4) + "-" +
             hex_word(mix >> 48, 4) + "-" + hex_word(mix * 31, 12);
    if (r % 5 != 0) row[9] = "t" + std::to_string(r % 20);
    rows.push_back(std::move(row));
  }
  return rows;
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void put_bytes(std::string& out, const std::string& s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

std::string make_chunk(const std::vector<Row>& rows) {
  std::string c;
  put_bytes(c, kNs);
  put_bytes(c, kTable);
  for (int i = 0; i < 8; ++i) c += '\0';  // first ordinal 0
  put_u32(c, static_cast<uint32_t>(kColumns.size()));
  for (const ColumnSpec& col : kColumns) {
    put_bytes(c, col.name);
    put_bytes(c, col.type);
  }
  put_u32(c, 1);  // key: id
  put_u32(c, 0);
  put_u32(c, 1);  // foreign key: customer_id -> customers.id
  c += static_cast<char>(kCustomerColumn);
  for (int i = 1; i < 8; ++i) c += '\0';
  put_bytes(c, kColumns[kCustomerColumn].name);
  put_bytes(c, kCustomers);
  put_bytes(c, "id");
  put_u32(c, static_cast<uint32_t>(rows.size()));
  for (const Row& row : rows) {
    for (const auto& cell : row) {
      c += static_cast<char>(cell ? 1 : 0);
      if (cell) put_bytes(c, *cell);
    }
  }
  return c;
}

// ---- The answer found without the fold ---------------------------------------

// The framed message of a fold id: each part (the tag first) as its length
// (u32 little-endian) and its bytes.
std::string framed(std::initializer_list<std::string_view> parts) {
  std::string m;
  for (std::string_view p : parts) {
    put_u32(m, static_cast<uint32_t>(p.size()));
    m.append(p);
  }
  return m;
}

std::string u64_bytes(uint64_t v) {
  std::string b(8, '\0');
  std::memcpy(b.data(), &v, 8);
  return b;
}

void openssl_sha256(const unsigned char* m, size_t n, unsigned char* d) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, m, n);
  SHA256_Final(d, &c);
}

uint64_t openssl_id(const std::string& message) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  openssl_sha256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), d);
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | d[i];
  return id == 0 ? 1 : id;
}

struct Edge {
  uint64_t src, dst, rel;
};

// Every message the fold hashes for the chunk, in one pool, and the outputs
// the fold must give, all from OpenSSL's digests.
struct Expected {
  std::string pool;
  std::vector<std::pair<uint32_t, uint32_t>> messages;  // offset, length
  uint64_t ids_mix = 0;                                 // mix_ids over the messages' ids in order
  std::vector<uint64_t> rows, cell_values, distinct_values, nodes;
  std::vector<Edge> edges;
};

uint64_t mix_ids(uint64_t acc, uint64_t id) { return acc * 0x100000001B3ULL + id; }

Expected expected_fold(const std::vector<Row>& rows) {
  Expected e;
  const auto id_of = [&](const std::string& message) {
    e.messages.emplace_back(static_cast<uint32_t>(e.pool.size()), static_cast<uint32_t>(message.size()));
    e.pool += message;
    const uint64_t id = openssl_id(message);
    e.ids_mix = mix_ids(e.ids_mix, id);
    return id;
  };
  std::vector<uint64_t> column_ids;
  for (const ColumnSpec& col : kColumns) column_ids.push_back(id_of(framed({"C", kNs, kTable, col.name})));
  const uint64_t fk_id = id_of(framed({"FK", kNs, kTable, kColumns[kCustomerColumn].name}));
  const std::string fk_scope = kNs + "." + kCustomers + ".id";

  std::unordered_set<uint64_t> node_set, value_set;
  for (const Row& row : rows) {
    const uint64_t row_id = id_of(framed({"R", kNs, kTable, *row[0]}));
    e.rows.push_back(row_id);
    if (node_set.insert(row_id).second) e.nodes.push_back(row_id);
    for (size_t j = 0; j < row.size(); ++j) {
      if (!row[j]) continue;
      const std::string& v = *row[j];
      const std::string scope =
          static_cast<int>(j) == kCustomerColumn ? fk_scope : kNs + "." + kTable + "." + kColumns[j].name;
      const uint64_t value_id = kColumns[j].global ? id_of(framed({"VG", v})) : id_of(framed({"VD", scope, v}));
      uint64_t chunk_id = value_id;
      for (size_t k = 1; chunk_id != 0; ++k) {
        const uint64_t next = k * 20 < v.size() ? id_of(framed({"VC", u64_bytes(value_id), u64_bytes(k)})) : 0;
        if (node_set.insert(chunk_id).second) e.nodes.push_back(chunk_id);
        chunk_id = next;
      }
      if (value_set.insert(value_id).second) e.distinct_values.push_back(value_id);
      e.edges.push_back({row_id, value_id, column_ids[j]});
      e.cell_values.push_back(value_id);
    }
    if (row[kCustomerColumn]) {
      e.edges.push_back({row_id, id_of(framed({"R", kNs, kCustomers, *row[kCustomerColumn]})), fk_id});
    }
  }
  return e;
}

uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

std::vector<uint64_t> u64_list(const std::vector<uint8_t>& b, size_t stride = 8, size_t at = 0) {
  std::vector<uint64_t> out;
  for (size_t i = at; i + 8 <= b.size(); i += stride) out.push_back(u64_at(b, i));
  return out;
}

// "" when the fold's output matches the expectation, else what differs.
std::string check_fold(const foldra::FoldOutput& out, const Expected& e) {
  if (u64_list(out.rows) != e.rows) return "row ids differ from OpenSSL's";
  if (u64_list(out.cell_values) != e.cell_values) return "cell value ids differ from OpenSSL's";
  if (u64_list(out.distinct_values) != e.distinct_values) return "distinct value ids differ from OpenSSL's";
  if (out.nodes.size() % 64 != 0 || u64_list(out.nodes, 64, 8) != e.nodes) return "node ids differ from OpenSSL's";
  if (out.edges.size() != 64 * e.edges.size()) return "edge count differs";
  for (size_t i = 0; i < e.edges.size(); ++i) {
    const Edge& x = e.edges[i];
    const size_t at = 64 * i;
    if (out.edges[at] != 0x20 || u64_at(out.edges, at + 16) != x.src || u64_at(out.edges, at + 24) != x.dst ||
        u64_at(out.edges, at + 32) != x.rel || u64_at(out.edges, at + 8) != foldra::edge_id(x.src, x.dst, x.rel)) {
      return "edge " + std::to_string(i) + " differs";
    }
  }
  return "";
}

struct Fixture {
  std::vector<Row> rows = make_rows();
  std::string chunk = make_chunk(rows);
  Expected expected = expected_fold(rows);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// ---- The benchmarks --------------------------------------------------------------

void BM_FoldChunk(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::span<const uint8_t> chunk(reinterpret_cast<const uint8_t*>(f.chunk.data()), f.chunk.size());
  foldra::FoldResult res;
  for (auto _ : state) {
    res = foldra::fold_chunk(chunk);
    benchmark::DoNotOptimize(res.out.nodes.data());
  }
  const std::string wrong = res.ok ? check_fold(res.out, f.expected) : "fold refused: " + res.error;
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["digests"] = static_cast<double>(f.expected.messages.size());
}

// Hashes every message of the pool with `digest` (message, length, 32-byte
// out) and fails unless the ids come out as the expectation's.
template <typename Digest>
void bare_hashing(benchmark::State& state, Digest digest) {
  const Fixture& f = fixture();
  const auto* pool = reinterpret_cast<const unsigned char*>(f.expected.pool.data());
  uint64_t mix = 0;
  for (auto _ : state) {
    mix = 0;
    for (const auto& [at, len] : f.expected.messages) {
      unsigned char d[32];
      digest(pool + at, len, d);
      uint64_t id;
      std::memcpy(&id, d, 8);
      mix = mix_ids(mix, id == 0 ? 1 : id);
    }
    benchmark::DoNotOptimize(mix);
  }
  if (mix != f.expected.ids_mix) state.SkipWithError("the digests differ from the expected ids");
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["digests"] = static_cast<double>(f.expected.messages.size());
}

void BM_OpenSslSha256(benchmark::State& state) {
  bare_hashing(state, openssl_sha256);
}

void BM_OwnSha256(benchmark::State& state) {
  bare_hashing(state, [](const unsigned char* m, size_t n, unsigned char* d) {
    base::Sha256 h;
    h.update(m, n);
    const base::Sha256::Digest out = h.final();
    std::memcpy(d, out.data(), out.size());
  });
}

BENCHMARK(BM_FoldChunk)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_OwnSha256)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  const std::string note = base::Sha256::accelerated() ? "" : " [portable SHA-256]";
  // The fold has one form, built for the AVX2 baseline: compiled with AVX-512
  // BW/VL it ran no faster than compiled for plain SSE2, its time being the
  // hashing and the maps, so no wider form is chosen at run time. The hasher
  // takes the SHA extensions where the CPU has them.
  std::printf("fold form: AVX2 baseline (the only one); SHA-256: %s\n",
              base::Sha256::accelerated() ? "SHA extensions" : "portable (the CPU lacks the SHA extensions)");
  return bench::run_rounds(argc, argv, 7,
                           {
                               {"own SHA-256 / OpenSSL SHA-256, time" + note, "BM_OwnSha256", "BM_OpenSslSha256",
                                "time", 0},
                               {"fold / OpenSSL SHA-256 of its messages, time" + note, "BM_FoldChunk",
                                "BM_OpenSslSha256", "time", 2.0},
                           });
}
