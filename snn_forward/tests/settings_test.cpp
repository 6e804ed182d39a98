/*
 * Checks which texts parse_fan_cores takes as a core count, and that the setting is read from the
 * environment once per process. The parser is called directly, while the setting needs a new
 * process per value: the parent test runs the disabled child by name and passes it the expected
 * answer in SNN_EXPECT.
 */
#include "snn_forward/src/settings.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "snn_forward/tests/fan_support.hpp"

namespace {

using snn::settings::parse_fan_cores;

TEST(FanCoresParse, AcceptsOnePlusAndDigitsOnly) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  // 2^64 - 1 is the largest count taken; one more is refused, not wrapped or clamped. Zero is
  // refused like a malformed text.
  const Case cases[] = {
      {"4", 4},
      {"+4", 4},
      {"04", 4},
      {"1", 1},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},   // 2^64
      {"100000000000000000000", std::nullopt},  // 21 digits
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++4", std::nullopt},
      {"-4", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4\n", std::nullopt},
      {"4a", std::nullopt},
      {"0x10", std::nullopt},
      {"\xEF\xBC\x94", std::nullopt},  // a full-width digit four
      {"\xFF", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_fan_cores(c.text), c.want) << '"' << c.text << '"';
}

TEST(FanCoresParse, HugeTextsEndQuickly) {
  // A megabyte of nines overflows at the 20th digit; leading zeros never do.
  EXPECT_EQ(parse_fan_cores(std::string(1 << 20, '9')), std::nullopt);
  // A limit on the text's length would get this wrong: only the value may overflow.
  EXPECT_EQ(parse_fan_cores(std::string(1 << 20, '0') + "7"), 7u);
}

// Child: KORVEL_FAN_CORES is read once; a later change is not seen.
TEST(FanCoresSetting, DISABLED_ReadOnceChild) {
  if (!snn_test::in_own_process()) GTEST_SKIP();
  const char* expect = std::getenv("SNN_EXPECT");
  ASSERT_NE(expect, nullptr);
  const auto first = snn::settings::fan_cores();
  // The environment carries only text, so "none" stands for an empty optional.
  if (std::string(expect) == "none") {
    EXPECT_EQ(first, std::nullopt);
  } else {
    EXPECT_EQ(first, std::stoull(expect));
  }
  ::setenv("KORVEL_FAN_CORES", "9", 1);
  // 9 is not expected by any case, so a second read of the variable would show.
  EXPECT_EQ(snn::settings::fan_cores(), first);
}

TEST(FanCoresSetting, ReadOncePerProcess) {
  struct Case {
    std::optional<std::string> value;
    const char* expect;
  };
  const Case cases[] = {{"12", "12"}, {"+4", "4"}, {" 4", "none"}, {"0", "none"}, {std::nullopt, "none"}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(snn_test::run_in_own_process("FanCoresSetting.DISABLED_ReadOnceChild",
                                             {{"KORVEL_FAN_CORES", c.value}, {"SNN_EXPECT", c.expect}}, &out))
        << c.value.value_or("(unset)") << "\n"
        << out;
  }
}

}  // namespace
