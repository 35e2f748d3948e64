// The program image's fixed layout, shared by its encoder and decoder (the
// prose description is docs/image-format.md; keep the two in step).
//
// Header, 32 bytes:
//   0  magic "VORNIMG\0"
//   8  u32 format version
//   12 u32 number of sections
//   16 u64 bytes in the whole file
//   24 u32 CRC-32 of the section table
//   28 u32 CRC-32 of header bytes 0 .. 27
// then one 24-byte table entry per section (u32 kind, u32 CRC-32 of the
// section's bytes, u64 offset, u64 size), then the sections, each starting on
// an 8-byte boundary, in table order, without overlap. Every kind below occurs
// exactly once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vorn/emulator/image.hpp"

namespace vorn::emulator::image_format {

inline constexpr std::array<std::uint8_t, 8> MAGIC = {'V', 'O', 'R', 'N', 'I', 'M', 'G', 0};
inline constexpr std::size_t HEADER_BYTES = 32;
inline constexpr std::size_t TABLE_ENTRY_BYTES = 24;
inline constexpr std::size_t SECTION_ALIGNMENT = 8;

// Section kinds, in the order the encoder writes them.
enum class Section : std::uint32_t {
  Machine = 1,   // the board: its logical-to-physical tile table
  Strings = 2,   // every text: kernel operations and roles, annotation keys and values, names
  Kernels = 3,   // distinct kernel specializations
  Metadata = 4,  // distinct annotation maps
  Rows = 5,      // distinct exchange rows
  Launches = 6,  // distinct kernel launches
  Programs = 7,  // the tile programs' steps
  Tensors = 8,   // named inputs and outputs with their placements
};

inline constexpr std::size_t SECTION_COUNT = 8;

// The section's name in messages: "machine", "strings", …; empty for a kind
// this version does not know.
constexpr std::string_view section_name(std::uint32_t kind) {
  switch (kind) {
    case 1:
      return "machine";
    case 2:
      return "strings";
    case 3:
      return "kernels";
    case 4:
      return "metadata";
    case 5:
      return "rows";
    case 6:
      return "launches";
    case 7:
      return "programs";
    case 8:
      return "tensors";
    default:
      return {};
  }
}

// Step kinds in the programs section.
enum class StepKind : std::uint8_t { Exchange = 0, Compute = 1, Idle = 2 };
// Element encodings and placement kinds in the tensors section.
enum class EncodingKind : std::uint8_t { F32 = 0, F16 = 1, F8 = 2 };
enum class PlacementKind : std::uint8_t { RowShards = 0, Blocks = 1 };

// The CRC-32 (ISO-HDLC, as zlib computes it) of `bytes`.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

// Recomputes every checksum of `bytes` that the section table can place (the
// sections inside the bytes, the table, the header), as a writer would after
// changing them: tests and the fuzzer damage images on purpose and reseal
// them to reach the checks behind the checksums. Bytes too short to hold a
// table are left as they are.
void reseal(std::vector<std::uint8_t>& bytes);

}  // namespace vorn::emulator::image_format

namespace vorn::emulator {

// What every image's tensors must be, checked before writing and after
// reading (Content errors): names present and unique, placements present,
// row shards stored as FP16.
[[nodiscard]] ImageResult<void> check_image_tensors(std::span<const ImageTensor> tensors);

}  // namespace vorn::emulator
