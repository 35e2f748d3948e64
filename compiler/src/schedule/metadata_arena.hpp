// Internal: many `Metadata` maps written back to back into shared bulk
// blocks.
//
// A board-sized plan annotates hundreds of thousands of commands with the
// same handful of keys. `MetadataKeys` puts such a key list in order and
// encodes it once; `MetadataArena::make` then writes a map from its values
// alone, straight into the arena's current block, with no temporary string,
// no per-map allocation and no key comparison. Blocks grow from 4 KiB to
// 32 KiB and are shared by the maps written into them: a map keeps its block alive, so one map that
// outlives the others keeps its whole block. The maps are ordinary `Metadata` values, equal to and
// rendered like the same entries built any other way. An arena is not copied (two copies would
// write into one block); it may be moved.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/schedule/metadata.hpp"

namespace vorn {

// A fixed list of keys, checked, sorted and encoded once.
class MetadataKeys {
 public:
  // Key i names the i-th value given to `MetadataArena::make`. A later
  // duplicate of a key replaces the earlier one's value, as in a list given
  // to `Metadata`.
  MetadataKeys(std::initializer_list<std::string_view> keys);

  // The number of values a map of these keys takes.
  std::size_t value_count() const { return value_count_; }

 private:
  friend class MetadataArena;
  // Keys up to this long are copied as one fixed-size block from `padded`.
  static constexpr std::size_t PADDED_KEY = 32;
  struct Key {
    std::string encoded_size;               // the key's length as written before the value's length
    std::string text;                       // the key
    std::size_t value = 0;                  // position of its value in `make`'s list
    std::array<char, PADDED_KEY> padded{};  // the key followed by zeros, when it fits
  };
  std::vector<Key> keys_;  // unique keys in increasing order
  std::size_t value_count_ = 0;
  std::size_t fixed_bytes_ = 0;  // every key's length and text, as a map writes them
};

class MetadataArena {
 public:
  MetadataArena() = default;
  MetadataArena(const MetadataArena&) = delete;
  MetadataArena& operator=(const MetadataArena&) = delete;
  MetadataArena(MetadataArena&&) = default;
  MetadataArena& operator=(MetadataArena&&) = default;

  // The map from each key of `keys` to its value: value i for key i. A value
  // missing from a short list reads as empty; values past the keys' count are
  // ignored.
  Metadata make(const MetadataKeys& keys, std::initializer_list<std::string_view> values);

 private:
  // `bytes` bytes of the current block, starting a new block when they do not
  // fit; the returned owner aliases the block. The block always has
  // `MetadataKeys::PADDED_KEY` spare bytes past them, which the writer may
  // scribble on: they are not handed out yet, and the next map overwrites them.
  std::shared_ptr<char[]> take(std::size_t bytes);

  std::shared_ptr<char[]> block_;
  std::size_t used_ = 0;          // bytes of `block_` already written
  std::size_t capacity_ = 0;      // bytes of `block_`
  std::size_t next_size_ = 4096;  // size of the next block, doubling to the limit
};

}  // namespace vorn
