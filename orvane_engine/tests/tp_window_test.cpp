// Windows and the two collectives: every rank a child process on its own
// loopback address, linked over real TCP through the user-space record
// layer; each result is checked against a plain model computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/src/tp_abi.hpp"
#include "orvane_engine/src/link/frame.hpp"
#include "orvane_engine/src/link/sock_ops.hpp"
#include "orvane_engine/src/link/window.hpp"
#include "orvane_engine/tests/tp_group.hpp"
#include "orvane_engine/tests/tp_user_tls.hpp"

namespace tl = orvane_engine::link;
namespace tpa = base::tp_abi;

namespace {

// Builds the 32-byte window header in host byte order. Session, sequence, layer and kind are
// constants, so ranks agree on them by default. `byte23` is XORed into the last byte of the kind
// field, and `word28` fills the final four bytes, which lets a test make one rank's header differ
// in a chosen place.
std::vector<uint8_t> test_header(uint32_t payload_len, uint8_t byte23 = 0, uint32_t word28 = 0) {
  std::vector<uint8_t> h(32, 0);
  const uint64_t session = 0x1122334455667788ULL, seq = 42;
  const uint32_t layer = 7, kind = 2;
  std::memcpy(h.data(), &session, 8);
  std::memcpy(h.data() + 8, &seq, 8);
  std::memcpy(h.data() + 16, &layer, 4);
  std::memcpy(h.data() + 20, &kind, 4);
  h[23] ^= byte23;
  std::memcpy(h.data() + 24, &payload_len, 4);
  std::memcpy(h.data() + 28, &word28, 4);
  return h;
}

// Flattens an error to "fail <rank> <status> <message>", so a child can return it in the same
// string as a result. The message is taken by its length, not up to a terminator.
std::string failure(const tpa::TpErrorRecord& e) {
  return "fail " + std::to_string(e.rank) + " " + std::to_string(e.status) + " " +
         std::string(reinterpret_cast<const char*>(e.msg), e.len);
}

// Rank r's part in the exchange: `len` bytes of a pattern of its own.
std::vector<uint8_t> part_of(uint64_t r, size_t len) {
  std::vector<uint8_t> p(len);
  // i * 17 alone repeats every 256 bytes; the i >> 9 term shifts the pattern every 512, so
  // misplaced blocks show up. For rank 1, byte 0 is 131 and byte 512 is 132.
  for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(r * 131 + i * 17 + (i >> 9));
  return p;
}

// Sends this rank's own part and returns the peers' parts as one string, or the failure text.
// `expect` needs one length per rank, as its own entry also sets the payload size. The override
// lets a test send a header of its own making.
std::string run_exchange(tp_test::Rank& me, const std::vector<uint32_t>& expect, uint32_t deadline = 20000,
                         const std::vector<uint8_t>* header_override = nullptr) {
  const std::vector<uint8_t> payload = part_of(me.rank, expect[me.rank]);
  const std::vector<uint8_t> h =
      header_override != nullptr ? *header_override : test_header(static_cast<uint32_t>(payload.size()));
  uint64_t total = 0;
  for (uint64_t r = 0; r < me.ranks; ++r) {
    // The own part is not handed back, so it takes no room in `out`: with lengths {5, 5} each rank
    // needs 5 bytes.
    if (r != me.rank) total += expect[r];
  }
  std::vector<uint8_t> out(total);
  tpa::TpErrorRecord err{};
  const int64_t n = tl::tp_entry_table().exchange(me.window->handle(), h.data(), payload.data(), payload.size(),
                                                  expect.data(), expect.size(), out.data(), out.size(), deadline, &err);
  if (n < 0) return failure(err);
  return std::string(out.begin(), out.end());
}

// The peers' parts joined in rank order with the own one left out: rank 1 of three gets part 0,
// then part 2.
std::string expected_exchange(uint64_t rank, const std::vector<uint32_t>& expect) {
  std::string s;
  for (uint64_t r = 0; r < expect.size(); ++r) {
    if (r == rank) continue;
    const std::vector<uint8_t> p = part_of(r, expect[r]);
    s.append(p.begin(), p.end());
  }
  return s;
}

// Rank r's data for the all-reduce: n_sum values, then the trailer words.
std::vector<float> data_of(uint64_t r, uint64_t n_sum, const std::vector<uint32_t>& trailer) {
  std::vector<float> d(n_sum + trailer.size());
  // The ldexp term is an exact multiple of 1/128; 0.1f * r makes the other ranks' values inexact,
  // so the rounding of a sum can depend on the order of addition. For r = 1, i = 0 it is -489/128
  // + 0.1, about -3.72.
  for (uint64_t i = 0; i < n_sum; ++i) d[i] = std::ldexp(static_cast<float>((i * 37 + r * 11) % 1000) - 500.0f, -7) + 0.1f * r;
  // Copied as raw bits, not converted to float, because the words must come out unchanged.
  if (!trailer.empty()) std::memcpy(d.data() + n_sum, trailer.data(), trailer.size() * 4);
  return d;
}

// Empty `data` stands for a rank that contributes nothing. The result is returned as raw bytes, so
// comparisons are bit for bit and a NaN pattern in the trailer still compares equal to itself.
std::string run_allreduce(tp_test::Rank& me, const std::vector<float>& data, uint64_t n_sum, uint64_t n_trailer) {
  const std::vector<uint8_t> h = test_header(0);
  std::vector<float> out(n_sum + n_trailer);
  tpa::TpErrorRecord err{};
  const int64_t n = tl::tp_entry_table().window(me.window->handle(), h.data(), data.data(), data.size(), n_sum,
                                                n_trailer, out.data(), out.size(), 20000, &err);
  if (n < 0) return failure(err);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size() * 4);
}

// The plain model: each chunk summed in rank order over the contributing ranks.
std::string expected_allreduce(uint64_t ranks, uint64_t n_sum, const std::vector<uint32_t>& trailer,
                               const std::vector<bool>& contributes) {
  std::vector<float> sum(n_sum, 0.0f);
  for (uint64_t c = 0; c < ranks; ++c) {
    const tl::Chunk ch = tl::chunk_of(c, n_sum, ranks);
    bool first = true;
    for (uint64_t r = 0; r < ranks; ++r) {
      if (!contributes[r]) continue;
      const std::vector<float> d = data_of(r, n_sum, trailer);
      // The first contributor's value is copied rather than added to 0.0f, which would turn -0.0f
      // into +0.0f. After that the order of addition matters, since float addition is not
      // associative.
      for (uint64_t i = ch.begin; i < ch.end; ++i) sum[i] = first ? d[i] : sum[i] + d[i];
      first = false;
    }
  }
  std::string s(reinterpret_cast<const char*>(sum.data()), sum.size() * 4);
  // The trailer is not summed; it appears once, as every contributing rank sent it.
  s.append(reinterpret_cast<const char*>(trailer.data()), trailer.size() * 4);
  return s;
}

}  // namespace

TEST(TpWindowChunks, NSumTenOverFourRanks) {
  // The bounds are j * 10 / 4 rounded down: 0, 2, 5, 7, 10. Chunks therefore touch without gaps,
  // and their lengths 2, 3, 2, 3 differ by at most one.
  const tl::Chunk want[4] = {{0, 2}, {2, 5}, {5, 7}, {7, 10}};
  for (uint64_t j = 0; j < 4; ++j) {
    const tl::Chunk c = tl::chunk_of(j, 10, 4);
    EXPECT_EQ(c.begin, want[j].begin);
    EXPECT_EQ(c.end, want[j].end);
  }
}

TEST(TpWindowSlots, OneNilAtTheOwnRank) {
  auto link = std::make_shared<tl::LinkCell>(tl::TpLink{});
  const std::string refusal =
      "refused: a window lists every rank in order: a link at every peer slot, nil at its own slot only";
  struct Row {
    std::vector<std::shared_ptr<tl::LinkCell>> slots;
    // The rank expected from the position of the nil slot; -2 marks the row with one link at two
    // ranks, which has a message of its own.
    int own;  // -1: refused
  };
  auto other = std::make_shared<tl::LinkCell>(tl::TpLink{});
  // The accepted rows are a lone nil, which is a window of one rank, and a nil between two
  // distinct links. Two nils, no nil and an empty list are all refused with the same message.
  const Row rows[] = {{{nullptr}, 0},         {{link, nullptr, other}, 1}, {{nullptr, nullptr}, -1},
                      {{link, other}, -1},    {{}, -1},                    {{link, nullptr, link}, -2}};
  for (const Row& row : rows) {
    auto w = tl::window_check_slots(row.slots);
    if (row.own == -2) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().message, "refused: a window lists each peer's link once: one link is at two ranks");
    } else if (row.own < 0) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().message, refusal);
    } else {
      ASSERT_TRUE(w.ok());
      EXPECT_EQ(w.value()->own_rank(), static_cast<uint64_t>(row.own));
      EXPECT_EQ(w.value()->tag(), tl::kWindowTag);
    }
  }
}

// A released window's address, a foreign address and null are refused from
// the registry, without reading through them.
TEST(TpWindowHandles, OnlyLiveWindowsAreTaken) {
  auto w = tl::window_check_slots({nullptr}).value();
  const uint64_t live = w->handle();
  EXPECT_EQ(tl::window_of_handle(live), w);
  // Drops the test's reference, after which `live` must be refused: the registry does not keep a
  // window alive.
  w.reset();
  // Holds the very tag a window carries, so a check that merely read the tag through the pointer
  // would accept this address.
  uint64_t foreign_word = tl::kWindowTag;
  const uint8_t h[32] = {};
  for (uint64_t handle : {live, uint64_t{0}, reinterpret_cast<uint64_t>(&foreign_word), uint64_t{0xdead0000}}) {
    tpa::TpErrorRecord err{};
    // A known filler shows afterwards that the call wrote no further than the message length.
    std::memset(err.msg, 'x', sizeof err.msg);
    uint8_t out[4];
    EXPECT_EQ(tl::tp_entry_table().exchange(handle, h, nullptr, 0, nullptr, 0, out, 4, 10, &err), -1);
    EXPECT_EQ(err.rank, -1);
    EXPECT_EQ(err.status, tpa::kStatusRefused);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(err.msg), err.len),
              "refused: not a TP window (a null, released or foreign pointer)");
    EXPECT_EQ(err.msg[err.len], 'x');  // the rest is left as the caller set it
    float fout[1];
    // The other entry must refuse the same handle; only its return value is checked here.
    EXPECT_EQ(tl::tp_entry_table().window(handle, h, nullptr, 0, 0, 0, fout, 1, 10, &err), -1);
  }
}

// With no peers the exchange has nothing to return, so a null `out` with capacity 0 is accepted
// and the result is 0. The all-reduce counts floats: 2 summed plus 1 trailer gives 3, and the
// output equals the input bit for bit.
TEST(TpWindowSingleRank, BothCollectivesWithoutLinks) {
  auto w = tl::window_check_slots({nullptr}).value();
  const std::vector<uint8_t> h = test_header(3);
  const uint8_t payload[3] = {1, 2, 3};
  const uint32_t expect[1] = {3};
  tpa::TpErrorRecord err{};
  EXPECT_EQ(tl::tp_entry_table().exchange(w->handle(), h.data(), payload, 3, expect, 1, nullptr, 0, 10, &err), 0);
  const float data[3] = {1.5f, -2.0f, 0.0f};
  float out[3] = {};
  EXPECT_EQ(tl::tp_entry_table().window(w->handle(), h.data(), data, 3, 2, 1, out, 3, 10, &err), 3);
  EXPECT_EQ(std::memcmp(out, data, sizeof out), 0);
  // Refusals before any link: out null, a short out_cap, data of another length.
  struct Row {
    const float* data;
    uint64_t data_len, n_sum, n_trailer, cap;
    bool out_null;
    const char* message;
  };
  // In order: a null output is refused even when 0 floats are needed; capacity 2 is short of 3;
  // null data may not claim a length; 2 floats are 8 bytes where 2 + 1 floats need 12; and empty
  // data from the only rank leaves nothing to sum.
  const Row rows[] = {
      {nullptr, 0, 0, 0, 0, true, "refused: the sum needs 0 floats, out_cap is 0"},
      {data, 3, 3, 0, 2, false, "refused: the sum needs 3 floats, out_cap is 2"},
      {nullptr, 2, 2, 0, 3, false, "refused: data is null with a length of 2"},
      {data, 2, 2, 1, 3, false, "length_mismatch: the peer sent 8 bytes where this step's part is exactly 12; the link is broken"},
      {nullptr, 0, 2, 0, 3, false, "all_empty: every part of this chunk was empty: nothing to sum"},
  };
  for (const Row& row : rows) {
    tpa::TpErrorRecord e{};
    EXPECT_EQ(tl::tp_entry_table().window(w->handle(), h.data(), row.data, row.data_len, row.n_sum, row.n_trailer,
                                          row.out_null ? nullptr : out, row.cap, 10, &e),
              -1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.msg), e.len), row.message);
  }
}

// Every error's wire status is the one its own message names, so a caller
// reading either one learns the same kind.
TEST(TpWindowRecords, StatusOfEveryKindAndTheCutAt200) {
  const std::vector<tl::TpLinkError> errors{
      tl::err_refused("x"),     tl::err_ktls("setsockopt", 92), tl::err_sys("poll", 4),
      tl::err_timeout(),        tl::err_auth_fail(),            tl::err_closed(),
      tl::err_too_large(7),     tl::err_state("x"),             tl::err_budget_exhausted(3),
      tl::err_protocol(),       tl::err_length_mismatch(1, 2),  tl::err_route_hash_mismatch(),
      tl::err_all_empty()};
  std::vector<uint32_t> seen;
  for (const tl::TpLinkError& e : errors) {
    const uint32_t code = tl::status_of_kind(e.kind);
    // The text before the first colon must be the name of the status code, for each kind in the
    // list.
    EXPECT_EQ(e.message.substr(0, e.message.find(':')), tpa::status_name(code)) << e.message;
    seen.push_back(code);
  }
  std::sort(seen.begin(), seen.end());
  // After sorting, equal codes would be neighbours, so finding none proves that no two kinds share
  // a code.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(tpa::status_name(15), "unnamed");
  EXPECT_EQ(tpa::status_name(0), "unnamed");
  tpa::TpErrorRecord e{};
  // 305 characters in all, so the record must keep the first 200 and drop 105.
  const std::string long_msg = "sys: " + std::string(300, 'y');
  tl::fill_error_record(&e, 3, tpa::kStatusSys, long_msg);
  EXPECT_EQ(e.rank, 3);
  EXPECT_EQ(e.status, tpa::kStatusSys);
  EXPECT_EQ(e.len, 200u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.msg), 200), long_msg.substr(0, 200));
}

// Both collectives over 2, 3 and 4 processes give every rank the bits of the
// plain model.
TEST(TpWindowGroup, ExchangeAndAllReduceMatchThePlainModel) {
  for (uint64_t ranks : {2, 3, 4}) {
    std::vector<uint32_t> expect;
    // Lengths 1000, 8919, 16838 and 24757: all unequal, and from rank 2 on larger than the 16384
    // bytes of plaintext one record holds.
    for (uint64_t r = 0; r < ranks; ++r) expect.push_back(static_cast<uint32_t>(1000 + 7919 * r));
    // Not divisible by 2, 3 or 4, so the chunks are uneven for every group size tried here.
    const uint64_t n_sum = 10007;
    // 0x7fc00001 is a NaN when read as a float, so this trailer passes only if its words are
    // carried as bits.
    const std::vector<uint32_t> trailer = {0xdeadbeef, 17, 0x7fc00001};
    const auto got = tp_test::run_group(ranks, [&](tp_test::Rank& me) {
      std::string ex = run_exchange(me, expect);
      std::string ar = run_allreduce(me, data_of(me.rank, n_sum, trailer), n_sum, trailer.size());
      // A second, small all-reduce without a trailer runs on the same links, which shows that the
      // earlier calls left them in step.
      std::string ten = run_allreduce(me, data_of(me.rank, 10, {}), 10, 0);
      std::string counts;
      for (uint64_t j = 0; j < me.ranks; ++j) {
        if (j == me.rank) continue;
        // The counters belong to the link, so they are read under its lock, once all three
        // collectives are done.
        auto g = me.links[j]->lock();
        counts += " " + std::to_string((*g)->records_used) + "/" + std::to_string((*g)->records_received);
      }
      return ex + "|" + ar + "|" + ten + "|" + counts;
    });
    const std::vector<bool> all(ranks, true);
    for (uint64_t r = 0; r < ranks; ++r) {
      // Records: sent, the exchange's and both phases' frames to this peer;
      // received, as charged by the largest part and chunk of each call.
      std::string counts;
      uint32_t largest = *std::max_element(expect.begin(), expect.end());
      for (uint64_t j = 0; j < ranks; ++j) {
        if (j == r) continue;
        // Rank r sends j its exchange part, then for each all-reduce its own copy of chunk j with
        // the trailer, and afterwards the finished chunk r. For 10 floats over 4 ranks, rank 0
        // sends rank 1 a frame of 3 floats and then one of 2.
        const uint64_t sent = tl::frame_charge(expect[r]) +
                              tl::frame_charge(4 * (tl::chunk_of(j, n_sum, ranks).len() + trailer.size())) +
                              tl::frame_charge(4 * tl::chunk_of(r, n_sum, ranks).len()) +
                              tl::frame_charge(4 * tl::chunk_of(j, 10, ranks).len()) +
                              tl::frame_charge(4 * tl::chunk_of(r, 10, ranks).len());
        // Receiving is charged by an upper bound, the same for every peer. Chunk lengths are
        // rounded up: 10 floats over 4 ranks count as 3, and 10007 as 2502, plus 3 trailer words,
        // or 10020 bytes. Both phases use that bound, though the second carries no trailer.
        const uint64_t received = tl::frame_charge(largest) +
                                  2 * tl::frame_charge(4 * ((n_sum + ranks - 1) / ranks + trailer.size())) +
                                  2 * tl::frame_charge(4 * ((10 + ranks - 1) / ranks));
        counts += " " + std::to_string(sent) + "/" + std::to_string(received);
      }
      const std::string want = expected_exchange(r, expect) + "|" + expected_allreduce(ranks, n_sum, trailer, all) +
                               "|" + expected_allreduce(ranks, 10, {}, all) + "|" + counts;
      // Compared inside EXPECT_TRUE so that a failure prints 200 bytes instead of two long binary
      // strings.
      EXPECT_TRUE(got[r] == want) << ranks << " ranks, rank " << r << ": " << got[r].substr(0, 200);
    }
  }
}

TEST(TpWindowGroup, EmptyContributionsAndAllEmpty) {
  const uint64_t n_sum = 33;
  const auto got = tp_test::run_group(3, [&](tp_test::Rank& me) {
    // Rank 1 passes no floats at all, not even the trailer, and must still receive the sum of
    // ranks 0 and 2.
    std::vector<float> mine = me.rank == 1 ? std::vector<float>{} : data_of(me.rank, n_sum, {5});
    std::string one = run_allreduce(me, mine, n_sum, 1);
    // Runs after a successful call on the same links; now no rank has anything for any chunk.
    std::string none = run_allreduce(me, {}, n_sum, 1);
    return one + "|" + none;
  });
  const std::string all_empty = "all_empty: every part of this chunk was empty: nothing to sum";
  for (uint64_t r = 0; r < 3; ++r) {
    // In the all-empty case each rank names itself, as the chunk it was to sum is its own. Status
    // 13 is the code for all_empty.
    const std::string want = expected_allreduce(3, n_sum, {5}, {true, false, true}) + "|fail " + std::to_string(r) +
                             " 13 " + all_empty;
    EXPECT_TRUE(got[r] == want) << r << ": " << got[r].substr(0, 200);
  }
}

// Trailers that differ in one word fail everywhere and nothing of the second
// phase moves: every link carried one frame each way.
TEST(TpWindowGroup, TrailerMismatchFailsEveryRank) {
  const auto got = tp_test::run_group(3, [&](tp_test::Rank& me) {
    std::vector<uint32_t> trailer = {1, 2, 3};
    // Only the middle word differs, so comparing just the first or last word, or the length, would
    // miss it.
    if (me.rank == 2) trailer[1] = 99;
    std::string r = run_allreduce(me, data_of(me.rank, 12, trailer), 12, 3);
    for (uint64_t j = 0; j < me.ranks; ++j) {
      if (j == me.rank) continue;
      auto g = me.links[j]->lock();
      r += " used=" + std::to_string((*g)->records_used) + " " + std::string(tl::state_name((*g)->state));
    }
    return r;
  });
  const std::string msg =
      "route_hash_mismatch: this rank's route-hash trailer differs from the others' (different experts): refused, "
      "nothing summed";
  // Every rank names rank 2, the one that departs from rank 0's trailer. "used=1" appears once per
  // peer, for the single first-phase frame, and "ready" shows that this refusal leaves the links
  // usable.
  EXPECT_EQ(got[0], "fail 2 12 " + msg + " used=1 ready used=1 ready");
  EXPECT_EQ(got[1], "fail 2 12 " + msg + " used=1 ready used=1 ready");
  // Rank 2's reference is rank 0's trailer; its own differs.
  EXPECT_EQ(got[2], "fail 2 12 " + msg + " used=1 ready used=1 ready");
}

// Parts far larger than the socket buffers, both ways at once, complete.
TEST(TpWindowGroup, FourMiBEachWayCompletes) {
  // The carrier holds only about 256 KiB each way on top of the socket buffers. If both ranks sent
  // their whole part before reading, both would stall until the deadline, so completion shows that
  // sending and receiving advance together.
  const std::vector<uint32_t> expect = {4u << 20, 4u << 20};
  const uint64_t n_sum = 2u << 20;  // 8 MiB of floats, 4 MiB chunks
  const auto got = tp_test::run_group(2, [&](tp_test::Rank& me) {
    std::string ex = run_exchange(me, expect, 15000);
    std::string ar = run_allreduce(me, data_of(me.rank, n_sum, {}), n_sum, 0);
    return ex + "|" + ar;
  });
  for (uint64_t r = 0; r < 2; ++r) {
    const std::string want = expected_exchange(r, expect) + "|" + expected_allreduce(2, n_sum, {}, {true, true});
    EXPECT_TRUE(got[r] == want) << r << ": " << got[r].substr(0, 200);
  }
}

// The four steps share one pair of links, and their order matters: the first three must leave the
// links working, and the last one breaks them.
TEST(TpWindowGroup, ExchangeHeaderAndLengthChecks) {
  const auto got = tp_test::run_group(2, [&](tp_test::Rank& me) {
    std::string s;
    // Every peer expects 0 bytes and out is null: 0, and a frame still moves.
    {
      const std::vector<uint32_t> zero = {0, 0};
      const std::vector<uint8_t> h = test_header(0);
      tpa::TpErrorRecord err{};
      const int64_t n = tl::tp_entry_table().exchange(me.window->handle(), h.data(), nullptr, 0, zero.data(), 2,
                                                      nullptr, 0, 5000, &err);
      s += std::to_string(n);
    }
    // out_cap one short: refused before any frame.
    {
      // The one peer's part is 5 bytes and `out` holds 4. The refusal comes with rank -1, since no
      // peer is at fault, and the next step can still use the link.
      const std::vector<uint32_t> expect = {5, 5};
      const std::vector<uint8_t> h = test_header(5);
      std::vector<uint8_t> out(4), payload(5);
      tpa::TpErrorRecord err{};
      tl::tp_entry_table().exchange(me.window->handle(), h.data(), payload.data(), 5, expect.data(), 2, out.data(), 4,
                                    5000, &err);
      s += "|" + failure(err);
    }
    // Bytes 28..31 differ: still one window.
    {
      const std::vector<uint32_t> expect = {6, 6};
      // Rank 0 keeps zero in the last word while rank 1 sets 0xabcdef, so the two headers differ
      // outside the compared bytes.
      std::vector<uint8_t> h = test_header(6, 0, me.rank == 0 ? 0 : 0xabcdef);
      s += "|" + run_exchange(me, expect, 5000, &h);
    }
    // Byte 23 differs on rank 1: protocol on both, the links broken.
    {
      const std::vector<uint32_t> expect = {6, 6};
      // Rank 1 flips the top bit of byte 23, inside the kind field, so each side receives a header
      // that does not match its own.
      std::vector<uint8_t> h = test_header(6, me.rank == 1 ? 0x80 : 0);
      s += "|" + run_exchange(me, expect, 5000, &h);
      auto g = me.links[1 - me.rank]->lock();
      s += " " + std::string(tl::state_name((*g)->state));
    }
    return s;
  });
  const std::string proto =
      "protocol: the peer's frame names another window (session, token seq, layer or window kind); the link is broken";
  for (uint64_t r = 0; r < 2; ++r) {
    // In the last part each rank names the other, 1 - r, as the sender of the mismatched frame,
    // with status 9.
    const std::string want = "0|fail -1 6 refused: the peers' parts need 5 bytes, out_cap is 4|" +
                             expected_exchange(r, {6, 6}) + "|fail " + std::to_string(1 - r) + " 9 " + proto +
                             " broken";
    EXPECT_EQ(got[r], want) << r;
  }
}

// A rank that stops early leaves its peers to their deadlines.
TEST(TpWindowGroup, AMissingPeerTimesOut) {
  const auto got = tp_test::run_group(2, [&](tp_test::Rank& me) -> std::string {
    if (me.rank == 1) {
      // Rank 1 stays alive past rank 0's 300 ms deadline. Leaving sooner would close the
      // connection, and rank 0 could see that instead of a timeout.
      usleep(600 * 1000);
      return "gone";
    }
    const uint64_t t0 = tl::now_ms();
    std::string s = run_exchange(me, {4, 4}, 300);
    const uint64_t took = tl::now_ms() - t0;
    // The upper limit of 550 ms lies below the peer's 600 ms sleep, so a pass means the deadline
    // ended the call and not the peer's exit.
    return s + (took >= 300 && took < 550 ? " in time" : " took " + std::to_string(took));
  });
  EXPECT_EQ(got[0], "fail 1 1 timeout: no complete frame within the deadline in time");
}

// A panic inside an entry comes back as status 14 with rank -1, and the locks
// it held are released poisoned.
TEST(TpWindowPanic, APanicInsideTheEntryIsCaught) {
  tp_test::Pair p = tp_test::ready_pair();
  // The nil in slot 0 makes this side rank 0, with the link to rank 1 in slot 1.
  auto w = tl::window_check_slots({nullptr, p.a}).value();
  struct Throwing {
    static ssize_t read(int, void*, size_t) { throw std::runtime_error("a read that panics"); }
  };
  // Static because the table is installed by address and must outlive the call. It is a copy, so
  // replacing `read` leaves the layer's own table as it was.
  static tl::TpSockOps ops = tp_test::user_tls_ops();
  ops.read = &Throwing::read;
  tl::install_sock_ops_for_tests(&ops);
  const std::vector<uint8_t> h = test_header(0);
  // Rank 0 sends an empty part but expects 4 bytes from rank 1, so the call has to read and
  // reaches the throwing function.
  const uint32_t expect[2] = {0, 4};
  uint8_t out[4];
  tpa::TpErrorRecord err{};
  EXPECT_EQ(tl::tp_entry_table().exchange(w->handle(), h.data(), nullptr, 0, expect, 2, out, 4, 1000, &err), -1);
  // The normal table goes back in before the checks, so the next call and later tests do not run
  // on the throwing read.
  tp_test::install_user_tls();
  EXPECT_EQ(err.rank, -1);
  EXPECT_EQ(err.status, tpa::kStatusPanic);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(err.msg), err.len),
            "panic: the TP window panicked inside the C entry; nothing was written past out_cap");
  EXPECT_TRUE(p.a->poisoned());
  // The next call on the window names the poisoned rank.
  EXPECT_EQ(tl::tp_entry_table().exchange(w->handle(), h.data(), nullptr, 0, expect, 2, out, 4, 1000, &err), -1);
  // Unlike the panic itself, reported with rank -1, the poisoned lock can be tied to a slot, and
  // the link sits in slot 1.
  EXPECT_EQ(err.rank, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(err.msg), err.len), "state: the link's lock is poisoned");
}
