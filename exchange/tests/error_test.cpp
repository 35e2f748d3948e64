#include "vorn/exchange/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/testing/matchers.hpp"

namespace vorn::exchange {
namespace {

using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

TEST(ExchangeErrorTest, DisplayAndDebugOfEveryVariant) {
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
       R"(Schedule("sender delay"))"},
      {ExchangeError::address(0x58000), "tile address 0x58000 is not encodable", "Address(360448)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

TEST(ExchangeErrorTest, EqualWhenVariantAndPayloadAreEqual) {
  EXPECT_EQ(ExchangeError::tile(5), ExchangeError::tile(5));
  EXPECT_NE(ExchangeError::tile(5), ExchangeError::tile(6));
  EXPECT_NE(ExchangeError::count(5), ExchangeError::address(5));
  // Schedule texts compare by content, not by pointer.
  const std::string text = "sender delay";
  EXPECT_EQ(ExchangeError::schedule("sender delay"), ExchangeError::schedule(text));
}

TEST(ValidateCountTest, AcceptsExactlyOneThroughTheLimit) {
  EXPECT_EQ(MAX_TRANSFER_WORDS, 4148u);
  EXPECT_THAT(validate_count(0), FailedWith(ExchangeError::count(0)));
  EXPECT_THAT(validate_count(1), Succeeded());
  EXPECT_THAT(validate_count(4148), Succeeded());
  EXPECT_THAT(validate_count(4149), FailedWith(ExchangeError::count(4149)));
  EXPECT_THAT(validate_count(UINT32_MAX), FailedWith(ExchangeError::count(UINT32_MAX)));
}

}  // namespace
}  // namespace vorn::exchange
