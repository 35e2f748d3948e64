// An immutable list of exchange program words, shared between copies.
//
// A board-sized lowering has hundreds of thousands of exchange steps: most
// tiles idle in most epochs and the rest hold a few dozen words each. A
// `WordRow` views words in a block that many rows share (the rows of one
// epoch, or the one idle row of a whole lowering), so an exchange step owns no
// heap block of its own and copying a row costs a reference count. The words
// never change once the row is built, and the block lives as long as any row
// views it.
//
// A row compares by its words (whichever block holds them), renders as the
// list of its words, and reads like a contiguous range of `std::uint32_t`.
// Building one from words allocates once; `within` allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vorn {

class WordRow {
 public:
  using value_type = std::uint32_t;
  using const_iterator = const std::uint32_t*;
  using iterator = const_iterator;

  // No words.
  WordRow() = default;
  // NOLINTBEGIN(google-explicit-constructor): words convert to their shared form.
  WordRow(std::span<const std::uint32_t> words) {
    if (!words.empty()) {
      std::shared_ptr<std::uint32_t[]> block =
          std::make_shared_for_overwrite<std::uint32_t[]>(words.size());
      std::ranges::copy(words, block.get());
      data_ = std::move(block);
      size_ = words.size();
    }
  }
  WordRow(const std::vector<std::uint32_t>& words)
      : WordRow(std::span<const std::uint32_t>(words)) {}
  // NOLINTEND(google-explicit-constructor)

  // The `size` words of `block` from `offset` on, sharing the block.
  // Requires the block to hold at least offset + size words.
  static WordRow within(const std::shared_ptr<const std::uint32_t[]>& block, std::size_t offset,
                        std::size_t size) {
    WordRow row;
    if (size != 0) {
      row.size_ = size;
      row.data_ = std::shared_ptr<const std::uint32_t[]>(block, block.get() + offset);
    }
    return row;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint32_t* data() const { return data_.get(); }
  const_iterator begin() const { return data_.get(); }
  const_iterator end() const { return data_.get() + size_; }
  std::uint32_t operator[](std::size_t i) const { return data_.get()[i]; }
  std::span<const std::uint32_t> words() const { return {data_.get(), size_}; }
  std::vector<std::uint32_t> to_vector() const { return {begin(), end()}; }
  // Whether both view the same words of one block (equal without comparing).
  bool shares_with(const WordRow& other) const {
    return data_ == other.data_ && size_ == other.size_;
  }

  bool operator==(const WordRow& other) const {
    return shares_with(other) || std::ranges::equal(words(), other.words());
  }

 private:
  std::shared_ptr<const std::uint32_t[]> data_;  // into the shared block; null when empty
  std::size_t size_ = 0;                         // words viewed
};

}  // namespace vorn
