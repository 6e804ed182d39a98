#include "snn_forward/src/whole_io.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "snn_forward/tests/test_util.hpp"

namespace {

using namespace snn_test;
using snn::Form;

// Bit-by-bit reference of the two layers.
Bytes ref_forward(const Bytes& in, const Bytes& w1, const Bytes& w2, uint64_t ns, uint64_t ni, uint64_t nh,
                  uint64_t no) {
  const uint64_t ir = (ni + 7) / 8, hr = (nh + 7) / 8, orow = (no + 7) / 8;
  Bytes out(ns * orow);
  if (in.size() < ns * ir || w1.size() < nh * ir || w2.size() < no * hr) return out;
  for (uint64_t s = 0; s < ns; ++s) {
    std::span<const uint8_t> x(in.data() + s * ir, ir);
    std::vector<uint64_t> firing;
    for (uint64_t i = 0; i < nh; ++i) {
      if (2 * ref_agreement(x, std::span(w1).subspan(i * ir, ir), ni) > ni) firing.push_back(i);
    }
    if (firing.empty()) continue;
    for (uint64_t j = 0; j < no; ++j) {
      uint64_t c = 0;
      for (uint64_t i : firing) c += bit(std::span(w2).subspan(j * hr, hr), i);
      if (2 * c > firing.size()) set_bit(std::span(out).subspan(s * orow, orow), j);
    }
  }
  return out;
}

Bytes run_forward(const Bytes& in, const Bytes& w1, const Bytes& w2, uint64_t ns, uint64_t ni, uint64_t nh,
                  uint64_t no, Form form) {
  const auto size = snn::whole_io_forward_size(ns, ni, nh, no);
  EXPECT_TRUE(size.has_value());
  Bytes out(*size, 0xEE);  // junk that the kernel must overwrite
  snn::whole_io_net_forward(in, w1, w2, ns, ni, nh, no, out, form);
  return out;
}

std::pair<uint64_t, uint64_t> run_fitness(const Bytes& in, const Bytes& t, const Bytes& w1, const Bytes& w2,
                                          uint64_t ns, uint64_t ni, uint64_t nh, uint64_t no, Form form) {
  const auto r = snn::whole_io_fitness(in, t, w1, w2, ns, ni, nh, no, form);
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(WholeIo, WorkedNetwork) {
  for (Form f : runnable_forms()) {
    EXPECT_EQ(run_forward(bytes({3}), bytes({3}), bytes({1}), 1, 2, 1, 1, f), bytes({1}));
    // Exactly half of the input bits agree: the hidden unit stays silent.
    EXPECT_EQ(run_forward(bytes({3}), bytes({1}), bytes({1}), 1, 2, 1, 1, f), bytes({0}));
    // Both hidden units fire; an output unit with exactly one of two in
    // favour stays 0, one with both fires.
    EXPECT_EQ(run_forward(bytes({0xA5}), bytes({0xA5, 0xA5}), bytes({0x01, 0x03}), 1, 8, 2, 2, f), bytes({0x02}));
    // Silent units do not vote: only unit 0 fires, so W2 bit 1 is not read.
    EXPECT_EQ(run_forward(bytes({0xA5}), bytes({0xA5, 0x5A}), bytes({0x01, 0x02}), 1, 8, 2, 2, f), bytes({0x01}));
  }
}

struct ZeroCase {
  const char* name;
  uint64_t ns, ni, nh, no;
  int cut_in, cut_w1, cut_w2;  // bytes removed from the full buffers
  uint64_t want_bytes;
};

TEST(WholeIo, ZeroAnswersOfTheNormalShape) {
  const ZeroCase cases[] = {
      {"no samples", 0, 16, 4, 8, 0, 0, 0, 0},
      {"no outputs", 3, 16, 4, 0, 0, 0, 0, 0},
      {"no hidden units", 3, 16, 0, 8, 0, 0, 0, 3},
      {"no input bits", 3, 0, 4, 8, 0, 0, 0, 3},
      {"W2 one byte short", 3, 16, 4, 8, 0, 0, 1, 3},
      {"W1 one byte short", 3, 16, 4, 8, 0, 1, 0, 3},
      {"inputs one byte short", 3, 16, 4, 8, 1, 0, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All-agreeing weights: every unit would fire if it could.
    Bytes in(c.ns * ((c.ni + 7) / 8), 0xFF), w1(c.nh * ((c.ni + 7) / 8), 0xFF), w2(c.no * ((c.nh + 7) / 8), 0xFF);
    in.resize(in.size() - std::min<size_t>(in.size(), c.cut_in));
    w1.resize(w1.size() - std::min<size_t>(w1.size(), c.cut_w1));
    w2.resize(w2.size() - std::min<size_t>(w2.size(), c.cut_w2));
    for (Form f : runnable_forms()) {
      EXPECT_EQ(run_forward(in, w1, w2, c.ns, c.ni, c.nh, c.no, f), Bytes(c.want_bytes, 0));
    }
  }
}

TEST(WholeIo, FitnessScoresAgainstTargets) {
  // Two samples, n_out = 12: each output row has two bytes whose high four
  // bits are padding.
  const uint64_t ns = 2, ni = 8, nh = 2, no = 12;
  const Bytes in = bytes({0xFF, 0x00});
  const Bytes w1 = bytes({0xFF, 0xFF});          // both fire on sample 0, none on sample 1
  const Bytes w2(12 * 1, 0x03);                  // every output fires when both hidden do
  for (Form f : runnable_forms()) {
    EXPECT_EQ(run_forward(in, w1, w2, ns, ni, nh, no, f), bytes({0xFF, 0x0F, 0x00, 0x00}));
    const Bytes exact = bytes({0xFF, 0x0F, 0x00, 0x00});
    EXPECT_EQ(run_fitness(in, exact, w1, w2, ns, ni, nh, no, f), std::make_pair(uint64_t{24}, uint64_t{24}));
    // Junk in the targets' padding bits changes nothing.
    const Bytes junk = bytes({0xFF, 0xFF, 0x00, 0xF0});
    EXPECT_EQ(run_fitness(in, junk, w1, w2, ns, ni, nh, no, f), std::make_pair(uint64_t{24}, uint64_t{24}));
    // One target bit wrong in each sample.
    const Bytes off = bytes({0xFE, 0x0F, 0x00, 0x08});
    EXPECT_EQ(run_fitness(in, off, w1, w2, ns, ni, nh, no, f), std::make_pair(uint64_t{22}, uint64_t{24}));
    // Short W1: the output is all zero, so the fitness counts target bits
    // that are 0 within the first 12 bits of each row.
    EXPECT_EQ(run_fitness(in, off, bytes({0xFF}), w2, ns, ni, nh, no, f), std::make_pair(uint64_t{12}, uint64_t{24}));
    // Targets one byte short: (0, total) without running the network.
    EXPECT_EQ(run_fitness(in, bytes({0xFF, 0x0F, 0x00}), w1, w2, ns, ni, nh, no, f),
              std::make_pair(uint64_t{0}, uint64_t{24}));
    EXPECT_EQ(run_fitness({}, {}, {}, {}, 0, ni, nh, no, f), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_EQ(run_fitness(in, exact, w1, w2, ns, ni, nh, 0, f), std::make_pair(uint64_t{0}, uint64_t{0}));
  }
}

// Random networks with bit counts off the byte grid, junk in every padding
// bit and extra bytes after every buffer, against the bit-level reference in
// both forms. n_in runs across the 64-byte steps of the four-row AVX form.
TEST(WholeIo, RandomNetworksMatchReference) {
  std::mt19937_64 rng(11);
  int rounds_firing = 0;
  for (int round = 0; round < 60; ++round) {
    const uint64_t ns = rng() % 5, ni = rng() % 1200, nh = rng() % 23, no = rng() % 19;
    const uint64_t ir = (ni + 7) / 8, hr = (nh + 7) / 8, orow = (no + 7) / 8;
    const Bytes in = random_bytes(rng, ns * ir + 3), w1 = random_bytes(rng, nh * ir + 5);
    const Bytes w2 = random_bytes(rng, no * hr + 1), t = random_bytes(rng, ns * orow + 2);
    const Bytes want = ref_forward(in, w1, w2, ns, ni, nh, no);
    rounds_firing += std::any_of(want.begin(), want.end(), [](uint8_t b) { return b != 0; });
    uint64_t agree = 0;
    for (uint64_t s = 0; s < ns; ++s) {
      agree += ref_agreement(std::span(want).subspan(s * orow, orow), std::span(t).subspan(s * orow, orow), no);
    }
    for (Form f : runnable_forms()) {
      SCOPED_TRACE(testing::Message() << "round " << round << " form " << static_cast<int>(f));
      ASSERT_EQ(run_forward(in, w1, w2, ns, ni, nh, no, f), want);
      ASSERT_EQ(run_fitness(in, t, w1, w2, ns, ni, nh, no, f), std::make_pair(agree, ns * no));
    }
  }
  EXPECT_GT(rounds_firing, 20);  // the rounds do exercise firing units
}

TEST(WholeIo, OverflowingSizesAreRefused) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // n_samples x in_row, n_hidden x in_row, n_out x hid_row, n_samples x n_out.
  EXPECT_FALSE(snn::whole_io_shape(uint64_t{1} << 62, 64, 1, 1).has_value());
  EXPECT_FALSE(snn::whole_io_shape(1, 64, uint64_t{1} << 62, 1).has_value());
  EXPECT_FALSE(snn::whole_io_shape(1, 1, 64, uint64_t{1} << 62).has_value());
  EXPECT_FALSE(snn::whole_io_shape(uint64_t{1} << 60, 1, 1, 64).has_value());
  EXPECT_FALSE(snn::whole_io_forward_size(kMax, kMax, kMax, kMax).has_value());
  EXPECT_FALSE(snn::whole_io_fitness({}, {}, {}, {}, uint64_t{1} << 62, 64, 1, 1).has_value());
  // A zero factor keeps a product at 0: not refused.
  EXPECT_EQ(snn::whole_io_forward_size(kMax, 8, 0, 0), std::optional<uint64_t>(0));
  // Fits 64 bits but no binary can hold it: aborted, nothing allocated.
  EXPECT_THROW(snn::whole_io_forward_size(uint64_t{1} << 63, 0, 0, 1), std::runtime_error);
  EXPECT_EQ(snn::whole_io_forward_size((uint64_t{1} << 63) - 1, 0, 0, 1), (uint64_t{1} << 63) - 1);
  // The fitness allocates no answer: the same sizes answer (0, total).
  EXPECT_EQ(snn::whole_io_fitness({}, {}, {}, {}, uint64_t{1} << 60, 0, 0, 8),
            (std::make_pair(uint64_t{0}, uint64_t{1} << 63)));
  // An output span of the wrong size is a broken caller.
  Bytes out(2);
  EXPECT_THROW(snn::whole_io_net_forward({}, {}, {}, 1, 8, 1, 8, out), std::runtime_error);
}

}  // namespace
