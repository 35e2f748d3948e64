// The program image loader on arbitrary bytes (the seeds are small images of
// a product and a layer norm). Each input is decoded as it is, and again with
// every checksum recomputed so that mutations reach the checks behind the
// seal. The loader must answer with an image or an error, never crash or
// read out of bounds; an image it accepts must encode and decode to itself.
#include <cstdint>
#include <span>
#include <vector>

#include <vorn/emulator/image.hpp>

#include "fuzz_input.hpp"
#include "image_format.hpp"

namespace {

using vorn::fuzz::require;
namespace format = vorn::emulator::image_format;

std::uint64_t load(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

void store_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The bytes with every checksum the table can place recomputed.
std::vector<std::uint8_t> resealed(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> b(data.begin(), data.end());
  const std::size_t table_end =
      format::HEADER_BYTES + format::SECTION_COUNT * format::TABLE_ENTRY_BYTES;
  if (b.size() < table_end)
    return b;
  const std::span<const std::uint8_t> all(b);
  for (std::size_t i = 0; i < format::SECTION_COUNT; ++i) {
    const std::size_t entry = format::HEADER_BYTES + i * format::TABLE_ENTRY_BYTES;
    const std::uint64_t offset = load(b, entry + 8, 8);
    const std::uint64_t size = load(b, entry + 16, 8);
    if (offset <= b.size() && size <= b.size() - offset)
      store_u32(b, entry + 4, format::crc32_of(all.subspan(offset, size)));
  }
  store_u32(b, 24,
            format::crc32_of(all.subspan(format::HEADER_BYTES, table_end - format::HEADER_BYTES)));
  store_u32(b, 28, format::crc32_of(all.first(28)));
  return b;
}

void check(std::span<const std::uint8_t> bytes) {
  const auto image = vorn::emulator::decode_image(bytes);
  if (!image) {
    require(!image.error().display().empty(), "a loader error has a message");
    return;
  }
  const auto again = vorn::emulator::encode_image(*image);
  require(again.has_value(), "an image the loader accepts can be written");
  const auto back = vorn::emulator::decode_image(*again);
  require(back.has_value() && *back == *image, "an accepted image encodes and decodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check(bytes);
  check(resealed(bytes));
  return 0;
}
