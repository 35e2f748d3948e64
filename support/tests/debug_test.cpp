/*
 * Pins the exact debug rendering of records, unit records, tuple-form newtypes, lists, maps,
 * optionals, variants, scalars and escaped text, using three local types that opt in through
 * render_debug overloads found by argument-dependent lookup.
 */
#include "vorn/support/debug.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::debug_test {

struct Point {
  std::int32_t x = 0;
  std::optional<std::string> name;
};
void render_debug(std::string& out, const Point& p) {
  // Each field call appends a separator before its value; the temporary's destructor closes the
  // braces at the end of the statement.
  DebugRecord(out, "Point").field("x", p.x).field("name", p.name);
}

struct Empty {};
void render_debug(std::string& out, const Empty&) {
  // With no field added the destructor writes nothing more, so the output is the bare name.
  DebugRecord(out, "Empty");
}

struct Id {
  std::uint64_t value = 0;
};
void render_debug(std::string& out, Id id) {
  render_debug_tuple(out, "Id", id.value);
}

// One line per rendering form; a change to any of them changes every public
// type's rendering, so each is pinned exactly.
TEST(DebugRenderingTest, EveryFormRendersExactly) {
  EXPECT_EQ(debug_string(Point{-3, std::nullopt}), "Point { x: -3, name: None }");
  EXPECT_EQ(debug_string(Point{7, "a"}), "Point { x: 7, name: Some(\"a\") }");
  EXPECT_EQ(debug_string(Empty{}), "Empty");
  EXPECT_EQ(debug_string(Id{12}), "Id(12)");
  EXPECT_EQ(debug_string(std::vector<Id>{{1}, {2}}), "[Id(1), Id(2)]");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(std::array<std::uint8_t, 2>{255, 0}), "[255, 0]");
  // The map renders in key order, not insertion order: a before b.
  EXPECT_EQ(debug_string(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "{\"a\": 1, \"b\": 2}");
  EXPECT_EQ(debug_string(std::variant<Empty, Id>(Id{4})), "Id(4)");
  EXPECT_EQ(debug_string(std::variant<Empty, Id>(Empty{})), "Empty");
  EXPECT_EQ(debug_string(true), "true");
  EXPECT_EQ(debug_string(1.5), "1.5");
  EXPECT_EQ(debug_string(std::string("q\"\\\n\t\x01z")), "\"q\\\"\\\\\\n\\t\\x01z\"");
}

TEST(DebugRenderingTest, NestedRecordsKeepFieldOrder) {
  struct Outer {
    std::vector<Point> points;
  };
  std::string out;
  Outer outer{{Point{1, "p"}, Point{2, std::nullopt}}};
  // size() returns size_t, which the integral overload renders as a plain number.
  DebugRecord(out, "Outer").field("points", outer.points).field("count", outer.points.size());
  EXPECT_EQ(out,
            "Outer { points: [Point { x: 1, name: Some(\"p\") }, Point { x: 2, name: None }], "
            "count: 2 }");
}

}  // namespace vorn::debug_test
