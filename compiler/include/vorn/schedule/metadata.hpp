// A compact ordered text-to-text map for kernel-command annotations.
//
// Planner schedules hold hundreds of thousands of commands, each with a few
// annotations, so the map is one sorted vector of pairs: lookups are binary
// searches, inserts keep the order, equality and iteration follow key order.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/support/debug.hpp"

namespace vorn {

class Metadata {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  Metadata() = default;
  // Later duplicates of a key replace earlier ones.
  Metadata(std::initializer_list<value_type> entries);

  // Inserts or replaces the value of `key`.
  void insert_or_assign(std::string key, std::string value);
  // The value of `key`, or nullptr.
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool operator==(const Metadata&) const = default;

 private:
  std::vector<value_type>::iterator lower_bound(std::string_view key);
  std::vector<value_type> entries_;  // sorted by key, keys unique
};

// `{"key": "value", ...}` in key order.
void render_debug(std::string& out, const Metadata& metadata);

}  // namespace vorn
