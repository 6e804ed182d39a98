/*
 * Keeps the address of the engine's link table in one atomic word and makes blocking calls through
 * it. install_tp_entry checks an address before storing it; exchange_flat and window_call load the
 * word once, answer "not installed" while it is 0, and turn a negative return into a TpCallError
 * built from the record passed to the entry. exchange_call and WindowTransport::exchange_job both
 * build on exchange_flat and cut its packed buffer into parts, so all three must agree that the
 * own rank takes no bytes in it.
 */
#include "moventa/src/tp_c.hpp"

#include <algorithm>
#include <cstring>

#include "base/src/panic.hpp"
#include "base/src/utf8.hpp"
#include "moventa/src/entry_check.hpp"

namespace moventa::tp_c {

namespace abi = base::tp_abi;

namespace {

// Zero stands for "no table". The release store in tp_entry_store pairs with the acquire loads, so
// a thread that sees an address also sees what the installing thread wrote before storing it.
std::atomic<uint64_t> g_tp_entry{0};

const char* const kNotInstalled =
    "Models' boot installs the TP C entry (install_tp_entry/2 from ZivudadOvezuv.tp_entry/0)";

TpCallError not_installed() { return {"tp_entry_not_installed", std::nullopt, kNotInstalled}; }

TpCallError refused(std::string message) { return {"refused", std::nullopt, std::move(message)}; }


// A rank of -1 in the record means the failure names no rank; it becomes an absent optional, and
// text() then drops the "rank R: " prefix. Rank 0 is a real rank and is kept.
TpCallError from_record(const abi::TpErrorRecord& e) {
  TpCallError c{std::string(abi::status_name(e.status)), std::nullopt, abi::error_message(e)};
  if (e.rank != -1) c.rank = static_cast<uint32_t>(e.rank);
  return c;
}

// The rank must be set after the zeroing: left at 0, a failure whose entry never fills in a rank
// would be reported as rank 0's.
abi::TpErrorRecord fresh_record() {
  abi::TpErrorRecord e{};
  e.rank = -1;
  return e;
}

const abi::TpEntry* table() { return reinterpret_cast<const abi::TpEntry*>(g_tp_entry.load(std::memory_order_acquire)); }

}  // namespace

std::string TpCallError::text() const { return rank ? "rank " + std::to_string(*rank) + ": " + message : message; }

void tp_entry_store(uint64_t table_addr) noexcept { g_tp_entry.store(table_addr, std::memory_order_release); }
uint64_t tp_entry_load() noexcept { return g_tp_entry.load(std::memory_order_acquire); }

// The order of the checks matters: the two argument tests touch no memory, the image and
// publication tests must pass before the table's first word is read, and the store comes last, so
// a refused install leaves an earlier table in place.
base::Result<uint32_t> install_tp_entry(uint64_t table_addr, uint32_t abi_number) {
  if (abi_number != abi::kTpEntryAbi) {
    return base::error("tp_entry: abi " + std::to_string(abi_number) +
                       " is not 1 (dravik and moventa from different builds)");
  }
  if (table_addr == 0) return base::error("tp_entry: a null address");
  // The table is read and its entries are called later: it must lie whole
  // in the image of a NIF library (the engine's, or another build of the
  // link's NIFs with its own window registry) ...
  if (std::optional<std::string> why = image_address_fault(table_addr, sizeof(abi::TpEntry), std::nullopt)) {
    return base::error("tp_entry: the table address " + std::to_string(table_addr) + " is not in " +
                       std::string(kEngineModule) + "'s NIF library (" + *why + "); pass what " +
                       std::string(kEngineModule) + ".tp_entry/0 answers");
  }
  // ... and be exactly the link table that library publishes in its sealed
  // data, whose entries are its own code. No other address is read, not even
  // one word of it (it may lie between two of the library's globals).
  if (auto r = published_entry_refusal("tp_entry", "table", table_addr, "tp_entry/0", PublishedEntry::kTpTable)) {
    return base::error(*r);
  }
  // The published table of another build of the engine names its own ABI.
  const auto* words = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(table_addr));
  uint64_t first;
  std::memcpy(&first, words, sizeof first);
  // Only the low 32 bits of the word are compared and returned; its upper half plays no part.
  const uint32_t version = static_cast<uint32_t>(first);
  if (version != abi::kTpEntryAbi) {
    return base::error("tp_entry: the table says abi " + std::to_string(version) + ", not 1");
  }
  tp_entry_store(table_addr);
  return version;
}

namespace {
std::vector<uint32_t> byte_lens(const std::vector<uint64_t>& expect) {
  std::vector<uint32_t> lens;
  lens.reserve(expect.size());
  // Clamping keeps an oversized length large instead of letting it wrap: 2^32 + 8 becomes
  // 4294967295, where a bare cast would give 8.
  for (uint64_t e : expect) lens.push_back(static_cast<uint32_t>(std::min<uint64_t>(e, UINT32_MAX)));
  return lens;
}
}  // namespace

CallResult<std::vector<uint8_t>> exchange_flat(uint64_t window, uint64_t own_rank, uint32_t deadline_ms,
                                               std::span<const uint8_t> header, std::span<const uint8_t> payload,
                                               const std::vector<uint32_t>& lens) {
  const abi::TpEntry* t = table();
  if (t == nullptr) return not_installed();
  const uint64_t n = lens.size();
  // This also refuses an empty lens, since no rank is below 0, and it guarantees that the loops
  // over the ranks meet the own rank exactly once.
  if (own_rank >= n) {
    return refused("refused: rank " + std::to_string(own_rank) + " is outside the " + std::to_string(n) +
                   " ranks expect lists");
  }
  // With lens {8, 4, 12} and own rank 1 the buffer takes 8 + 12 = 20 bytes. The sum is kept in 64
  // bits because several 32-bit lengths together can pass 2^32.
  uint64_t cap = 0;
  for (uint64_t r = 0; r < n; ++r) {
    if (r != own_rank) cap += lens[r];
  }
  std::vector<uint8_t> out(cap, 0);
  abi::TpErrorRecord err = fresh_record();
  const int64_t got = t->exchange(window, header.data(), payload.data(), payload.size(), lens.data(), n, out.data(),
                                  cap, deadline_ms, &err);
  if (got < 0) return from_record(err);
  return out;
}

CallResult<Parts> exchange_call(uint64_t window, uint64_t own_rank, uint32_t deadline_ms,
                                std::span<const uint8_t> header, std::span<const uint8_t> payload,
                                const std::vector<uint64_t>& expect) {
  const std::vector<uint32_t> lens = byte_lens(expect);
  auto flat = exchange_flat(window, own_rank, deadline_ms, header, payload, lens);
  if (!flat.ok()) return flat.error();
  const std::vector<uint8_t>& out = flat.value();
  // Parts start out absent, and the own rank's stays so without moving the read position. With
  // lens {8, 4, 12} and own rank 1, rank 0 gets bytes 0 to 7 and rank 2 gets bytes 8 to 19. A peer
  // with length 0 gets a present but empty part, which differs from an absent one.
  Parts parts(lens.size());
  uint64_t at = 0;
  for (uint64_t r = 0; r < lens.size(); ++r) {
    if (r == own_rank) continue;
    parts[r] = std::vector<uint8_t>(out.begin() + static_cast<ptrdiff_t>(at),
                                    out.begin() + static_cast<ptrdiff_t>(at + lens[r]));
    at += lens[r];
  }
  return parts;
}

CallResult<std::vector<float>> window_call(uint64_t window, std::span<const uint8_t> header, const float* data,
                                           uint64_t data_len, uint64_t n_sum, uint64_t n_trailer,
                                           uint32_t deadline_ms) {
  const abi::TpEntry* t = table();
  if (t == nullptr) return not_installed();
  const uint64_t want = n_sum + n_trailer;
  // The first test catches a sum that wrapped past 2^64. The second bounds the byte size, as 2^61
  // floats of 4 bytes are 2^63 bytes, more than a signed 64-bit size can express.
  if (want < n_sum || want >= (uint64_t{1} << 61)) base::panic("tp window: an answer of 2^61 values or more");
  std::vector<float> out(want, 0.0f);
  abi::TpErrorRecord err = fresh_record();
  const int64_t got =
      t->window(window, header.data(), data, data_len, n_sum, n_trailer, out.data(), want, deadline_ms, &err);
  if (got < 0) return from_record(err);
  // Here the return counts values, not bytes. The minimum lets the vector shrink to a shorter
  // answer but never grow past the buffer the entry was given.
  out.resize(std::min<uint64_t>(static_cast<uint64_t>(got), want));
  return out;
}

std::string ExchangeKind::text() const {
  // Indexed by the tag's number, so the order must follow the enum; the empty name fills slot 0
  // because tags start at 1.
  static const char* const kNames[] = {"", "Embed", "Attn", "Route", "Latent", "Mlp", "MlaQ", "MlaO", "Head"};
  const std::string name = kNames[tag];
  if (tag == Embed || tag == Head) return name;
  return name + "(" + std::to_string(layer) + ")";
}

// Fields are copied in the host's byte order: session at 0, sequence at 8, layer at 16, kind at
// 20, and the payload length at its own named offset. Bytes not written stay zero. Embed and Head
// send layer 0 whatever kind.layer holds.
std::vector<uint8_t> WindowTransport::header_for(uint64_t session, uint64_t seq, ExchangeKind kind,
                                                 uint32_t payload_bytes) {
  std::vector<uint8_t> h(abi::kHeaderBytes, 0);
  const uint32_t layer = (kind.tag == ExchangeKind::Embed || kind.tag == ExchangeKind::Head)
                             ? 0
                             : static_cast<uint32_t>(kind.layer);
  const uint32_t window_kind = kind.tag;
  std::memcpy(h.data(), &session, 8);
  std::memcpy(h.data() + 8, &seq, 8);
  std::memcpy(h.data() + 16, &layer, 4);
  std::memcpy(h.data() + 20, &window_kind, 4);
  std::memcpy(h.data() + abi::kHeaderLenOffset, &payload_bytes, 4);
  return h;
}

base::Result<std::vector<std::vector<float>>> WindowTransport::exchange_job(ExchangeKind kind,
                                                                            std::span<const float> own,
                                                                            const std::vector<uint64_t>& expect_values) {
  // The own part goes out as its own bytes; each peer's part is copied once,
  // from the entry's buffer into its floats.
  const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(own.data()), own.size() * 4);
  // Relaxed order is enough because only the distinctness of the numbers counts, not the
  // visibility of other data. A number is used up even when its exchange fails, so it is not sent
  // again by this transport.
  const uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  const std::vector<uint8_t> header = header_for(session_, seq, kind, static_cast<uint32_t>(payload.size()));
  std::vector<uint64_t> expect_bytes;
  expect_bytes.reserve(expect_values.size());
  for (uint64_t v : expect_values) expect_bytes.push_back(v * 4);
  const std::vector<uint32_t> lens = byte_lens(expect_bytes);
  auto got = exchange_flat(window_, own_rank_, deadline_ms_, header, payload, lens);
  if (!got.ok()) {
    return base::error("EXCHANGE_RED " + kind.text() + ": the TP window (" + got.error().kind +
                       "): " + got.error().text() + " (the generation reopens)");
  }
  const std::vector<uint8_t>& bytes = got.value();
  std::vector<std::vector<float>> parts(lens.size());
  uint64_t at = 0;
  for (uint64_t r = 0; r < parts.size(); ++r) {
    // The own part comes straight from the caller's values, at their own length rather than the
    // one in expect_values, and the read position stays put because the buffer holds nothing for
    // this rank.
    if (r == own_rank_) {
      parts[r].assign(own.begin(), own.end());
      continue;
    }
    // Lengths are multiples of 4 until byte_lens clamps them, so this catches a clamped one: 2^30
    // expected values make 2^32 bytes, clamped to 4294967295, which leaves a remainder of 3.
    if (lens[r] % 4 != 0) {
      return base::error("EXCHANGE_RED " + kind.text() + ": a part of " + std::to_string(lens[r]) +
                         " B is not f32 LE");
    }
    parts[r].resize(lens[r] / 4);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (lens[r] != 0) std::memcpy(parts[r].data(), bytes.data() + at, lens[r]);
    at += lens[r];
  }
  return parts;
}

}  // namespace moventa::tp_c
