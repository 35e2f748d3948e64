/*
 * Stores a sorted string-to-string map as one shared byte block of LEB128-prefixed entries. The
 * self-keyed form writes key length, value length, key and value for each entry in ascending key
 * order. A map built by `MetadataArena::make` instead points at a shared key table and stores only
 * each value's length and bytes, in the table's key order. Reads walk the bytes. Edits re-encode
 * to the self-keyed form with `own_encoding`, splice with `put`, and copy the result into a fresh
 * block with `adopt`, so no edit writes into an existing block.
 */
#include "vorn/schedule/metadata.hpp"

#include <algorithm>
#include <cstring>

#include "schedule/metadata_arena.hpp"
#include "vorn/support/debug.hpp"

namespace vorn {
namespace {

// Bytes of the LEB128 encoding of `n`.
std::size_t varint_size(std::size_t n) {
  // For example, 300 needs 2 bytes because 300 >> 7 is 2, which is below 0x80.
  std::size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

// Writes the low 7 bits first and sets the high bit while more bytes follow; 300 becomes 0xAC
// 0x02.
char* write_varint(char* at, std::size_t n) {
  while (n >= 0x80) {
    *at++ = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  *at++ = static_cast<char>(n);
  return at;
}

void append_varint(std::string& out, std::size_t n) {
  // The buffer holds the longest encoding, 10 bytes for a 64-bit `size_t`.
  char bytes[(sizeof(std::size_t) * 8 + 6) / 7];
  out.append(bytes, write_varint(bytes, n));
}

// Writes `text` at `at` and returns its end. Values are mostly a few
// characters whose length changes from key to key, so short ones are copied
// in two overlapping fixed-size moves rather than through a call whose size
// dispatch mispredicts.
char* write_text(char* at, std::string_view text) {
  const char* from = text.data();
  const std::size_t n = text.size();
  // For 8 to 16 bytes the two moves overlap; for n = 11 they copy bytes 0–7 and 3–10. For 1 to 3
  // bytes the indices 0, n/2 and n-1 cover every byte.
  if (n > 16) {
    std::memcpy(at, from, n);
  } else if (n >= 8) {
    std::memcpy(at, from, 8);
    std::memcpy(at + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(at, from, 4);
    std::memcpy(at + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    at[0] = from[0];
    at[n / 2] = from[n / 2];
    at[n - 1] = from[n - 1];
  }
  return at + n;
}

// Advances the caller's pointer past the varint. Reading stops only at a byte below 0x80, so the
// input must be well formed.
std::size_t read_varint(const char*& at) {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80)
      return n;
  }
}

std::size_t encoded_size(std::string_view key, std::string_view value) {
  return varint_size(key.size()) + varint_size(value.size()) + key.size() + value.size();
}

std::string encode(std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(encoded_size(key, value));
  append_varint(out, key.size());
  append_varint(out, value.size());
  out.append(key).append(value);
  return out;
}

}  // namespace

// In the keyed form only the value length is stored, and the key comes from the table at `key_`.
Metadata::value_type Metadata::const_iterator::operator*() const {
  const char* at = at_;
  if (key_ != nullptr) {
    const std::size_t value_size = read_varint(at);
    return {*key_, std::string_view(at, value_size)};
  }
  const std::size_t key_size = read_varint(at);
  const std::size_t value_size = read_varint(at);
  return {std::string_view(at, key_size), std::string_view(at + key_size, value_size)};
}

// In the keyed form the key pointer advances in step with the byte pointer.
Metadata::const_iterator& Metadata::const_iterator::operator++() {
  if (key_ != nullptr) {
    const std::size_t value_size = read_varint(at_);
    at_ += value_size;
    ++key_;
    return *this;
  }
  const std::size_t key_size = read_varint(at_);
  const std::size_t value_size = read_varint(at_);
  at_ += key_size + value_size;
  return *this;
}

Metadata::const_iterator Metadata::begin() const {
  return const_iterator(text().data(), keys_ != nullptr ? keys_->keys.data() : nullptr);
}

Metadata::const_iterator Metadata::end() const {
  return const_iterator(text().data() + text().size(),
                        keys_ != nullptr ? keys_->keys.data() + keys_->keys.size() : nullptr);
}

// When the forms differ, the decoded pairs are compared one by one.
bool Metadata::operator==(const Metadata& other) const {
  // One encoding (both carrying their keys, or both sharing one table) is
  // canonical, so equal maps have equal bytes.
  if (keys_ == other.keys_)
    return block_ == other.block_ || text() == other.text();
  return std::equal(begin(), end(), other.begin(), other.end());
}

// Converts a keyed map to the self-keyed form; a self-keyed map is returned as it is.
std::string Metadata::own_encoding() const {
  if (keys_ == nullptr)
    return std::string(text());
  std::string encoded;
  for (const auto& [key, value] : *this) {
    append_varint(encoded, key.size());
    append_varint(encoded, value.size());
    encoded.append(key).append(value);
  }
  return encoded;
}

// Returns the key and value views together with the offsets of the value and of the next entry.
Metadata::Entry Metadata::entry_at(std::string_view encoded, std::size_t offset) {
  const char* start = encoded.data();
  const char* at = start + offset;
  const std::size_t key_size = read_varint(at);
  const std::size_t value_size = read_varint(at);
  const auto key_offset = static_cast<std::size_t>(at - start);
  return Entry{std::string_view(at, key_size), std::string_view(at + key_size, value_size),
               key_offset + key_size, key_offset + key_size + value_size};
}

// Stops at the first larger key, so a miss gives the insertion offset. Locating "b" among "a" and
// "c" gives the offset of "c".
Metadata::Position Metadata::locate(std::string_view encoded, std::string_view key) {
  std::size_t offset = 0;
  while (offset < encoded.size()) {
    const Entry entry = entry_at(encoded, offset);
    if (entry.key == key)
      return {offset, entry};
    if (key < entry.key)
      break;
    offset = entry.next;
  }
  return {offset, std::nullopt};
}

// A new key is inserted at its sorted position. For an existing key, everything from the
// value-length varint to the end of the entry is rewritten.
void Metadata::put(std::string& encoded, std::string_view key, std::string_view value) {
  const Position at = locate(encoded, key);
  if (!at.entry) {
    encoded.insert(at.offset, encode(key, value));
    return;
  }
  // Only the value and its length change; the key stays in place.
  const std::size_t length_offset = at.offset + varint_size(key.size());
  std::string replacement;
  replacement.reserve(varint_size(value.size()) + key.size() + value.size());
  append_varint(replacement, value.size());
  replacement.append(key).append(value);
  encoded.replace(length_offset, at.entry->next - length_offset, replacement);
}

// Drops any key table. Empty input leaves no block and a size of 0.
void Metadata::adopt(std::string_view encoded) {
  keys_ = nullptr;
  if (encoded.empty()) {
    block_.reset();
    size_ = 0;
    return;
  }
  std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(encoded.size());
  std::memcpy(block.get(), encoded.data(), encoded.size());
  block_ = std::move(block);
  size_ = encoded.size();
}

// Keys must strictly increase for the direct write. Otherwise every entry goes through `put`, and
// for a repeated key the later value wins.
Metadata::Metadata(std::span<const value_type> entries) {
  std::size_t bytes = 0;
  bool sorted = true;
  const value_type* previous = nullptr;
  for (const value_type& entry : entries) {
    bytes += encoded_size(entry.first, entry.second);
    sorted = sorted && (previous == nullptr || entry.first > previous->first);
    previous = &entry;
  }
  if (!sorted) {
    std::string encoded;
    for (const auto& [key, value] : entries)
      put(encoded, key, value);
    adopt(encoded);
    return;
  }
  // Each entry takes at least 2 bytes, so this happens only for an empty list.
  if (bytes == 0)
    return;
  // Keys in order: the entries are written straight into their block.
  block_ = std::make_shared_for_overwrite<char[]>(bytes);
  size_ = bytes;
  char* at = block_.get();
  for (const auto& [key, value] : entries) {
    at = write_varint(at, key.size());
    at = write_varint(at, value.size());
    at = std::copy(key.begin(), key.end(), at);
    at = std::copy(value.begin(), value.end(), at);
  }
}

void Metadata::insert_or_assign(std::string_view key, std::string_view value) {
  // The new encoding is complete before the block is replaced, so `key` and
  // `value` may view into it.
  std::string encoded = own_encoding();
  put(encoded, key, value);
  adopt(encoded);
}

// In the keyed form the walk stops at the first key past `key`.
std::optional<std::string_view> Metadata::find(std::string_view key) const {
  if (keys_ != nullptr) {
    for (const auto& [k, value] : *this) {
      if (k == key)
        return value;
      if (key < k)
        break;
    }
    return std::nullopt;
  }
  const Position at = locate(text(), key);
  if (!at.entry)
    return std::nullopt;
  return at.entry->value;
}

// The `contains` check guarantees that `locate` finds an entry in the re-encoded copy.
bool Metadata::erase(std::string_view key) {
  if (!contains(key))
    return false;
  std::string encoded = own_encoding();
  const Position at = locate(encoded, key);
  encoded.erase(at.offset, at.entry->next - at.offset);
  adopt(encoded);
  return true;
}

// Counting the self-keyed form walks every entry.
std::size_t Metadata::size() const {
  if (keys_ != nullptr)
    return keys_->keys.size();
  std::size_t count = 0;
  for (auto it = begin(); it != end(); ++it)
    ++count;
  return count;
}

void render_debug(std::string& out, const Metadata& metadata) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : metadata) {
    if (!first)
      out += ", ";
    first = false;
    render_debug(out, k);
    out += ": ";
    render_debug(out, v);
  }
  out += '}';
}

// Builds a sorted, deduplicated key table. `value_of_key_` maps each table index to the argument
// position of its value, so {"b","a"} gives the table ["a","b"] and positions [1,0]. A repeated
// key takes its last position.
MetadataKeys::MetadataKeys(std::initializer_list<std::string_view> keys)
    : value_count_(keys.size()) {
  auto table = std::make_shared<MetadataKeyTable>();
  std::vector<std::string>& sorted = table->keys;
  std::size_t position = 0;
  for (const std::string_view key : keys) {
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), key);
    const auto index = static_cast<std::size_t>(at - sorted.begin());
    if (at != sorted.end() && *at == key) {
      value_of_key_[index] = position++;
      continue;
    }
    sorted.insert(at, std::string(key));
    value_of_key_.insert(value_of_key_.begin() + static_cast<std::ptrdiff_t>(index), position++);
  }
  table_ = std::move(table);
}

// Bump-allocates from the current block and opens a new one when the remainder is too small. New
// block sizes double up to 32 KiB.
std::shared_ptr<char[]> MetadataArena::take(std::size_t bytes,
                                            const std::shared_ptr<const MetadataKeyTable>& table) {
  // Blocks stay below the size at which freeing one makes the allocator
  // consolidate and trim its heap.
  constexpr std::size_t LARGEST_BLOCK = std::size_t{32} << 10;
  if (capacity_ - used_ < bytes) {
    // A map larger than a whole block gets a block of its own.
    const std::size_t size = std::max(next_size_, bytes);
    block_ = std::make_shared<Block>(Block{std::make_unique_for_overwrite<char[]>(size), {}});
    used_ = 0;
    capacity_ = size;
    next_size_ = std::min(next_size_ * 2, LARGEST_BLOCK);
  }
  // A block's maps use one or a few key lists.
  if (std::find(block_->tables.begin(), block_->tables.end(), table) == block_->tables.end())
    block_->tables.push_back(table);
  // Aliases the block's ownership, so the block, and the key tables it holds, stay alive while any
  // map carved from it does.
  std::shared_ptr<char[]> part(block_, block_->bytes.get() + used_);
  used_ += bytes;
  return part;
}

Metadata MetadataArena::make(const MetadataKeys& keys,
                             std::initializer_list<std::string_view> values) {
  // Keys whose position has no value get an empty value.
  const auto value_of = [&](std::size_t position) {
    return position < values.size() ? values.begin()[position] : std::string_view();
  };
  std::size_t bytes = 0;
  for (const std::size_t position : keys.value_of_key_) {
    const std::string_view value = value_of(position);
    bytes += varint_size(value.size()) + value.size();
  }
  // Each key adds at least one length byte, so the size is zero only without keys.
  if (bytes == 0)
    return Metadata();
  std::shared_ptr<char[]> block = take(bytes, keys.table_);
  char* at = block.get();
  for (const std::size_t position : keys.value_of_key_) {
    const std::string_view value = value_of(position);
    at = write_text(write_varint(at, value.size()), value);
  }
  return Metadata(std::move(block), bytes, keys.table_.get());
}

}  // namespace vorn
