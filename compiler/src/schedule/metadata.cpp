#include "vorn/schedule/metadata.hpp"

#include <algorithm>
#include <cstring>

#include "schedule/metadata_arena.hpp"
#include "vorn/support/debug.hpp"

namespace vorn {
namespace {

// Bytes of the LEB128 encoding of `n`.
std::size_t varint_size(std::size_t n) {
  std::size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

char* write_varint(char* at, std::size_t n) {
  while (n >= 0x80) {
    *at++ = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  *at++ = static_cast<char>(n);
  return at;
}

void append_varint(std::string& out, std::size_t n) {
  char bytes[(sizeof(std::size_t) * 8 + 6) / 7];
  out.append(bytes, write_varint(bytes, n));
}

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

Metadata::value_type Metadata::const_iterator::operator*() const {
  const char* at = at_;
  const std::size_t key_size = read_varint(at);
  const std::size_t value_size = read_varint(at);
  return {std::string_view(at, key_size), std::string_view(at + key_size, value_size)};
}

Metadata::const_iterator& Metadata::const_iterator::operator++() {
  const std::size_t key_size = read_varint(at_);
  const std::size_t value_size = read_varint(at_);
  at_ += key_size + value_size;
  return *this;
}

Metadata::Entry Metadata::entry_at(std::string_view encoded, std::size_t offset) {
  const char* start = encoded.data();
  const char* at = start + offset;
  const std::size_t key_size = read_varint(at);
  const std::size_t value_size = read_varint(at);
  const auto key_offset = static_cast<std::size_t>(at - start);
  return Entry{std::string_view(at, key_size), std::string_view(at + key_size, value_size),
               key_offset + key_size, key_offset + key_size + value_size};
}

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

void Metadata::adopt(std::string_view encoded) {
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
  std::string encoded(text());
  put(encoded, key, value);
  adopt(encoded);
}

std::optional<std::string_view> Metadata::find(std::string_view key) const {
  const Position at = locate(text(), key);
  if (!at.entry)
    return std::nullopt;
  return at.entry->value;
}

bool Metadata::erase(std::string_view key) {
  const Position at = locate(text(), key);
  if (!at.entry)
    return false;
  std::string encoded(text());
  encoded.erase(at.offset, at.entry->next - at.offset);
  adopt(encoded);
  return true;
}

std::size_t Metadata::size() const {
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

MetadataKeys::MetadataKeys(std::initializer_list<std::string_view> keys)
    : value_count_(keys.size()) {
  std::size_t position = 0;
  for (const std::string_view key : keys) {
    const auto at =
        std::lower_bound(keys_.begin(), keys_.end(), key,
                         [](const Key& k, std::string_view text) { return k.text < text; });
    if (at != keys_.end() && at->text == key) {
      at->value = position++;
      continue;
    }
    std::string encoded_size;
    append_varint(encoded_size, key.size());
    keys_.insert(at, Key{std::move(encoded_size), std::string(key), position++});
  }
  for (Key& key : keys_) {
    fixed_bytes_ += key.encoded_size.size() + key.text.size();
    if (key.text.size() <= PADDED_KEY)
      std::copy(key.text.begin(), key.text.end(), key.padded.begin());
  }
}

std::shared_ptr<char[]> MetadataArena::take(std::size_t bytes) {
  // Blocks stay below the size at which freeing one makes the allocator
  // consolidate and trim its heap.
  constexpr std::size_t LARGEST_BLOCK = std::size_t{32} << 10;
  constexpr std::size_t SPARE = MetadataKeys::PADDED_KEY;
  if (capacity_ - used_ < bytes + SPARE) {
    // A map larger than a whole block gets a block of its own.
    const std::size_t size = std::max(next_size_, bytes + SPARE);
    block_ = std::make_shared_for_overwrite<char[]>(size);
    used_ = 0;
    capacity_ = size;
    next_size_ = std::min(next_size_ * 2, LARGEST_BLOCK);
  }
  std::shared_ptr<char[]> part(block_, block_.get() + used_);
  used_ += bytes;
  return part;
}

Metadata MetadataArena::make(const MetadataKeys& keys,
                             std::initializer_list<std::string_view> values) {
  const auto value_of = [&](const MetadataKeys::Key& key) {
    return key.value < values.size() ? values.begin()[key.value] : std::string_view();
  };
  // The keys' own bytes are known; only the values' are counted.
  std::size_t bytes = keys.fixed_bytes_;
  for (const MetadataKeys::Key& key : keys.keys_) {
    const std::size_t size = value_of(key).size();
    bytes += varint_size(size) + size;
  }
  if (bytes == 0)
    return Metadata();
  std::shared_ptr<char[]> block = take(bytes);
  char* at = block.get();
  for (const MetadataKeys::Key& key : keys.keys_) {
    const std::string_view value = value_of(key);
    at = std::copy(key.encoded_size.begin(), key.encoded_size.end(), at);
    at = write_varint(at, value.size());
    // A short key is copied whole with its padding; the bytes past it are
    // overwritten by the value or the next entry, or lie in the block's spare.
    if (key.text.size() <= MetadataKeys::PADDED_KEY)
      std::memcpy(at, key.padded.data(), MetadataKeys::PADDED_KEY);
    else
      std::memcpy(at, key.text.data(), key.text.size());
    at += key.text.size();
    if (!value.empty())
      std::memcpy(at, value.data(), value.size());
    at += value.size();
  }
  return Metadata(std::move(block), bytes);
}

}  // namespace vorn
