// The compact encoding of `Metadata`: lengths of any size, any bytes, edits in
// the middle, and views into the map itself used as keys or values.
#include "vorn/schedule/metadata.hpp"

#include "schedule/metadata_arena.hpp"
#include "vorn/support/debug.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vorn {
namespace {

std::map<std::string, std::string> as_map(const Metadata& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m)
    out.emplace(k, v);
  return out;
}

TEST(CompactMetadataTest, MatchesAnOrderedMapForLongAndBinaryText) {
  std::mt19937 rng(99);
  auto text = [&](std::size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (char& c : s)
      c = static_cast<char>(rng() % 4 == 0 ? '\0' : 'a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    Metadata flat;
    std::map<std::string, std::string> oracle;
    for (int op = 0; op < 60; ++op) {
      // Keys of up to 3 characters collide often; values up to 300 bytes
      // need two-byte lengths.
      const std::string key = text(3);
      if (rng() % 4 == 0) {
        EXPECT_EQ(flat.erase(key), oracle.erase(key) == 1);
      } else {
        const std::string value = text(300);
        flat.insert_or_assign(key, value);
        oracle.insert_or_assign(key, value);
      }
      ASSERT_EQ(as_map(flat), oracle);
      ASSERT_EQ(flat.size(), oracle.size());
      const auto found = flat.find(key);
      const auto it = oracle.find(key);
      ASSERT_EQ(found.has_value(), it != oracle.end());
      if (found) {
        EXPECT_EQ(*found, it->second);
      }
    }
    // The encoding is canonical: the same entries in another order are equal.
    Metadata rebuilt;
    for (auto it = oracle.rbegin(); it != oracle.rend(); ++it)
      rebuilt.insert_or_assign(it->first, it->second);
    EXPECT_EQ(rebuilt, flat);
  }
}

TEST(CompactMetadataTest, ViewsIntoTheMapItselfAreSafeArguments) {
  Metadata m{{"b", std::string(200, 'x')}, {"d", "short"}};
  // Append, insert in the middle and replace, each with a value viewing the
  // map's own bytes while the map grows.
  m.insert_or_assign("e", *m.find("b"));
  m.insert_or_assign("c", *m.find("b"));
  m.insert_or_assign("d", *m.find("e"));
  m.insert_or_assign("a", m.begin()->first);
  EXPECT_EQ(as_map(m), (std::map<std::string, std::string>{{"a", "b"},
                                                           {"b", std::string(200, 'x')},
                                                           {"c", std::string(200, 'x')},
                                                           {"d", std::string(200, 'x')},
                                                           {"e", std::string(200, 'x')}}));
}

TEST(CompactMetadataTest, IteratesInKeyOrder) {
  const Metadata m{{"wave", "0"}, {"label", "a"}, {"block_dimension", "64"}};
  auto it = m.begin();
  EXPECT_EQ(it->first, "block_dimension");
  EXPECT_EQ((*it++).second, "64");
  EXPECT_EQ(it->first, "label");
  ++it;
  EXPECT_EQ(it->second, "0");
  EXPECT_EQ(++it, m.end());
  const Metadata none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
}

// Maps written into an arena are the maps the list constructor builds from the
// same keys and values: keys in any order with duplicates, empty, binary and
// long values, lists shorter or longer than the keys, and maps crossing from
// block to block. They stay valid and equal after the arena is gone, and
// edits to one copy leave the others alone.
TEST(CompactMetadataTest, ArenaMapsEqualMapsBuiltFromTheirEntries) {
  std::mt19937 rng(7);
  auto text = [&](std::size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (char& c : s)
      c = static_cast<char>(rng() % 4 == 0 ? '\0' : 'a' + rng() % 3);
    return s;
  };
  std::vector<Metadata> built;
  std::vector<Metadata> expected;
  {
    MetadataArena arena;
    for (int round = 0; round < 300; ++round) {
      // Up to four keys from a small alphabet: duplicates and any order;
      // every fourth round keys of up to 40 bytes, past the arena's short-key
      // copy.
      std::vector<std::string> keys(rng() % 5);
      for (std::string& key : keys)
        key = text(round % 4 == 3 ? 40 : 2);
      // Five values: one more than the most keys, which is ignored.
      std::vector<std::string> values(5);
      for (std::string& value : values)
        value = text(round % 50 == 0 ? 20000 : 40);
      const auto v = [&](std::size_t i) { return std::string_view(values[i]); };
      std::vector<std::string_view> key_views(keys.begin(), keys.end());
      key_views.resize(4);
      const std::size_t n = keys.size();
      // The key and value lists are fixed-size initializer lists, so each
      // count is spelled out; unused trailing keys are dropped.
      auto make = [&](auto&&... k) { return MetadataKeys{std::string_view(k)...}; };
      const MetadataKeys fixed = n == 0   ? make()
                                 : n == 1 ? make(key_views[0])
                                 : n == 2 ? make(key_views[0], key_views[1])
                                 : n == 3
                                     ? make(key_views[0], key_views[1], key_views[2])
                                     : make(key_views[0], key_views[1], key_views[2], key_views[3]);
      ASSERT_EQ(fixed.value_count(), n);
      built.push_back(arena.make(fixed, {v(0), v(1), v(2), v(3), v(4)}));
      Metadata oracle;
      for (std::size_t i = 0; i < n; ++i)
        oracle.insert_or_assign(keys[i], v(i));
      expected.push_back(oracle);
      const Metadata& made = built.back();
      ASSERT_EQ(as_map(made), as_map(oracle));
      // Lookups and edits see the same entries in either encoding, and
      // equality holds both ways between the encodings.
      EXPECT_EQ(made, oracle);
      EXPECT_EQ(oracle, made);
      for (const std::string& probe : {std::string(), std::string("a"), std::string("ab"),
                                       std::string("b"), std::string("zz"), text(2)})
        EXPECT_EQ(made.find(probe), oracle.find(probe)) << probe;
      if (n > 0) {
        Metadata erased = made;
        Metadata erased_oracle = oracle;
        EXPECT_EQ(erased.erase(keys[0]), erased_oracle.erase(keys[0]));
        EXPECT_FALSE(erased.erase("missing key"));
        EXPECT_EQ(erased, erased_oracle);
        EXPECT_EQ(as_map(erased), as_map(erased_oracle));
        EXPECT_NE(erased, made);
      }
    }
  }
  for (std::size_t i = 0; i < built.size(); ++i) {
    EXPECT_EQ(built[i], expected[i]);
    EXPECT_EQ(built[i].size(), expected[i].size());
  }
  Metadata copy = built[1];
  copy.insert_or_assign("zz", "new");
  EXPECT_EQ(built[1], expected[1]);
  EXPECT_FALSE(built[1].contains("zz"));

  // A short value list: the keys without a value read as empty.
  MetadataArena arena;
  const MetadataKeys keys{"wave", "label", "bytes"};
  EXPECT_EQ(arena.make(keys, {"3"}), (Metadata{{"bytes", ""}, {"label", ""}, {"wave", "3"}}));
  EXPECT_EQ(arena.make(MetadataKeys{}, {"x"}), Metadata());
  // Maps of two key lists with the same keys are equal, as are their values.
  const Metadata ab = arena.make(MetadataKeys{"a", "b"}, {"1", "2"});
  const Metadata ba = arena.make(MetadataKeys{"b", "a"}, {"2", "1"});
  EXPECT_EQ(ab, ba);
  EXPECT_NE(ab, arena.make(MetadataKeys{"b", "a"}, {"1", "2"}));
  EXPECT_NE(ab, arena.make(MetadataKeys{"a", "c"}, {"1", "2"}));
  EXPECT_EQ(debug_string(ab), R"({"a": "1", "b": "2"})");
}

}  // namespace
}  // namespace vorn
