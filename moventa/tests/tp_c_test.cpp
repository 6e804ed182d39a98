// The calls through the link table as the model library makes them, against
// a stand-in table whose entries record what they were given and fail the
// way the test asks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/src/tp_abi.hpp"
#include "moventa/src/tp_c.hpp"

namespace tpa = base::tp_abi;
using moventa::tp_c::ExchangeKind;
using moventa::tp_c::WindowTransport;

namespace {

// One script serves both fakes. A test sets `answer`, `record` and `fill` before the call, then
// reads back the fields the entry wrote. It is a global that nothing resets between tests, so each
// use starts from a fresh `Script{}` or from `fail_with`.
struct Script {
  // Below zero makes the entry copy `record` out and return -1; any other value is returned as it
  // is, whether or not it matches the size of `fill`.
  int64_t answer = 0;
  tpa::TpErrorRecord record{};
  std::vector<uint8_t> fill;  // copied into out on success
  // What the entry saw.
  std::vector<uint8_t> header;
  std::vector<uint32_t> expect;
  uint64_t out_cap = 0;
  uint64_t n_sum = 0, n_trailer = 0;
};
Script g_script;

// Copies the inputs, because the caller's pointers need not outlive the call. It reads exactly 32
// header bytes and `n` lengths, so a shorter header would be read past its end.
int64_t fake_exchange(uint64_t, const uint8_t* header, const uint8_t*, uint64_t, const uint32_t* expect, uint64_t n,
                      uint8_t* out, uint64_t out_cap, uint32_t, tpa::TpErrorRecord* err) {
  g_script.header.assign(header, header + 32);
  g_script.expect.assign(expect, expect + n);
  g_script.out_cap = out_cap;
  if (g_script.answer < 0) {
    *err = g_script.record;
    return -1;
  }
  // Clamped to the caller's capacity so that a long `fill` cannot overrun `out`. The copy is
  // skipped at zero bytes, where `out` may be null.
  const size_t fill = std::min<size_t>(g_script.fill.size(), out_cap);
  if (fill > 0) std::memcpy(out, g_script.fill.data(), fill);
  return g_script.answer;
}

int64_t fake_window(uint64_t, const uint8_t*, const float* data, uint64_t data_len, uint64_t n_sum, uint64_t n_trailer,
                    float* out, uint64_t out_cap, uint32_t, tpa::TpErrorRecord* err) {
  g_script.n_sum = n_sum;
  g_script.n_trailer = n_trailer;
  g_script.out_cap = out_cap;
  if (g_script.answer < 0) {
    *err = g_script.record;
    return -1;
  }
  // Bounded by both lengths, and doubled so that a result can be told from an untouched copy of
  // the input. `answer` does not limit what is written here.
  for (uint64_t i = 0; i < out_cap && i < data_len; ++i) out[i] = data[i] * 2;
  return g_script.answer;
}

const tpa::TpEntry kFake{1, &fake_exchange, &fake_window};

// `len` is given apart from `msg`, so a test can announce more bytes than the record receives; the
// copy stops at 200.
void fail_with(int32_t rank, uint32_t status, const std::string& msg, uint32_t len) {
  g_script = Script{};
  g_script.answer = -1;
  g_script.record.rank = rank;
  g_script.record.status = status;
  g_script.record.len = len;
  std::memcpy(g_script.record.msg, msg.data(), std::min<size_t>(msg.size(), 200));
}

class TpCallTest : public ::testing::Test {
 protected:
  // The table travels as an integer address. `kFake` has static storage, so the address stays
  // valid for every test.
  void SetUp() override { moventa::tp_c::tp_entry_store(reinterpret_cast<uintptr_t>(&kFake)); }
  void TearDown() override { moventa::tp_c::tp_entry_store(0); }
};

}  // namespace

// Statuses 0 and 15 lie outside the named range 1 to 14 and come back as "unnamed"; rank -1 comes
// back as no rank. The long text has 255 bytes and announces 250, yet 200 arrive. Each of the two
// bytes that are not UTF-8 becomes one replacement character.
TEST_F(TpCallTest, FailuresComeBackByStatusName) {
  const std::vector<uint8_t> h(32, 0);
  struct Row {
    int32_t rank;
    uint32_t status;
    std::string msg;
    uint32_t len;
    std::string kind;
    std::optional<uint32_t> want_rank;
    std::string want_msg;
  };
  const std::string long_msg = "sys: " + std::string(250, 'q');
  const Row rows[] = {
      {2, 1, "timeout: late", 13, "timeout", 2u, "timeout: late"},
      {-1, 15, "odd: thing", 10, "unnamed", std::nullopt, "odd: thing"},
      {-1, 0, "odd: thing", 10, "unnamed", std::nullopt, "odd: thing"},
      {1, 14, "panic: x", 8, "panic", 1u, "panic: x"},
      {0, 8, long_msg, 250, "sys", 0u, long_msg.substr(0, 200)},
      {0, 9, "protocol: \xff\xfe!", 13, "protocol", 0u, "protocol: \xef\xbf\xbd\xef\xbf\xbd!"},
  };
  for (uint32_t code = 1; code <= 14; ++code) EXPECT_NE(tpa::status_name(code), "unnamed");
  for (const Row& row : rows) {
    fail_with(row.rank, row.status, row.msg, row.len);
    auto got = moventa::tp_c::exchange_call(1, 0, 10, h, {}, {0, 0});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, row.kind);
    EXPECT_EQ(got.error().rank, row.want_rank);
    EXPECT_EQ(got.error().message, row.want_msg);
    // The script still holds the failure set above, so the same record is read through the other
    // entry. The fake returns before it touches the null data.
    auto w = moventa::tp_c::window_call(1, h, nullptr, 0, 1, 0, 10);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, row.kind);
  }
}

// Rank 1 is the caller, so its 9 bytes take no room: the capacity is 2 + 3 = 5. Bytes 1, 2 go to
// rank 0 and 3, 4, 5 to rank 2, while the caller's own slot stays empty.
TEST_F(TpCallTest, ExchangeSplitsTheOutputByExpectedLengths) {
  g_script = Script{};
  g_script.answer = 5;
  g_script.fill = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> h(32, 7);
  auto got = moventa::tp_c::exchange_call(1, 1, 10, h, {}, {2, 9, 3});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(g_script.out_cap, 5u);
  ASSERT_EQ(got.value().size(), 3u);
  EXPECT_EQ(*got.value()[0], (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(got.value()[1].has_value());
  EXPECT_EQ(*got.value()[2], (std::vector<uint8_t>{3, 4, 5}));

  // The own rank's length is passed along but never received, so the cap
  // shows without a buffer of that size.
  g_script.fill.clear();
  auto capped = moventa::tp_c::exchange_call(1, 0, 10, h, {}, {uint64_t{1} << 40, 0});
  ASSERT_TRUE(capped.ok());
  // 2^40 does not fit the 32-bit entry. It saturates, where a plain narrowing would give 0.
  EXPECT_EQ(g_script.expect[0], UINT32_MAX);
  EXPECT_EQ(g_script.out_cap, 0u);

  // `answer` is still 5, so this refusal cannot come from the fake.
  auto outside = moventa::tp_c::exchange_call(1, 3, 10, h, {}, {1, 1, 1});
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind, "refused");
  EXPECT_EQ(outside.error().message, "refused: rank 3 is outside the 3 ranks expect lists");
  EXPECT_EQ(outside.error().text(), "refused: rank 3 is outside the 3 ranks expect lists");
}

// The capacity is 2 + 1 = 3 and the fake writes 2, 4, 6, but the answer of 2 cuts the result to
// the first two floats.
TEST_F(TpCallTest, WindowAnswersAtMostWhatWasAskedFor) {
  g_script = Script{};
  g_script.answer = 2;
  const std::vector<uint8_t> h(32, 0);
  const float data[3] = {1, 2, 3};
  auto got = moventa::tp_c::window_call(1, h, data, 3, 2, 1, 10);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (std::vector<float>{2, 4}));
  EXPECT_EQ(g_script.out_cap, 3u);
}

// A plain TEST, since the fixture's SetUp would install the table. It stores 0 itself and so does
// not depend on which test ran before.
TEST(TpCallNotInstalled, BothCallsSayHowToInstall) {
  moventa::tp_c::tp_entry_store(0);
  const std::vector<uint8_t> h(32, 0);
  auto e = moventa::tp_c::exchange_call(1, 0, 10, h, {}, {0});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, "tp_entry_not_installed");
  EXPECT_EQ(e.error().message,
            "Models' boot installs the TP C entry (install_tp_entry/2 from ZivudadOvezuv.tp_entry/0)");
  auto w = moventa::tp_c::window_call(1, h, nullptr, 0, 0, 0, 10);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, "tp_entry_not_installed");
}

TEST_F(TpCallTest, TransportHeadersSequencesAndPartChecks) {
  // One transport serves all rows, because the sequence number must run on from call to call.
  WindowTransport t(1, 0, 2, 100, 0xabcdef);
  EXPECT_EQ(t.rank_count(), 2u);
  struct Row {
    ExchangeKind kind;
    uint32_t layer, code;
    const char* text;
  };
  const Row rows[] = {{{ExchangeKind::Attn, 7}, 7, 2, "Attn(7)"},
                      {{ExchangeKind::Embed, 0}, 0, 1, "Embed"},
                      {{ExchangeKind::MlaO, 3}, 3, 7, "MlaO(3)"},
                      {{ExchangeKind::Head, 0}, 0, 8, "Head"}};
  uint64_t seq = 0;
  for (const Row& row : rows) {
    g_script = Script{};
    g_script.answer = 8;
    const float two[2] = {0.5f, -1.0f};
    g_script.fill.resize(8);
    std::memcpy(g_script.fill.data(), two, 8);
    const float own[3] = {1, 2, 3};
    // The lengths count floats: {3, 2} reaches the entry as {12, 8} bytes. The fake supplies only
    // the peer's 8 bytes, so slot 0 must be filled from `own`.
    auto got = t.exchange_job(row.kind, own, {3, 2});
    ASSERT_TRUE(got.ok()) << row.text;
    EXPECT_EQ(got.value()[0], (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(got.value()[1], (std::vector<float>{0.5f, -1.0f}));
    EXPECT_EQ(g_script.expect, (std::vector<uint32_t>{12, 8}));
    EXPECT_EQ(g_script.header, WindowTransport::header_for(0xabcdef, seq, row.kind, 12)) << row.text;
    // Reading the fields at fixed offsets checks the layout itself; the comparison with
    // `header_for` alone would miss a wrong offset made there.
    uint32_t layer, code, len;
    uint64_t got_seq;
    std::memcpy(&got_seq, g_script.header.data() + 8, 8);
    std::memcpy(&layer, g_script.header.data() + 16, 4);
    std::memcpy(&code, g_script.header.data() + 20, 4);
    std::memcpy(&len, g_script.header.data() + 24, 4);
    // The expected number advances inside the assertion, so the rows see 0, 1, 2, 3.
    EXPECT_EQ(got_seq, seq++);
    EXPECT_EQ(layer, row.layer);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(row.kind.text(), row.text);
  }
  fail_with(2, 1, "timeout: no complete frame within the deadline", 46);
  // An empty own part agrees with the expected length 0 for rank 0, so the call gets as far as the
  // scripted failure. The error is one text joining the exchange kind, status name, rank and
  // message.
  auto failed = t.exchange_job({ExchangeKind::Attn, 7}, {}, {0, 1});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "EXCHANGE_RED Attn(7): the TP window (timeout): rank 2: timeout: no complete frame within the deadline "
            "(the generation reopens)");
}
