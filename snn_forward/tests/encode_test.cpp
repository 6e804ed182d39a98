#include "snn_forward/src/encode.hpp"

#include <gtest/gtest.h>

#include "snn_forward/tests/test_util.hpp"

namespace {

using namespace snn_test;

enum class Enc { encode, event_pack5, ingest_pack };

Bytes run(Enc e, const Bytes& in, uint64_t n_bits) {
  Bytes out(snn::encoder_size(n_bits), 0xEE);
  switch (e) {
    case Enc::encode: snn::encode(in, n_bits, out); break;
    case Enc::event_pack5: snn::event_pack(in, 5, n_bits, out); break;
    case Enc::ingest_pack: snn::ingest_pack(in, n_bits, out); break;
  }
  return out;
}

uint64_t set_bits(const Bytes& b) { return ref_agreement(b, Bytes(b.size(), 0xFF), 8 * b.size()); }

TEST(Encoders, WorkedExamplesAt64Bits) {
  struct Case {
    Enc enc;
    const char* input;
    Bytes want;
  } cases[] = {
      {Enc::encode, "abc", bytes({0x00, 0x09, 0x40, 0, 0, 0, 0, 0})},
      {Enc::encode, "ABC", bytes({0x00, 0x09, 0x40, 0, 0, 0, 0, 0})},
      {Enc::encode, "", bytes({0, 0, 0, 0, 0, 0x20, 0, 0})},
      {Enc::event_pack5, "abcdefghij", bytes({0, 0, 0, 0, 0x20, 0x01, 0, 0})},
      {Enc::ingest_pack, "abc", bytes({0, 0, 0x14, 0, 0x10, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(run(c.enc, text(c.input), 64), c.want);
  }
}

TEST(Encoders, ZeroBitsGiveEmptyAnswers) {
  for (Enc e : {Enc::encode, Enc::event_pack5, Enc::ingest_pack}) {
    EXPECT_TRUE(run(e, text("anything at all"), 0).empty());
  }
}

TEST(Encoders, CaseFoldingIsAsciiOnly) {
  EXPECT_EQ(run(Enc::encode, text("STRASSE"), 4096), run(Enc::encode, text("strasse"), 4096));
  // U+00C9 and U+00E9 in UTF-8: bytes of 0x80 and above are hashed unchanged.
  EXPECT_NE(run(Enc::encode, bytes({0xC3, 0x89}), 4096), run(Enc::encode, bytes({0xC3, 0xA9}), 4096));
  EXPECT_EQ(set_bits(run(Enc::encode, text("q"), 4096)), 1u);
  EXPECT_EQ(set_bits(run(Enc::encode, text(""), 4096)), 1u);
}

TEST(Encoders, EventRecords) {
  const Bytes ten = text("abcdefghij");
  Bytes out(8);
  snn::event_pack(text("abcd"), 4, 64, out);  // stride below 5
  EXPECT_EQ(out, Bytes(8, 0));
  snn::event_pack(text("abcd"), 5, 64, out);  // shorter than one record
  EXPECT_EQ(out, Bytes(8, 0));
  // Twelve bytes: the records at 0 and 5; the last two bytes are not read.
  EXPECT_EQ(run(Enc::event_pack5, text("abcdefghijXY"), 64), run(Enc::event_pack5, ten, 64));
  // Only the first 5 bytes of a longer record count.
  Bytes wide = text("abcdeZZZfghijQQQ");
  snn::event_pack(wide, 8, 64, out);
  EXPECT_EQ(out, run(Enc::event_pack5, ten, 64));
}

TEST(Encoders, IngestPositionsWrapAt65536) {
  std::mt19937_64 rng(3);
  Bytes first = random_bytes(rng, 65536);
  Bytes longer = first;
  longer.push_back(first[0]);
  EXPECT_EQ(run(Enc::ingest_pack, longer, 1 << 20), run(Enc::ingest_pack, first, 1 << 20));
  longer.back() = static_cast<uint8_t>(first[0] + 1);
  EXPECT_NE(run(Enc::ingest_pack, longer, 1 << 20), run(Enc::ingest_pack, first, 1 << 20));
}

// n_bits off the byte grid: the answer has n_bits div 8 bytes and the bits a
// feature selects at or above 8 * (n_bits div 8) are dropped. The reference
// sets every selected bit in a buffer wide enough and keeps the first bytes.
TEST(Encoders, BitsPastTheAnswerAreDropped) {
  std::mt19937_64 rng(5);
  for (uint64_t n_bits : {1, 7, 9, 12, 15, 63, 1001}) {
    for (int round = 0; round < 20; ++round) {
      const Bytes in = random_bytes(rng, rng() % 40);
      Bytes wide((n_bits + 7) / 8);
      // Features of ingest_pack, computed independently.
      for (size_t j = 0; j < in.size(); ++j) {
        const uint64_t k = ref_fnv(bytes({static_cast<int>(j % 256), static_cast<int>(j / 256), in[j]})) % n_bits;
        set_bit(wide, k);
      }
      wide.resize(n_bits / 8);
      ASSERT_EQ(run(Enc::ingest_pack, in, n_bits), wide) << n_bits;
      // The other two never write past the answer either (checked under ASan).
      ASSERT_EQ(run(Enc::encode, in, n_bits).size(), n_bits / 8);
      ASSERT_EQ(run(Enc::event_pack5, in, n_bits).size(), n_bits / 8);
    }
  }
}

TEST(Encoders, WrongOutputSizeAborts) {
  Bytes out(3);
  EXPECT_THROW(snn::encode(text("abc"), 64, out), std::runtime_error);
  EXPECT_THROW(snn::event_pack(text("abcde"), 5, 16, out), std::runtime_error);
  EXPECT_THROW(snn::ingest_pack(text("abc"), 32, out), std::runtime_error);
}

}  // namespace
