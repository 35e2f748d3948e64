/*
 * Checks the text each ExchangeError variant displays and its debug rendering, that errors compare
 * by payload as well as by variant, and where validate_count puts its bounds.
 */
#include "vorn/exchange/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/testing/matchers.hpp"

namespace vorn::exchange {
namespace {

using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

// The address case shows one value two ways: hex in the display and decimal in the debug form,
// since 0x58000 is 360448.
TEST(ExchangeError, DisplaysAndRendersEachVariant) {
  struct Case {
    ExchangeError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148", "Count(4149)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::address(0x58000), "tile address 0x58000 is not encodable", "Address(360448)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
  // Two errors of the same variant with different payloads must compare unequal.
  EXPECT_NE(ExchangeError::schedule("sender delay"), ExchangeError::schedule("plan offset range"));
  EXPECT_NE(ExchangeError::tile(1), ExchangeError::tile(2));
}

TEST(ValidateCount, AcceptsExactlyOneToTheLimit) {
  // Zero fails below the range and 4149 fails one past the 4148 that the Count message names;
  // 0xFFFFFFFF checks that the largest input is rejected too.
  EXPECT_THAT(validate_count(0), FailedWith(ExchangeError::count(0)));
  EXPECT_THAT(validate_count(1), Succeeded());
  EXPECT_THAT(validate_count(MAX_TRANSFER_WORDS), Succeeded());
  EXPECT_THAT(validate_count(4149), FailedWith(ExchangeError::count(4149)));
  EXPECT_THAT(validate_count(0xFFFFFFFF), FailedWith(ExchangeError::count(0xFFFFFFFF)));
}

}  // namespace
}  // namespace vorn::exchange
