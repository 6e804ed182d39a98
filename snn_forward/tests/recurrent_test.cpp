#include "snn_forward/src/recurrent.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "snn_forward/tests/test_util.hpp"

namespace {

using namespace snn_test;
using snn::Form;

struct Net {
  uint64_t n_in, n_hidden, n_out;
  Bytes hidden, output;
  uint64_t in_row() const { return (n_in + 7) / 8; }
  uint64_t hid_row() const { return (n_hidden + 7) / 8; }
  uint64_t stride() const { return in_row() + hid_row(); }
};

Net random_net(std::mt19937_64& rng, uint64_t ni, uint64_t nh, uint64_t no) {
  Net n{ni, nh, no, {}, {}};
  n.hidden = random_bytes(rng, nh * n.stride());
  n.output = random_bytes(rng, no * n.hid_row());
  return n;
}

// Bit-level reference of one sample: rows fed in order, each for `updates`.
uint64_t ref_class(const Net& n, const uint8_t* rows, uint64_t n_rows, uint64_t updates, bool carry) {
  Bytes state(n.hid_row());
  for (uint64_t t = 0; t < n_rows; ++t) {
    if (!carry) std::fill(state.begin(), state.end(), 0);
    std::span<const uint8_t> x(rows + t * n.in_row(), n.in_row());
    for (uint64_t u = 0; u < updates; ++u) {
      Bytes next(n.hid_row());
      for (uint64_t j = 0; j < n.n_hidden; ++j) {
        std::span<const uint8_t> rec(n.hidden.data() + j * n.stride(), n.stride());
        const uint64_t agree = ref_agreement(x, rec, n.n_in) + ref_agreement(state, rec.subspan(n.in_row()), n.n_hidden);
        if (2 * agree > n.n_in + n.n_hidden) set_bit(next, j);
      }
      state = next;
    }
  }
  std::vector<int64_t> scores;
  for (uint64_t k = 0; k < n.n_out; ++k) {
    const auto row = std::span(n.output).subspan(k * n.hid_row(), n.hid_row());
    scores.push_back(2 * static_cast<int64_t>(ref_agreement(state, row, n.n_hidden)) - static_cast<int64_t>(n.n_hidden));
  }
  return ref_select(scores, state);
}

Bytes predict(const Bytes& in, const Net& n, uint64_t ns, uint64_t steps, Form f) {
  Bytes out(*snn::recurrent_predict_size(ns, n.n_in, n.n_hidden, n.n_out), 0xEE);
  snn::recurrent_predict(in, n.hidden, n.output, ns, n.n_in, n.n_hidden, n.n_out, steps, out, f);
  return out;
}

Bytes seq_predict(const Bytes& in, const Net& n, uint64_t ns, uint64_t len, bool carry, Form f) {
  Bytes out(*snn::recurrent_seq_predict_size(ns, len, n.n_in, n.n_hidden, n.n_out), 0xEE);
  snn::recurrent_seq_predict(in, n.hidden, n.output, ns, len, n.n_in, n.n_hidden, n.n_out, carry, out, f);
  return out;
}

// Random networks off the byte grid (junk in every padding bit) against the
// reference, plain and sequence-fed, predict and fitness, both forms.
TEST(Recurrent, RandomNetworksMatchReference) {
  std::mt19937_64 rng(51);
  for (int round = 0; round < 40; ++round) {
    const uint64_t ni = rng() % 70, nh = rng() % 30, no = rng() % 9, ns = rng() % 6, steps = rng() % 4,
                   len = 1 + rng() % 3;
    const bool carry = rng() & 1;
    const Net n = random_net(rng, ni, nh, no);
    const Bytes plain_in = random_bytes(rng, ns * n.in_row()), seq_in = random_bytes(rng, ns * len * n.in_row());
    Bytes want(ns), want_seq(ns);
    for (uint64_t s = 0; s < ns; ++s) {
      want[s] = static_cast<uint8_t>(ref_class(n, plain_in.data() + s * n.in_row(), 1, steps, true));
      want_seq[s] = static_cast<uint8_t>(ref_class(n, seq_in.data() + s * len * n.in_row(), len, 1, carry));
    }
    Bytes targets = want;
    if (ns > 0) targets[0] ^= 1;
    const uint64_t correct = ns == 0 ? 0 : ns - 1;
    for (Form f : runnable_forms()) {
      SCOPED_TRACE(testing::Message() << "round " << round << " form " << static_cast<int>(f));
      ASSERT_EQ(predict(plain_in, n, ns, steps, f), want);
      ASSERT_EQ(seq_predict(seq_in, n, ns, len, carry, f), want_seq);
      ASSERT_EQ(snn::recurrent_fitness(plain_in, targets, n.hidden, n.output, ns, ni, nh, no, steps, f),
                snn::Counts(correct, ns));
      ASSERT_EQ(snn::recurrent_seq_fitness(seq_in, want_seq, n.hidden, n.output, ns, len, ni, nh, no, carry, f),
                snn::Counts(ns, ns));
    }
  }
}

TEST(Recurrent, ZeroAndDegenerateCases) {
  std::mt19937_64 rng(52);
  const Net n = random_net(rng, 20, 12, 5);
  const Bytes in = random_bytes(rng, 4 * n.in_row());
  for (Form f : runnable_forms()) {
    // steps 0: every sample reads out the zero state.
    const Bytes zero_state = predict(in, n, 4, 0, f);
    const Bytes none(4 * n.in_row());
    EXPECT_EQ(zero_state, Bytes(4, static_cast<uint8_t>(ref_class(n, none.data(), 1, 0, true))));
    // n_samples 0.
    EXPECT_TRUE(predict({}, n, 0, 3, f).empty());
    EXPECT_EQ(snn::recurrent_fitness({}, {}, n.hidden, n.output, 0, 20, 12, 5, 3, f), snn::Counts(0, 0));
    // hidden weights one byte short.
    Net cut = n;
    cut.hidden.pop_back();
    EXPECT_EQ(predict(in, cut, 4, 2, f), Bytes(4, 0));
    EXPECT_EQ(snn::recurrent_fitness(in, Bytes(4, 0), cut.hidden, n.output, 4, 20, 12, 5, 2, f), snn::Counts(0, 4));
    // Targets short.
    EXPECT_EQ(snn::recurrent_fitness(in, Bytes(3, 0), n.hidden, n.output, 4, 20, 12, 5, 2, f), snn::Counts(0, 4));
    // seq_len 0 gives the zero answer even with every binary long enough.
    EXPECT_EQ(seq_predict(in, n, 4, 0, true, f), Bytes(4, 0));
    EXPECT_EQ(snn::recurrent_seq_fitness(in, Bytes(4, 0), n.hidden, n.output, 4, 0, 20, 12, 5, true, f),
              snn::Counts(0, 4));
    // n_out 0: every class is 0; fitness counts the zero targets.
    Net no_out = n;
    no_out.n_out = 0;
    EXPECT_EQ(predict(in, no_out, 4, 2, f), Bytes(4, 0));
    EXPECT_EQ(snn::recurrent_fitness(in, bytes({0, 1, 0, 2}), n.hidden, {}, 4, 20, 12, 0, 2, f), snn::Counts(2, 4));
    // n_hidden 0: the class is the k with the largest SplitMix64 output for
    // the offset basis XOR k.
    uint64_t want = 0;
    for (uint64_t k = 1; k < 5; ++k) {
      if (ref_splitmix(14695981039346656037ull ^ k) > ref_splitmix(14695981039346656037ull ^ want)) want = k;
    }
    const Net empty{20, 0, 5, {}, {}};
    EXPECT_EQ(predict(in, empty, 4, 2, f), Bytes(4, static_cast<uint8_t>(want)));
  }
}

TEST(Recurrent, SequenceFeeding) {
  std::mt19937_64 rng(53);
  const Net n = random_net(rng, 33, 17, 6);
  const uint64_t ns = 5, row = n.in_row();
  const Bytes seq = random_bytes(rng, ns * 3 * row);
  Bytes third;  // row 2 of every sample
  for (uint64_t s = 0; s < ns; ++s) third.insert(third.end(), seq.begin() + (s * 3 + 2) * row, seq.begin() + (s * 3 + 3) * row);
  const Bytes single = random_bytes(rng, ns * row);
  for (Form f : runnable_forms()) {
    EXPECT_EQ(seq_predict(seq, n, ns, 3, false, f), predict(third, n, ns, 1, f));
    EXPECT_EQ(seq_predict(single, n, ns, 1, false, f), seq_predict(single, n, ns, 1, true, f));
  }
}

TEST(Recurrent, ReadoutClassesAndTies) {
  // steps 0 keeps the state zero: an output row of zeros scores n_hidden,
  // rows of ones score -n_hidden.
  Net n{8, 8, 300, Bytes(8 * 2, 0), Bytes(300, 0xFF)};
  n.output[260] = 0x00;
  const Bytes in(2, 0);
  for (Form f : runnable_forms()) {
    EXPECT_EQ(predict(in, n, 2, 0, f), bytes({4, 4}));
    EXPECT_EQ(snn::recurrent_fitness(in, bytes({4, 4}), n.hidden, n.output, 2, 8, 8, 300, 0, f), snn::Counts(0, 2));
  }
  // Two tied rows: the larger key over the state bytes wins, whichever index
  // is lower; flipping a state bit can change the winner.
  Net tie{8, 8, 2, Bytes(8 * 2, 0), Bytes(2, 0x00)};
  const uint64_t h0 = ref_fnv(bytes({0}));
  const uint8_t want = ref_splitmix(h0 ^ 1) > ref_splitmix(h0 ^ 0) ? 1 : 0;
  for (Form f : runnable_forms()) EXPECT_EQ(predict(in, tie, 1, 0, f), bytes({want}));
}

TEST(Recurrent, PaddingBitsOfRecordsAreNotRead) {
  std::mt19937_64 rng(54);
  Net n = random_net(rng, 13, 11, 4);  // 2 + 2 byte records, 3 + 5 padding bits
  Net clean = n;
  for (uint64_t j = 0; j < 11; ++j) {
    clean.hidden[j * 4 + 1] &= 0x1F;
    clean.hidden[j * 4 + 3] &= 0x07;
  }
  for (uint64_t k = 0; k < 4; ++k) clean.output[k * 2 + 1] &= 0x07;
  const Bytes in = random_bytes(rng, 6 * 2);
  for (Form f : runnable_forms()) EXPECT_EQ(predict(in, n, 6, 3, f), predict(in, clean, 6, 3, f));
}

// The blocked form covers 1 to 8 whole 512-bit blocks plus up to 7 bits;
// other counts go row by row. All must equal bit_agreement.
TEST(Recurrent, BlockedAgreementRows) {
  std::mt19937_64 rng(55);
  for (uint64_t n : {512, 519, 1000, 1024, 1031, 1536, 2048, 4096, 4607, 4608, 511}) {
    for (uint64_t rows : {1, 7, 8, 9, 17}) {
      const uint64_t row = (n + 7) / 8, stride = row + 3, offset = 5;
      const Bytes x = random_bytes(rng, row), w = random_bytes(rng, offset + (rows - 1) * stride + row);
      std::vector<uint64_t> want(rows);
      for (uint64_t j = 0; j < rows; ++j) want[j] = ref_agreement(x, std::span(w).subspan(offset + j * stride), n);
      for (Form f : runnable_forms()) {
        std::vector<uint64_t> got(rows);
        snn::agreement_rows(x, w, offset, stride, rows, n, got, f);
        ASSERT_EQ(got, want) << n << " " << rows;
      }
      std::vector<uint64_t> got(rows);
      EXPECT_THROW(snn::agreement_rows(x, std::span(w).first(w.size() - 1), offset, stride, rows, n, got),
                   std::runtime_error);
    }
  }
  // A network whose both passes take the blocked form (1024 input bits, 512
  // hidden units) gives the same classes in both forms.
  const Net net = random_net(rng, 1024, 512, 7);
  const Bytes in = random_bytes(rng, 9 * 128);
  const Bytes portable = predict(in, net, 9, 3, Form::portable);
  for (uint64_t s = 0; s < 3; ++s) EXPECT_EQ(portable[s], ref_class(net, in.data() + s * 128, 1, 3, true));
  if (snn::use_avx512()) {
    EXPECT_EQ(predict(in, net, 9, 3, Form::avx512), portable);
  }
}

TEST(Recurrent, OverflowingSizesAreRefused) {
  const uint64_t big = uint64_t{1} << 62;
  EXPECT_FALSE(snn::recurrent_predict_size(big, 64, 8, 1).has_value());        // inputs
  EXPECT_FALSE(snn::recurrent_predict_size(1, 64, big, 1).has_value());        // hidden records
  EXPECT_FALSE(snn::recurrent_predict_size(1, 8, 64, big).has_value());        // output rows
  EXPECT_FALSE(snn::recurrent_seq_predict_size(big, 8, 8, 8, 1).has_value());  // samples x seq_len x row
  EXPECT_FALSE(snn::recurrent_fitness({}, {}, {}, {}, big, 64, 8, 1, 1).has_value());
  EXPECT_FALSE(snn::recurrent_seq_fitness({}, {}, {}, {}, 1, big, 64, 8, 1, false).has_value());
  // n_in 0 makes the input product 0, whatever n_samples x seq_len would be.
  EXPECT_EQ(snn::recurrent_seq_predict_size(1000, std::numeric_limits<uint64_t>::max(), 0, 8, 1), 1000u);
  EXPECT_THROW(snn::recurrent_predict_size(uint64_t{1} << 63, 0, 0, 0), std::runtime_error);
  Bytes out(1);
  EXPECT_THROW(snn::recurrent_predict({}, {}, {}, big, 64, 8, 1, 1, out), std::runtime_error);
}

}  // namespace
