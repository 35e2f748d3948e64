// The compact encoding of `Metadata`: lengths of any size, any bytes, edits in
// the middle, and views into the map itself used as keys or values.
#include "vorn/schedule/metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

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

}  // namespace
}  // namespace vorn
