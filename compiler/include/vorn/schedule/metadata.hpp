// A compact ordered text-to-text map for kernel-command annotations.
//
// Planner schedules hold hundreds of thousands of commands, each with about
// ten annotations, so the whole map is one immutable heap block: its entries,
// in key order, encoded back to back as (key length, value length, key, value)
// with the lengths as LEB128 varints, under one shared count. A GEMM command's
// annotations take about 200 bytes and one allocation this way instead of a
// pair of strings per entry. Copies share the block, so the lowering's copy of
// every command's annotations costs a pointer; a change builds a new block,
// which suits maps that are built once from a list. Lookups walk the few
// entries; equality compares the encodings, which are canonical because keys
// are unique and sorted; iteration yields string views into the map, valid
// until the map changes. A planner that builds many maps may write them into
// shared bulk blocks instead (the library's own metadata arena): such a map
// holds only its values, its keys living once in a table that every map of
// the same key list shares (a GEMM command's map then takes about 70 bytes).
// It behaves exactly like any other map, equal to the same entries built any
// other way, and its block and key table live while any map in it does; a
// change first writes it out in the ordinary encoding.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

class MetadataArena;
struct MetadataKeyTable;

class Metadata {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  // Iterates the entries in key order, yielding (key, value) views.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Metadata::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const;
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class Metadata;
    const_iterator(const char* at, const std::string* key) : at_(at), key_(key) {}
    const char* at_ = nullptr;
    // The entry's key in a shared key table, or null when the encoding
    // carries its keys.
    const std::string* key_ = nullptr;
  };

  Metadata() = default;
  // Later duplicates of a key replace earlier ones. A list in key order costs
  // one allocation.
  Metadata(std::initializer_list<value_type> entries)
      : Metadata(std::span<const value_type>(entries.begin(), entries.size())) {}
  // The same for entries gathered at run time, such as a rewritten copy of
  // another map's entries (which may view into that map).
  explicit Metadata(std::span<const value_type> entries);

  // Inserts or replaces the value of `key`. `key` and `value` may view into
  // this map.
  void insert_or_assign(std::string_view key, std::string_view value);
  // The value of `key`, or nullopt.
  std::optional<std::string_view> find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key).has_value(); }
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);

  // The number of entries (a walk over them).
  std::size_t size() const;
  bool empty() const { return text().empty(); }
  const_iterator begin() const;
  const_iterator end() const;

  // Equal entries. Maps of one encoding compare their bytes; others compare
  // entry by entry.
  bool operator==(const Metadata& other) const;

 private:
  // The entry starting at byte `offset`, and the offset of the next one.
  struct Entry {
    std::string_view key;
    std::string_view value;
    std::size_t value_offset = 0;  // where the value's bytes begin
    std::size_t next = 0;          // offset of the following entry
  };
  // The entry of `encoded` starting at byte `offset`.
  static Entry entry_at(std::string_view encoded, std::size_t offset);
  // Where `key` is in `encoded`: its entry, or none and the offset at which
  // it would go.
  struct Position {
    std::size_t offset = 0;
    std::optional<Entry> entry;
  };
  static Position locate(std::string_view encoded, std::string_view key);
  // Inserts or replaces `key` in `encoded`.
  static void put(std::string& encoded, std::string_view key, std::string_view value);

  friend class MetadataArena;
  // A map of the values of `keys` (each key's value length and value, in key
  // order) over `size` bytes at `block`, which may point into a larger shared
  // block that also keeps `keys` alive.
  Metadata(std::shared_ptr<char[]> block, std::size_t size, const MetadataKeyTable* keys)
      : block_(std::move(block)), size_(size), keys_(keys) {}

  // The encoded entries; empty when there is no block.
  std::string_view text() const { return {block_.get(), size_}; }
  // The entries in the encoding that carries its keys.
  std::string own_encoding() const;
  // Replaces the entries with a new block holding `encoded`, which carries
  // its keys.
  void adopt(std::string_view encoded);

  // Encoded entries in strictly increasing key order, shared between copies
  // and never changed once written; null for a map without entries.
  std::shared_ptr<char[]> block_;
  std::size_t size_ = 0;  // bytes of `block_`
  // The shared keys of a map that holds only values, or null when each entry
  // carries its key. Lives as long as `block_`.
  const MetadataKeyTable* keys_ = nullptr;
};

// `{"key": "value", ...}` in key order.
void render_debug(std::string& out, const Metadata& metadata);

}  // namespace vorn
