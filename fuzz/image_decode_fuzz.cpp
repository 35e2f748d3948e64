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

// The bytes with every checksum the table can place recomputed.
std::vector<std::uint8_t> resealed(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> b(data.begin(), data.end());
  format::reseal(b);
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
