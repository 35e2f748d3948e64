/*
 * Checks that fields are built only while a sink is installed, that scoped sinks nest and restore
 * the one they replaced, that rendering covers every field type, and that field lookup returns
 * null for unknown names.
 */
#include "vorn/support/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(EventsTest, FieldsAreNotBuiltWithoutASink) {
  // Relies on no sink being left installed by other tests in the process.
  ASSERT_FALSE(event_sink_installed());
  int built = 0;
  emit_event(EventLevel::Info, "vorn_compiler", "compiling graph", [&] {
    ++built;
    return EventFields{};
  });
  EXPECT_EQ(built, 0);
}

TEST(EventsTest, SinkReceivesEventsAndIsRestored) {
  std::vector<std::string> seen;
  {
    ScopedEventSink sink([&](const Event& e) { seen.push_back(render_event(e)); });
    emit_event(EventLevel::Debug, "vorn_exchange", "assembled point-to-point exchange", [] {
      return EventFields{{"count", std::uint64_t{3}},
                         {"receiver_logical", std::vector<std::uint64_t>{1, 2}},
                         {"offset", std::int64_t{-1}},
                         {"label", std::string("x")}};
    });
    {
      std::vector<std::string> inner;
      // While this guard lives only the inner sink sees events; its destructor reinstalls the
      // outer one, which then receives "after".
      ScopedEventSink nested([&](const Event& e) { inner.emplace_back(e.message); });
      emit_event(EventLevel::Info, "vorn_compiler", "inner", [] { return EventFields{}; });
      EXPECT_THAT(inner, ::testing::ElementsAre("inner"));
    }
    emit_event(EventLevel::Info, "vorn_compiler", "after", [] { return EventFields{}; });
  }
  // Leaving the outer guard restores the empty sink, clearing the installed flag.
  EXPECT_FALSE(event_sink_installed());
  EXPECT_THAT(
      seen, ::testing::ElementsAre("DEBUG vorn_exchange: assembled point-to-point exchange count=3 "
                                   "receiver_logical=[1, 2] offset=-1 label=x",
                                   "INFO vorn_compiler: after"));
}

TEST(EventsTest, FieldLookupByName) {
  Event e{EventLevel::Info, "t", "m", {{"a", std::uint64_t{1}}, {"b", std::string("two")}}};
  ASSERT_NE(e.field("b"), nullptr);
  EXPECT_EQ(std::get<std::string>(*e.field("b")), "two");
  EXPECT_EQ(e.field("c"), nullptr);
}

}  // namespace
}  // namespace vorn
