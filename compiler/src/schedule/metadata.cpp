#include "vorn/schedule/metadata.hpp"

#include <functional>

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

void append_varint(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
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

const std::string& Metadata::text() const {
  static const std::string none;
  return text_ ? *text_ : none;
}

std::string& Metadata::own() {
  if (!text_) {
    text_ = std::make_shared<std::string>();
  } else if (text_.use_count() > 1) {
    text_ = std::make_shared<std::string>(*text_);
  }
  return *text_;
}

Metadata::const_iterator& Metadata::const_iterator::operator++() {
  const std::size_t key_size = read_varint(at_);
  const std::size_t value_size = read_varint(at_);
  at_ += key_size + value_size;
  return *this;
}

Metadata::Entry Metadata::entry_at(std::size_t offset) const {
  const char* start = text().data();
  const char* at = start + offset;
  const std::size_t key_size = read_varint(at);
  const std::size_t value_size = read_varint(at);
  const auto key_offset = static_cast<std::size_t>(at - start);
  return Entry{std::string_view(at, key_size), std::string_view(at + key_size, value_size),
               key_offset + key_size, key_offset + key_size + value_size};
}

bool Metadata::aliases(std::string_view view) const {
  const std::less<const char*> before;
  const std::string& buffer = text();
  const char* begin = buffer.data();
  return !view.empty() && !before(view.data(), begin) &&
         before(view.data(), begin + buffer.capacity());
}

Metadata::Metadata(std::initializer_list<value_type> entries) {
  std::size_t bytes = 0;
  for (const auto& [key, value] : entries)
    bytes += encoded_size(key, value);
  std::string& buffer = own();
  buffer.reserve(bytes);
  // Lists written in key order append without searching; `largest` is the
  // largest key so far, a view into the list.
  std::string_view largest;
  for (const auto& [key, value] : entries) {
    if (buffer.empty() || key > largest) {
      append_varint(buffer, key.size());
      append_varint(buffer, value.size());
      buffer.append(key).append(value);
      largest = key;
    } else {
      insert_or_assign(key, value);
    }
  }
}

void Metadata::insert_or_assign(std::string_view key, std::string_view value) {
  std::string& buffer = own();
  std::size_t offset = 0;
  while (offset < buffer.size()) {
    const Entry entry = entry_at(offset);
    if (entry.key == key) {
      // Only the value and its length change; the key stays in place.
      const std::size_t length_offset = offset + varint_size(key.size());
      std::string replacement;
      replacement.reserve(varint_size(value.size()) + key.size() + value.size());
      append_varint(replacement, value.size());
      replacement.append(key).append(value);
      buffer.replace(length_offset, entry.next - length_offset, replacement);
      return;
    }
    if (key < entry.key)
      break;
    offset = entry.next;
  }
  // Appending in place would move the buffer under a key or value that is a
  // view into it.
  if (offset == buffer.size() && !aliases(key) && !aliases(value)) {
    append_varint(buffer, key.size());
    append_varint(buffer, value.size());
    buffer.append(key).append(value);
    return;
  }
  buffer.insert(offset, encode(key, value));
}

std::optional<std::string_view> Metadata::find(std::string_view key) const {
  for (std::size_t offset = 0; offset < text().size();) {
    const Entry entry = entry_at(offset);
    if (entry.key == key)
      return entry.value;
    if (key < entry.key)
      break;
    offset = entry.next;
  }
  return std::nullopt;
}

bool Metadata::erase(std::string_view key) {
  if (!find(key))
    return false;
  std::string& buffer = own();
  for (std::size_t offset = 0; offset < buffer.size();) {
    const Entry entry = entry_at(offset);
    if (entry.key == key) {
      buffer.erase(offset, entry.next - offset);
      return true;
    }
    if (key < entry.key)
      break;
    offset = entry.next;
  }
  return false;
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

}  // namespace vorn
