/*
 * Checks SHA-256 digests on both code paths, chosen by a bool that is true for the portable one.
 * The parameterized tests run once per path, against fixed vectors, coreutils' sha256sum and
 * streamed input; the last test compares the two paths directly. The coreutils comparison needs a
 * writable /tmp and sha256sum on the PATH.
 */
#include "base/src/sha256.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace base {
namespace {

std::string hex(const Sha256::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    // High half first: 0xBA gives digits[11], then digits[10], which is "ba".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string digest_hex(std::string_view msg, bool portable) {
  return hex(sha256({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, portable));
}

// A message whose bytes differ from block to block, so a block fed twice or
// out of order shows.
std::string pattern(size_t len) {
  std::string s(len, '\0');
  // The (i >> 8) * 7 term keeps the text from repeating every 256 bytes, which is four blocks:
  // s[0] is 1 but s[256] is 8.
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 131 + (i >> 8) * 7 + 1) & 0xFF);
  return s;
}

// The digest that coreutils' sha256sum gives for the message.
std::string coreutils_sha256(const std::string& msg) {
  // An array, not a pointer to the literal, because mkstemp writes the chosen name into it.
  char path[] = "/tmp/foldra_sha256_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  // After a short write the command is not run and the answer is empty, which matches no digest.
  const bool written = write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size());
  close(fd);
  std::string out;
  if (written) {
    const std::string cmd = std::string("sha256sum ") + path;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[128];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
  }
  unlink(path);
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
  return out.substr(0, 64);
}

class Sha256Paths : public ::testing::TestWithParam<bool> {};

TEST_P(Sha256Paths, FipsVectors) {
  const bool portable = GetParam();
  EXPECT_EQ(digest_hex("abc", portable),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_hex("", portable),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", portable),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(digest_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklm"
                       "nopqklmnopqrlmnopqrsmnopqrstnopqrstu",
                       portable),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  // A million bytes are exactly 15625 blocks, so the padding fills a block of its own.
  EXPECT_EQ(digest_hex(std::string(1000000, 'a'), portable),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256Paths, BlockBoundariesMatchCoreutils) {
  const bool portable = GetParam();
  // Padding adds one marker byte and an eight-byte length. 55 + 9 = 64 still fits one block while
  // 56 spills into a second; 119 and 120 do the same one block later.
  for (size_t len : {55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    const std::string msg = pattern(len);
    EXPECT_EQ(digest_hex(msg, portable), coreutils_sha256(msg)) << "length " << len;
  }
}

// Streaming in uneven pieces (single bytes, pieces that straddle blocks,
// whole blocks) must give the one-shot digest.
TEST_P(Sha256Paths, PiecewiseEqualsOneShot) {
  const bool portable = GetParam();
  const std::string msg = pattern(777);
  const std::string expect = digest_hex(msg, portable);
  for (size_t step : {1, 3, 63, 64, 65, 200}) {
    Sha256 h(portable);
    for (size_t at = 0; at < msg.size(); at += step) {
      // The last piece is cut to what is left: with step 200 the pieces start at 0, 200, 400 and
      // 600, and the last has 177 bytes.
      h.update(msg.data() + at, std::min(step, msg.size() - at));
    }
    EXPECT_EQ(hex(h.final()), expect) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(, Sha256Paths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Default"; });

TEST(Sha256, ExtensionPathEqualsPortableOnManyLengths) {
  if (!Sha256::accelerated()) GTEST_SKIP() << "CPU lacks the SHA extensions";
  const std::string msg = pattern(4200);
  // Every length up to 300, then steps of 37 (300, 337, ... 4185), so tails of many sizes are met
  // without hashing every length.
  for (size_t len = 0; len <= msg.size(); len += (len < 300 ? 1 : 37)) {
    const std::string_view m(msg.data(), len);
    ASSERT_EQ(digest_hex(m, false), digest_hex(m, true)) << "length " << len;
  }
}

}  // namespace
}  // namespace base
