// A compact ordered text-to-text map for kernel-command annotations.
//
// Planner schedules hold hundreds of thousands of commands, each with a few
// annotations, and every lowered command carries a copy. So the map is one
// sorted vector of pairs (lookups are binary searches, inserts keep the order,
// equality and iteration follow key order), shared between copies until one
// of them changes: copying a command's metadata copies a pointer.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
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

  std::size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }
  void reserve(std::size_t n) { own().reserve(n); }
  const_iterator begin() const { return entries().begin(); }
  const_iterator end() const { return entries().end(); }

  bool operator==(const Metadata& other) const {
    return entries_ == other.entries_ || entries() == other.entries();
  }

 private:
  const std::vector<value_type>& entries() const;
  // The entries, unshared first when another copy still refers to them.
  std::vector<value_type>& own();
  std::shared_ptr<std::vector<value_type>> entries_;  // sorted by key, keys unique; null when empty
};

// `{"key": "value", ...}` in key order.
void render_debug(std::string& out, const Metadata& metadata);

}  // namespace vorn
