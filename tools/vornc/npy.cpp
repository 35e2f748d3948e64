/*
 * Reads and writes NumPy .npy files that hold little-endian float32 values in C order. parse_npy
 * checks the magic and version and reads the header length: two bytes for version 1, four for
 * versions 2 and 3. It then finds descr, fortran_order and shape by searching the header's
 * dictionary text for their keys, and copies the data only when its size matches the shape
 * exactly. read_npy loads a whole file into memory and parses it. write_npy emits a version 1
 * header padded to 64 bytes, followed by the raw values.
 */
#include "npy.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace vornc {
namespace {

constexpr std::string_view MAGIC = "\x93NUMPY";

// Leading newlines are kept, while trailing ones are removed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The text after `'key':` in the header's dictionary, up to the end.
std::optional<std::string_view> after_key(std::string_view header, std::string_view key) {
  // The single-quoted key is tried first and the double-quoted one only if it is absent. The first
  // occurrence in the header wins.
  const std::string quoted_single = fmt::format("'{}'", key);
  const std::string quoted_double = fmt::format("\"{}\"", key);
  std::size_t at = header.find(quoted_single);
  std::size_t length = quoted_single.size();
  if (at == std::string_view::npos) {
    at = header.find(quoted_double);
    length = quoted_double.size();
  }
  if (at == std::string_view::npos)
    return std::nullopt;
  // Whitespace between the key and its colon is allowed.
  std::string_view rest = trim(header.substr(at + length));
  if (rest.empty() || rest.front() != ':')
    return std::nullopt;
  return trim(rest.substr(1));
}

}  // namespace

std::expected<NpyArray, std::string> parse_npy(const std::string& bytes, const std::string& path) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("{} is not a float32 .npy file: {}", path, why));
  };
  // Ten bytes is the smallest valid prefix: 6 magic, 2 version and 2 length bytes.
  if (bytes.size() < 10 || std::string_view(bytes).substr(0, 6) != MAGIC)
    return bad("no .npy magic");
  const auto major = static_cast<std::uint8_t>(bytes[6]);
  std::size_t header_length = 0;
  std::size_t offset = 0;
  if (major == 1) {
    // Little-endian two-byte length; for example, bytes 0x76 and 0x00 give 118.
    header_length = static_cast<std::uint8_t>(bytes[8]) |
                    (std::size_t{static_cast<std::uint8_t>(bytes[9])} << 8);
    offset = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12)
      return bad("its header is cut short");
    // Reads bytes 11 down to 8, building a little-endian four-byte length.
    for (int i = 3; i >= 0; --i)
      header_length = (header_length << 8) | static_cast<std::uint8_t>(bytes[8 + i]);
    offset = 12;
  } else {
    return bad(fmt::format("format version {} is not 1, 2 or 3", major));
  }
  // Written as a subtraction so that a huge length cannot overflow offset + length; the earlier
  // checks ensure offset ≤ size.
  if (header_length > bytes.size() - offset)
    return bad("its header is cut short");
  const std::string_view header = std::string_view(bytes).substr(offset, header_length);
  const auto descr = after_key(header, "descr");
  // Only a prefix is checked, so the text after the value is ignored.
  if (!descr || !(descr->starts_with("'<f4'") || descr->starts_with("\"<f4\"")))
    return bad("its values are not little-endian float32 ('<f4')");
  const auto fortran = after_key(header, "fortran_order");
  if (!fortran || !fortran->starts_with("False"))
    return bad("it is not in C order");
  const auto shape_text = after_key(header, "shape");
  if (!shape_text || shape_text->empty() || shape_text->front() != '(')
    return bad("its header has no shape");
  const std::size_t close = shape_text->find(')');
  if (close == std::string_view::npos)
    return bad("its shape is not closed");
  NpyArray out;
  std::string_view dims = shape_text->substr(1, close - 1);
  std::size_t count = 1;
  // "(32,)" yields the item 32 and then stops on the empty remainder. "()" yields no dimensions
  // and a count of 1.
  while (!trim(dims).empty()) {
    dims = trim(dims);
    const std::size_t comma = dims.find(',');
    const std::string_view item = trim(dims.substr(0, comma));
    std::size_t d = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), d);
    if (error != std::errc{} || end != item.data() + item.size())
      return bad(fmt::format("shape entry '{}' is not a dimension", item));
    // Keeps the product within 2^32 − 1 values. A zero dimension skips the test and makes the
    // count 0.
    if (d != 0 && count > std::numeric_limits<std::uint32_t>::max() / d)
      return bad("its shape holds more than 2^32 values");
    count *= d;
    out.shape.push_back(d);
    if (comma == std::string_view::npos)
      break;
    dims.remove_prefix(comma + 1);
  }
  const std::size_t data = offset + header_length;
  // Trailing or missing bytes are both rejected; for example, shape (2, 3) needs exactly 24 bytes.
  if (bytes.size() - data != count * 4) {
    return bad(fmt::format("it holds {} bytes of data, its shape needs {}", bytes.size() - data,
                           count * 4));
  }
  out.values.resize(count);
  // The raw copy relies on the host being little-endian, like the file.
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(out.values.data(), bytes.data() + data, count * 4);
  return out;
}

std::expected<NpyArray, std::string> read_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("cannot open {}", path));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_npy(bytes, path);
}

std::expected<void, std::string> write_npy(const std::string& path, const NpyArray& array) {
  std::string shape;
  // Every dimension is followed by ", " and trimmed below.
  for (const std::size_t d : array.shape)
    shape += fmt::format("{}, ", d);
  // NumPy writes "(32,)" for one dimension and "(32, 64)" for more.
  if (array.shape.size() == 1)
    shape.pop_back();
  else if (array.shape.size() > 1)
    shape.resize(shape.size() - 2);
  std::string header =
      fmt::format("{{'descr': '<f4', 'fortran_order': False, 'shape': ({}), }}", shape);
  // Magic (6), version (2), length (2), header and '\n' to a multiple of 64.
  const std::size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
  header.append(total - 10 - header.size() - 1, ' ');
  header += '\n';
  std::string bytes(MAGIC);
  bytes += '\x01';
  bytes += '\x00';
  // The two-byte length limits a version 1 header to 65535 bytes.
  bytes += static_cast<char>(header.size() & 0xff);
  bytes += static_cast<char>(header.size() >> 8);
  bytes += header;
  // The values are written in host order, which the static_assert in parse_npy requires to be
  // little-endian.
  bytes.append(reinterpret_cast<const char*>(array.values.data()), array.values.size() * 4);
  std::ofstream out(path, std::ios::binary);
  // Open and write failures share a single message.
  if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return std::unexpected(fmt::format("cannot write {}", path));
  return {};
}

}  // namespace vornc
