// Fold throughput beside bare hashing.
//
// BM_FoldChunk folds one 10,000-row x 10-column chunk. BM_OpenSslSha256 makes
// as many SHA-256 digests, of the same message lengths, as that fold makes, and
// BM_OwnSha256 does the same with foldra's hasher. After the run the fold's
// time is printed as a multiple of OpenSSL's (target: at most 2).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "foldra/src/fold.hpp"
#include "foldra/src/sha256.hpp"

namespace {

constexpr int kRows = 10000;
const std::string kNs = "bench";
const std::string kTable = "orders";

// Both fields are written into the chunk header and also passed to foldra::is_global_value, so
// changing either can change which digests are counted.
struct ColumnSpec {
  std::string name, type;
};

// The order is fixed by position: make_rows fills cells by these indexes, make_chunk names column
// 0 as the key, and kCustomerColumn must stay on customer_id.
const std::vector<ColumnSpec> kColumns = {
    {"id", "int"},        {"customer_id", "int"},  {"email", "text"}, {"status", "text"},
    {"amount", "numeric"}, {"created_at", "timestamp"}, {"note", "text"}, {"city", "text"},
    {"device", "uuid"},   {"tag", "text"},
};
constexpr int kCustomerColumn = 1;
const std::string kCustomers = "customers";

using Row = std::vector<std::optional<std::string>>;

// Keeps the low 4 * digits bits, zero-padded, and drops the rest: hex_word(0x1234, 2) gives "34".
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
    // 7919 shares no factor with 1500, so each run of 1500 rows names 1500 different customers
    // before repeating; row 1 gets 7919 % 1500, "c419".
    row[1] = "c" + std::to_string(r * 7919 % 1500);
    row[2] = "user" + std::to_string(r % 3000) + "@example.com";
    row[3] = statuses[r % 4];
    // Evaluated left to right, with the fraction not padded: r = 205 gives 7585 / 100 = 75 and
    // then 5, so "75.5".
    row[4] = std::to_string(r * 37 % 100000 / 100) + "." + std::to_string(r % 100);
    row[5] = "2024-05-" + std::to_string(10 + r % 20) + "T12:" + std::to_string(10 + r % 50) + ":00Z";
    // Every third row has a null note. The others take 0 to 60 characters, so r = 61 gives an
    // empty string, which is present and still gets a value id.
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
  // The column index as eight little-endian bytes: the low byte here, then seven zeros, which
  // holds only for an index below 256.
  c += static_cast<char>(kCustomerColumn);
  for (int i = 1; i < 8; ++i) c += '\0';
  put_bytes(c, kColumns[kCustomerColumn].name);
  put_bytes(c, kCustomers);
  put_bytes(c, "id");
  put_u32(c, static_cast<uint32_t>(rows.size()));
  for (const Row& row : rows) {
    for (const auto& cell : row) {
      // A null cell is the single byte 0; an empty string is the byte 1 and a zero length, five
      // bytes in all.
      c += static_cast<char>(cell ? 1 : 0);
      if (cell) put_bytes(c, *cell);
    }
  }
  return c;
}

// The lengths of the framed messages the fold hashes for this chunk, one per
// digest: column and foreign-key ids, then per row its id, one value id per
// present cell, the chunk ids of long values and the referenced row ids.
std::vector<uint32_t> digest_lengths(const std::vector<Row>& rows) {
  // Takes the lengths of the parts, not the parts, and adds a 4-byte prefix to each: the column id
  // of "id" is 4 * 4 + 1 + 5 + 6 + 2 = 30 bytes.
  auto framed = [](std::initializer_list<size_t> parts) {
    uint32_t n = 0;
    for (size_t p : parts) n += static_cast<uint32_t>(4 + p);
    return n;
  };
  std::vector<uint32_t> lens;
  for (const ColumnSpec& col : kColumns) lens.push_back(framed({1, kNs.size(), kTable.size(), col.name.size()}));
  lens.push_back(framed({2, kNs.size(), kTable.size(), kColumns[kCustomerColumn].name.size()}));
  for (const Row& row : rows) {
    // Dereferenced without a test, so make_rows must give every row a key.
    lens.push_back(framed({1, kNs.size(), kTable.size(), row[0]->size()}));
    for (size_t j = 0; j < row.size(); ++j) {
      if (!row[j]) continue;
      const std::string& v = *row[j];
      if (foldra::is_global_value(kColumns[j].name, kColumns[j].type, v)) {
        lens.push_back(framed({2, v.size()}));
      } else {
        const bool fk = static_cast<int>(j) == kCustomerColumn;
        // Length of "namespace.table.column". A foreign-key cell takes the scope of the column it
        // refers to, "bench.customers.id" (18), where 2 is the length of "id"; status has
        // "bench.orders.status" (19).
        const size_t scope = kNs.size() + 1 + (fk ? kCustomers.size() : kTable.size()) + 1 +
                             (fk ? 2 : kColumns[j].name.size());
        lens.push_back(framed({2, scope, v.size()}));
      }
      // One more digest for each 20-byte piece after the first, which needs none of its own: a
      // 36-byte device value adds one, a 20-byte created_at adds none.
      for (size_t k = 1; k * 20 < v.size(); ++k) lens.push_back(framed({2, 8, 8}));
    }
    if (row[kCustomerColumn]) {
      lens.push_back(framed({1, kNs.size(), kCustomers.size(), row[kCustomerColumn]->size()}));
    }
  }
  return lens;
}

// Members are initialised in declaration order, so rows must stay ahead of chunk and lens, which
// are built from it; the constructor body then sizes pool from lens.
struct Fixture {
  std::vector<Row> rows = make_rows();
  std::string chunk = make_chunk(rows);
  std::vector<uint32_t> lens = digest_lengths(rows);
  std::string pool;  // message bytes for the bare hashing runs

  Fixture() {
    uint32_t longest = 0;
    for (uint32_t n : lens) longest = std::max(longest, n);
    // Start offsets run up to 4095, so the extra 4096 bytes keep even the longest message inside
    // the pool.
    pool.resize(longest + 4096);
    for (size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<char>(i * 167 + 13);
  }
};

// Built once, on the first call. Each benchmark calls it ahead of its loop, which keeps the
// building out of the measured time.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_FoldChunk(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::span<const uint8_t> chunk(reinterpret_cast<const uint8_t*>(f.chunk.data()), f.chunk.size());
  for (auto _ : state) {
    // Declared inside the loop, so allocating and freeing the output is part of the measured time.
    foldra::FoldResult res = foldra::fold_chunk(chunk);
    if (!res.ok) {
      state.SkipWithError(res.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(res.out.nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["digests"] = static_cast<double>(f.lens.size());
}

void BM_OpenSslSha256(benchmark::State& state) {
  const Fixture& f = fixture();
  // Fetched once before the loop, so no digest pays for an algorithm lookup; the context is
  // likewise reused and reset by each init.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  for (auto _ : state) {
    size_t at = 0;
    for (uint32_t n : f.lens) {
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, f.pool.data() + at, n);
      EVP_DigestFinal_ex(ctx, out, &out_len);
      benchmark::DoNotOptimize(out[0]);
      // 61 is odd, so the offset visits all 4096 starts before repeating; after 4087 it wraps to
      // 4148 & 4095 = 52.
      at = (at + 61) & 4095;
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["digests"] = static_cast<double>(f.lens.size());
}

void BM_OwnSha256(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    size_t at = 0;
    for (uint32_t n : f.lens) {
      foldra::Sha256 h;
      h.update(f.pool.data() + at, n);
      benchmark::DoNotOptimize(h.final());
      // Same steps as in BM_OpenSslSha256, so both hashers read the same bytes in the same order.
      at = (at + 61) & 4095;
    }
  }
  // Items are rows here too, not digests, so the rates of the three benchmarks compare directly.
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["digests"] = static_cast<double>(f.lens.size());
}

BENCHMARK(BM_FoldChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnSha256)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Asked for only after the run, since the reporter gets its times from it. The target is
  // printed, not enforced: the exit code is 0 whatever the ratio.
  if (const auto ratio = reporter.time_ratio("BM_FoldChunk", "BM_OpenSslSha256")) {
    std::printf("fold / OpenSSL SHA-256 over the same %zu digests: %.2fx (target <= 2.00x)%s\n",
                fixture().lens.size(), *ratio,
                foldra::Sha256::accelerated() ? "" : " [portable SHA-256]");
  }
  benchmark::Shutdown();
  return 0;
}
