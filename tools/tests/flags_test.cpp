// vornc's flag readers on their own: floats in both notations, the epsilon
// range the layer norm takes, switches given once, and the data range a
// command's planner can place blocks in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorn/rowwise/layer_norm.hpp>

#include "flags.hpp"
#include "shared.hpp"

namespace vornc {
namespace {

using ::testing::HasSubstr;

// The table compares exact bit patterns, so each hex text must give the same float as its ldexp
// value. The rejected rows show that parse_float refuses empty text, a bare sign or prefix, a
// leading '+', a doubled or inner sign, trailing characters and leading spaces.
TEST(ParseFloat, ReadsDecimalAndHexadecimalText) {
  struct Case {
    std::string text;
    std::optional<float> value;
  };
  const Case cases[] = {
      {"1e-5", 1e-5f},
      {"-1e-5", -1e-5f},
      {"0.001", 0.001f},
      {"0x1p-31", std::ldexp(1.0f, -31)},
      {"0X1.8p-20", std::ldexp(1.5f, -20)},
      {"-0x1p-10", -std::ldexp(1.0f, -10)},
      {"inf", INFINITY},
      {"-inf", -INFINITY},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"--1", std::nullopt},
      {"+1", std::nullopt},
      {"-0x-1p-3", std::nullopt},
      {"1e-5x", std::nullopt},
      {"0x1q", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<float> parsed = parse_float(c.text);
    // The ASSERT stops the loop before `*c.value` is dereferenced for a row whose presence does
    // not match.
    ASSERT_EQ(parsed.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (parsed) {
      // Comparing bits rather than values tells -0 from +0 and needs no tolerance, so "1e-5" must
      // round to exactly the same float as the literal 1e-5f.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*parsed), std::bit_cast<std::uint32_t>(*c.value))
          << c.text;
    }
  }
  // NaN is checked apart from the table because it compares unequal to itself and may have any of
  // several bit patterns.
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
}

// Parses `words` after a program name on an app with the flags `add` makes;
// the error text, or nothing when the words parse.
template <class Add>
std::optional<std::string> parse_error(Add&& add, std::vector<std::string> words) {
  CLI::App app{"test"};
  add(app);
  // CLI11 takes argv[0] as the program name, so a placeholder goes first and every given word
  // stays an argument.
  words.insert(words.begin(), "test");
  // The pointers point into the strings of `words`, a by-value local, so they stay valid through
  // the parse; `words` must not grow after this loop.
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    // Only ParseError is caught, and its what() text is the error the tests compare.
    return std::string(error.what());
  }
  return std::nullopt;
}

// The flag takes exactly the floats the layer norm takes, at both ends of
// the range, and says which range when it refuses one.
TEST(EpsilonFlag, TakesExactlyWhatTheLayerNormTakes) {
  // It is formatted with {:a} so the text parses back to exactly this float. It sits just below
  // 2^-10 (about 9.765625e-4), which the table refuses, as it refuses 9.7657e-4 while accepting
  // 9.7656e-4.
  const std::string largest =
      fmt::format("{:a}", std::ldexp(1.0f, -10) - std::ldexp(1.0f, -31) - std::ldexp(1.0f, -34));
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"1e-5", true},     {"0x1p-31", true},
      {largest, true},    {"9.7656e-4", true},
      {"0", false},       {"-0", false},
      {"-1", false},      {"-1e-5", false},
      {"nan", false},     {"inf", false},
      {"1", false},       {"1e-40", false},
      {"1e-3", false},    {"0x1.fffffep-32", false},
      {"0x1p-10", false}, {"9.7657e-4", false},
  };
  for (const Case& c : cases) {
    std::string field;
    const auto error = parse_error([&](CLI::App& app) { add_epsilon(app, field, "epsilon"); },
                                   {"--epsilon", c.text});
    // Each row is also checked against the library's own predicate on the same bits, so the table
    // cannot disagree with what the layer norm accepts.
    const std::optional<float> value = parse_float(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(vorn::accepts_layer_norm_epsilon(std::bit_cast<std::uint32_t>(*value)), c.accepted)
        << c.text;
    if (c.accepted) {
      EXPECT_EQ(error, std::nullopt) << c.text;
      EXPECT_EQ(field, c.text);
    } else {
      ASSERT_TRUE(error) << c.text;
      // A refusal names the flag and echoes the text as given; only the start of the stated range
      // is pinned.
      EXPECT_THAT(*error, HasSubstr("--epsilon: " + c.text +
                                    " is outside the layer norm's range: "
                                    "give a float from 2^-31"));
    }
  }
  std::string field;
  // Text that is not a float at all gets a different message from a float outside the range.
  EXPECT_THAT(
      parse_error([&](CLI::App& app) { add_epsilon(app, field, "epsilon"); }, {"--epsilon", "abc"}),
      ::testing::Optional(HasSubstr("abc is not a float")));
}

TEST(Switch, IsGivenOnceLikeAValueFlag) {
  bool on = false;
  std::uint16_t rows = 0;
  const auto add = [&](CLI::App& app) {
    add_switch(app, "--bias", on, "a switch");
    add_number(app, "--rows", rows, "a number", 1);
  };
  // With no words the switch keeps the false it started with.
  EXPECT_EQ(parse_error(add, {}), std::nullopt);
  EXPECT_FALSE(on);
  EXPECT_EQ(parse_error(add, {"--bias"}), std::nullopt);
  EXPECT_TRUE(on);
  // The whole message is compared, so a repeated switch must fail with the same CLI11 wording as a
  // repeated value flag.
  EXPECT_EQ(parse_error(add, {"--bias", "--bias"}), "--bias: At Most 1 required but received 2");
  EXPECT_EQ(parse_error(add, {"--rows", "2", "--rows", "3"}),
            "--rows: At Most 1 required but received 2");
}

// data_range_error checks alignment before order. With alignment 1 any base passes that check,
// while 0xa0010 fails for 32 even though it is a multiple of 16.
TEST(DataRange, BaseMustSuitTheCommandsPlanner) {
  struct Case {
    std::uint32_t base;
    std::uint32_t limit;
    std::uint32_t alignment;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0xa0000, 0xe8000, 32, std::nullopt},
      {0xa0020, 0xe8000, 32, std::nullopt},
      {0xa0008, 0xe8000, 8, std::nullopt},
      {0xa0001, 0xe8001, 1, std::nullopt},
      {0xa0001, 0xe8000, 32, "--data-base (0xa0001) must be a multiple of 32 (0x20)"},
      {0xa0010, 0xe8000, 32, "--data-base (0xa0010) must be a multiple of 32 (0x20)"},
      {0xa0004, 0xe8000, 8, "--data-base (0xa0004) must be a multiple of 8 (0x8)"},
      // The alignment comes first: the base is what the user gave wrong.
      {0xe8001, 0xa0000, 32, "--data-base (0xe8001) must be a multiple of 32 (0x20)"},
      {0xe8000, 0xa0000, 32, "--data-base (0xe8000) must be below --data-limit (0xa0000)"},
  };
  // The trailing message prints the base in decimal.
  for (const Case& c : cases)
    EXPECT_EQ(data_range_error(c.base, c.limit, c.alignment), c.error) << c.base;
}

}  // namespace
}  // namespace vornc
