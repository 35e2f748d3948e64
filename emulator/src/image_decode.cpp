// Reading a program image. Nothing in the bytes is trusted: the header, the
// section table and every record are checked before use, each count against
// the bytes left (so no count can make the reader reserve more than the file
// could describe), each index against its table and each number against its
// field, and the first fault found is the error.
#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "image_format.hpp"
#include "vorn/emulator/image.hpp"
#include "vorn/support/result.hpp"

namespace vorn::emulator {
namespace {

using image_format::Section;

// Wraps a message in an `ImageError::Content` error, forwarding the message so the caller's
// `fmt::format` result is moved rather than copied.
template <class T>
std::unexpected<ImageError> content(T&& message) {
  return std::unexpected<ImageError>(ImageError::Content{std::forward<T>(message)});
}

// Little-endian: the byte at `at[0]` is the least significant, so bytes 01 02 03 04 give
// 0x04030201. The caller must guarantee four readable bytes.
std::uint32_t load_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Two little-endian words, the low word first, so a 64-bit field is eight bytes with its least
// significant byte at `at`.
std::uint64_t load_u64(const std::uint8_t* at) {
  return static_cast<std::uint64_t>(load_u32(at)) |
         (static_cast<std::uint64_t>(load_u32(at + 4)) << 32);
}

// Reads one section's records front to back; every read is checked against
// the section's end. Messages give the byte's offset in the file.
class Reader {
 public:
  // `base` is the section's file offset; it is added to `at_` in every message so that errors name
  // an absolute byte in the image rather than a position inside the section.
  Reader(std::span<const std::uint8_t> bytes, std::string_view section, std::size_t base)
      : bytes_(bytes), section_(section), base_(base) {}

  // Takes one raw byte, not a varint. A read at the end of the section reports truncation instead
  // of reading past it.
  ImageResult<std::uint8_t> byte(std::string_view what) {
    if (at_ >= bytes_.size())
      return truncated(what);
    return bytes_[at_++];
  }

  // `at_` never passes `bytes_.size()`, so the subtraction cannot wrap; asking the room first
  // keeps `load_u32` within the span.
  ImageResult<std::uint32_t> word(std::string_view what) {
    if (bytes_.size() - at_ < 4)
      return truncated(what);
    const std::uint32_t value = load_u32(bytes_.data() + at_);
    at_ += 4;
    return value;
  }

  // Little-endian base-128: each byte gives seven value bits, and a set top bit means another byte
  // follows. Bytes AC 02 give 0x2C | (0x02 << 7) = 300. Errors report `start`, the varint's first
  // byte, not where the fault was found.
  ImageResult<std::uint64_t> varint(std::string_view what) {
    const std::size_t start = at_;
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at_ >= bytes_.size())
        return truncated(what);
      const std::uint8_t b = bytes_[at_++];
      // The tenth byte may carry only the top bit of a 64-bit value.
      if (shift == 63 && b > 1) {
        return content(fmt::format("section \"{}\" byte {}: {} is not a 64-bit varint", section_,
                                   base_ + start, what));
      }
      // The byte is known to fit here: before the tenth byte every seven-bit group fits below bit
      // 63, and the check above lets the tenth byte add only bit 63.
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0)
        return value;
    }
  }

  // A varint that must fit `T`.
  template <class T>
  ImageResult<T> number(std::string_view what) {
    // `start` is taken before the read so the message points at the varint's first byte. With `T`
    // = `std::uint16_t`, a stored 70000 is rejected, while 65535 passes and is narrowed without
    // loss.
    const std::size_t start = at_;
    VORN_ASSIGN_OR_RETURN(const std::uint64_t value, varint(what));
    if (value > std::numeric_limits<T>::max()) {
      return content(fmt::format("section \"{}\" byte {}: {} {} exceeds {}", section_,
                                 base_ + start, what, value, std::numeric_limits<T>::max()));
    }
    return static_cast<T>(value);
  }

  // A count of records of at least `least_bytes` bytes each, no more than the
  // bytes left can hold.
  ImageResult<std::size_t> count(std::string_view what, std::size_t least_bytes) {
    // The limit is measured after the count's own varint is consumed. With 10 bytes left and
    // `least_bytes` 4, at most 2 records fit, so a count of 3 fails here. This failure is reported
    // as truncation, not as bad content, and it bounds every `reserve` that follows a count.
    const std::size_t start = at_;
    VORN_ASSIGN_OR_RETURN(const std::uint64_t value, varint(what));
    if (value > (bytes_.size() - at_) / least_bytes) {
      return std::unexpected(ImageError::Truncated{
          fmt::format("section \"{}\" byte {}: {} {} run past the section's end", section_,
                      base_ + start, value, what)});
    }
    return static_cast<std::size_t>(value);
  }

  // An index into a table of `size` entries.
  ImageResult<std::uint32_t> index(std::string_view what, std::size_t size) {
    // The test is `>=`, so an empty table rejects every index. A passing value is below `size`,
    // and `size` here comes from a vector, so the caller's subscript stays in range. The narrowing
    // to 32 bits is exact only while the table has fewer entries than that type can count.
    const std::size_t start = at_;
    VORN_ASSIGN_OR_RETURN(const std::uint64_t value, varint(what));
    if (value >= size) {
      return content(fmt::format("section \"{}\" byte {}: {} {} is past the {} there are", section_,
                                 base_ + start, what, value, size));
    }
    return static_cast<std::uint32_t>(value);
  }

  // The view points into the image bytes themselves, so it lives only as long as they do. Callers
  // that keep a text must copy it.
  ImageResult<std::string_view> text(std::size_t size, std::string_view what) {
    if (bytes_.size() - at_ < size)
      return truncated(what);
    const std::string_view out(reinterpret_cast<const char*>(bytes_.data() + at_), size);
    at_ += size;
    return out;
  }

  // Every byte must belong to a record.
  ImageResult<void> finish() const {
    // Each `read_*` function calls this after its last record, so trailing bytes in any section
    // are an error rather than being ignored.
    if (at_ != bytes_.size()) {
      return content(fmt::format("section \"{}\" has {} bytes after its last record", section_,
                                 bytes_.size() - at_));
    }
    return {};
  }

  // Absolute file offset of the next byte. Callers save it before a read so their own errors can
  // name the field's first byte.
  std::size_t offset() const { return base_ + at_; }
  // Bytes not yet read in this section. `read_tensors` uses this to bound a value matrix before
  // reserving room for it.
  std::size_t remaining() const { return bytes_.size() - at_; }

 private:
  // Every truncation reports the section's end in file terms (`base_ + size`), whatever field was
  // being read when the bytes ran out.
  std::unexpected<ImageError> truncated(std::string_view what) const {
    return std::unexpected<ImageError>(ImageError::Truncated{fmt::format(
        "section \"{}\" ends at byte {} inside {}", section_, base_ + bytes_.size(), what)});
  }

  std::span<const std::uint8_t> bytes_;
  std::string_view section_;
  std::size_t base_ = 0;  // the section's offset in the file
  // Read position within `bytes_`. Each read checks the room left first, so this stays at most
  // `bytes_.size()`.
  std::size_t at_ = 0;
};

// Tables decoded from earlier sections that later sections refer to by index. Each index is
// checked against the current size of the vector it names.
struct Tables {
  std::vector<std::string> strings;
  std::vector<Shared<SpecializationKey>> kernels;
  std::vector<Metadata> metadata;
  std::vector<WordRow> rows;                       // shared by every step that runs them
  std::vector<LoweredTileStep::Compute> launches;  // shared by every step that runs them
};

// One varint per tile, each at least a byte, hence a `least_bytes` of 1. The list is checked by
// `Topology::create`, and any error it reports becomes a content error naming the machine section.
ImageResult<exchange::Topology> read_machine(Reader& in) {
  VORN_ASSIGN_OR_RETURN(const std::size_t tiles, in.count("tiles", 1));
  std::vector<std::uint16_t> table;
  table.reserve(tiles);
  for (std::size_t i = 0; i < tiles; ++i) {
    VORN_ASSIGN_OR_RETURN(const std::uint16_t physical, in.number<std::uint16_t>("physical tile"));
    table.push_back(physical);
  }
  VORN_TRY(in.finish());
  auto topology = exchange::Topology::create(std::move(table));
  if (!topology)
    return content(fmt::format("section \"machine\": {}", topology.error().display()));
  return std::move(*topology);
}

// Each text is a length varint followed by that many raw bytes. An empty text still costs its one
// length byte, which is why the count allows a single byte per record.
ImageResult<void> read_strings(Reader& in, Tables& t) {
  VORN_ASSIGN_OR_RETURN(const std::size_t count, in.count("texts", 1));
  t.strings.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    VORN_ASSIGN_OR_RETURN(const std::size_t size, in.number<std::size_t>("text length"));
    VORN_ASSIGN_OR_RETURN(const std::string_view text, in.text(size, "a text"));
    // The text is copied into a `std::string`, so the table does not depend on the image bytes
    // staying alive.
    t.strings.emplace_back(text);
  }
  return in.finish();
}

ImageResult<void> read_kernels(Reader& in, Tables& t) {
  // operation, shape count, worker count, role, alignment: five bytes at least.
  VORN_ASSIGN_OR_RETURN(const std::size_t count, in.count("kernels", 5));
  t.kernels.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    SpecializationKey key;
    VORN_ASSIGN_OR_RETURN(const std::uint32_t operation,
                          in.index("kernel operation text", t.strings.size()));
    // The operation name must already be in the strings table. This is why strings are decoded
    // before kernels.
    key.operation = t.strings[operation];
    VORN_ASSIGN_OR_RETURN(const std::size_t dims, in.count("shape dimensions", 1));
    for (std::size_t d = 0; d < dims; ++d) {
      VORN_ASSIGN_OR_RETURN(const std::size_t dim, in.number<std::size_t>("shape dimension"));
      key.shape.push_back(dim);
    }
    // The worker count is a single raw byte, not a varint, so it can never exceed 255.
    VORN_ASSIGN_OR_RETURN(key.worker_count, in.byte("worker count"));
    VORN_ASSIGN_OR_RETURN(const std::uint32_t role, in.index("kernel role text", t.strings.size()));
    key.role = t.strings[role];
    VORN_ASSIGN_OR_RETURN(key.alignment, in.number<std::uint32_t>("alignment"));
    t.kernels.emplace_back(std::move(key));
  }
  return in.finish();
}

// Each map is a count followed by key and value string indexes; each pair takes at least two
// bytes.
ImageResult<void> read_metadata(Reader& in, Tables& t) {
  VORN_ASSIGN_OR_RETURN(const std::size_t count, in.count("annotation maps", 1));
  t.metadata.reserve(count);
  // One buffer is reused for every map's pairs and cleared before each map, so its storage is
  // allocated only as it grows.
  std::vector<Metadata::value_type> entries;
  for (std::size_t i = 0; i < count; ++i) {
    VORN_ASSIGN_OR_RETURN(const std::size_t size, in.count("annotations", 2));
    entries.clear();
    for (std::size_t e = 0; e < size; ++e) {
      VORN_ASSIGN_OR_RETURN(const std::uint32_t key,
                            in.index("annotation key text", t.strings.size()));
      VORN_ASSIGN_OR_RETURN(const std::uint32_t value,
                            in.index("annotation value text", t.strings.size()));
      entries.emplace_back(t.strings[key], t.strings[value]);
    }
    t.metadata.emplace_back(std::span<const Metadata::value_type>(entries));
  }
  return in.finish();
}

// Each word is a fixed four-byte little-endian value, so the count of words is bounded at four
// bytes apiece.
ImageResult<void> read_rows(Reader& in, Tables& t) {
  VORN_ASSIGN_OR_RETURN(const std::size_t count, in.count("exchange rows", 1));
  t.rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    VORN_ASSIGN_OR_RETURN(const std::size_t size, in.count("row words", 4));
    std::vector<std::uint32_t> row;
    row.reserve(size);
    for (std::size_t w = 0; w < size; ++w) {
      VORN_ASSIGN_OR_RETURN(const std::uint32_t word, in.word("a row word"));
      row.push_back(word);
    }
    t.rows.push_back(std::move(row));
  }
  return in.finish();
}

ImageResult<void> read_launches(Reader& in, Tables& t) {
  // Eleven varints of a byte at least.
  VORN_ASSIGN_OR_RETURN(const std::size_t count, in.count("launches", 11));
  // Records are packed a chunk at a time, so a board-sized table is never
  // held twice over; a chunk still fills each (operation, phase) block with
  // hundreds of launches.
  constexpr std::size_t CHUNK = 1 << 16;
  std::vector<LoweredComputeCommand> records;
  records.reserve(std::min(count, CHUNK));
  t.launches.reserve(count);
  // Hands the buffered records to `pack_launches` and appends what it returns to `t.launches`,
  // then empties the buffer for the next chunk.
  const auto pack = [&] {
    std::ranges::move(pack_launches(records), std::back_inserter(t.launches));
    records.clear();
  };
  for (std::size_t i = 0; i < count; ++i) {
    LoweredComputeCommand c;
    VORN_ASSIGN_OR_RETURN(c.op.value, in.number<std::size_t>("operation"));
    VORN_ASSIGN_OR_RETURN(c.phase, in.number<std::size_t>("phase"));
    VORN_ASSIGN_OR_RETURN(c.output.value, in.number<std::size_t>("output tensor"));
    VORN_ASSIGN_OR_RETURN(const std::size_t inputs, in.count("input tensors", 1));
    for (std::size_t k = 0; k < inputs; ++k) {
      VORN_ASSIGN_OR_RETURN(const std::size_t id, in.number<std::size_t>("input tensor"));
      c.inputs.push_back(TensorId{id});
    }
    VORN_ASSIGN_OR_RETURN(c.output_address, in.number<std::uint32_t>("output address"));
    VORN_ASSIGN_OR_RETURN(const std::size_t addresses, in.count("input addresses", 1));
    for (std::size_t k = 0; k < addresses; ++k) {
      VORN_ASSIGN_OR_RETURN(const std::uint32_t a, in.number<std::uint32_t>("input address"));
      c.input_addresses.push_back(a);
    }
    VORN_ASSIGN_OR_RETURN(const std::size_t arguments, in.count("arguments", 1));
    for (std::size_t k = 0; k < arguments; ++k) {
      VORN_ASSIGN_OR_RETURN(const std::uint32_t a, in.number<std::uint32_t>("argument"));
      c.arguments.push_back(a);
    }
    VORN_ASSIGN_OR_RETURN(const std::uint32_t kernel, in.index("kernel", t.kernels.size()));
    // The kernel and annotation map must come from sections decoded earlier. Their indexes are
    // checked against `t.kernels` and `t.metadata` as they stand at this point.
    c.specialization = t.kernels[kernel];
    VORN_ASSIGN_OR_RETURN(const std::uint32_t notes, in.index("annotation map", t.metadata.size()));
    c.metadata = t.metadata[notes];
    records.push_back(std::move(c));
    // A full buffer is packed at once, so `records` never holds more than `CHUNK` (65536) entries
    // at a time.
    if (records.size() == CHUNK)
      pack();
  }
  // Trailing bytes are rejected before the final partial chunk is packed, so a malformed section
  // fails without that last packing.
  VORN_TRY(in.finish());
  pack();
  return {};
}

// Each program is a tile varint plus a step count, at least two bytes. Each step's indexes are
// checked against `t.rows` and `t.launches`.
ImageResult<std::vector<LoweredTileProgram>> read_programs(Reader& in, const Tables& t) {
  VORN_ASSIGN_OR_RETURN(const std::size_t count, in.count("programs", 2));
  // The count is checked against the largest 16-bit value, the type tiles are stored in, before
  // `reserve`.
  if (count > std::numeric_limits<std::uint16_t>::max()) {
    return content(
        fmt::format("section \"programs\": {} programs, a machine has at most 65535 tiles", count));
  }
  std::vector<LoweredTileProgram> programs;
  programs.reserve(count);
  for (std::size_t p = 0; p < count; ++p) {
    LoweredTileProgram program;
    VORN_ASSIGN_OR_RETURN(program.tile, in.number<std::uint16_t>("tile"));
    // A kind and one varint at least.
    VORN_ASSIGN_OR_RETURN(const std::size_t steps, in.count("steps", 2));
    program.steps.reserve(steps);
    for (std::size_t s = 0; s < steps; ++s) {
      // The step's starting offset is saved so that an unknown kind is reported at the kind byte.
      const std::size_t at = in.offset();
      VORN_ASSIGN_OR_RETURN(const std::uint8_t kind, in.byte("a step kind"));
      // The byte is cast to the enum before it is matched. Any value without a case, including
      // those above 2, reaches `default` and fails.
      switch (static_cast<image_format::StepKind>(kind)) {
        case image_format::StepKind::Exchange: {
          VORN_ASSIGN_OR_RETURN(const std::size_t phase, in.number<std::size_t>("phase"));
          VORN_ASSIGN_OR_RETURN(const std::size_t epoch, in.number<std::size_t>("epoch"));
          VORN_ASSIGN_OR_RETURN(const std::uint32_t row, in.index("exchange row", t.rows.size()));
          program.steps.push_back(LoweredTileStep::exchange(phase, epoch, t.rows[row]));
          break;
        }
        case image_format::StepKind::Compute: {
          VORN_ASSIGN_OR_RETURN(const std::uint32_t launch, in.index("launch", t.launches.size()));
          // A compute step takes the entry of `t.launches` at the checked index.
          program.steps.push_back(t.launches[launch]);
          break;
        }
        case image_format::StepKind::Idle: {
          VORN_ASSIGN_OR_RETURN(const std::size_t op, in.number<std::size_t>("operation"));
          VORN_ASSIGN_OR_RETURN(const std::size_t phase, in.number<std::size_t>("phase"));
          program.steps.push_back(LoweredTileStep::idle_compute(OpId{op}, phase));
          break;
        }
        default:
          return content(
              fmt::format("section \"programs\" byte {}: step kind {} is not 0, 1 or 2", at, kind));
      }
    }
    programs.push_back(std::move(program));
  }
  VORN_TRY(in.finish());
  return programs;
}

// Encoding 2 carries one more byte, a scale. The other two known kinds are a single byte. Any
// value without a case falls out of the switch to the error below.
ImageResult<ElementEncoding> read_encoding(Reader& in) {
  const std::size_t at = in.offset();
  VORN_ASSIGN_OR_RETURN(const std::uint8_t kind, in.byte("an element encoding"));
  switch (static_cast<image_format::EncodingKind>(kind)) {
    case image_format::EncodingKind::F32:
      return ElementEncoding::f32();
    case image_format::EncodingKind::F16:
      return ElementEncoding::f16();
    case image_format::EncodingKind::F8: {
      VORN_ASSIGN_OR_RETURN(const std::uint8_t scale, in.byte("an FP8 scale"));
      // The raw byte is reinterpreted as signed, so 0xFF gives a scale of -1 and 0x7F gives 127.
      return ElementEncoding::f8(static_cast<std::int8_t>(scale));
    }
  }
  return content(
      fmt::format("section \"tensors\" byte {}: element encoding {} is not 0, 1 or 2", at, kind));
}

// The kind byte chooses between two record layouts of six and nine varints. The count for each
// uses that field count as its minimum bytes per record.
ImageResult<ImagePlacements> read_placements(Reader& in) {
  const std::size_t at = in.offset();
  VORN_ASSIGN_OR_RETURN(const std::uint8_t kind, in.byte("a placement kind"));
  if (kind == static_cast<std::uint8_t>(image_format::PlacementKind::RowShards)) {
    VORN_ASSIGN_OR_RETURN(const std::size_t count, in.count("row shards", 6));
    // The vector is sized to the checked count up front, and each element is filled in place. An
    // error partway leaves the partial vector unused.
    std::vector<RowShardPlacement> shards(count);
    for (RowShardPlacement& s : shards) {
      VORN_ASSIGN_OR_RETURN(s.tile, in.number<std::uint16_t>("tile"));
      VORN_ASSIGN_OR_RETURN(s.row_start, in.number<std::uint16_t>("first row"));
      VORN_ASSIGN_OR_RETURN(s.rows, in.number<std::uint16_t>("rows"));
      VORN_ASSIGN_OR_RETURN(s.columns, in.number<std::uint16_t>("columns"));
      VORN_ASSIGN_OR_RETURN(s.tensor.value, in.number<std::size_t>("tensor"));
      VORN_ASSIGN_OR_RETURN(s.address, in.number<std::uint32_t>("address"));
    }
    return shards;
  }
  if (kind == static_cast<std::uint8_t>(image_format::PlacementKind::Blocks)) {
    VORN_ASSIGN_OR_RETURN(const std::size_t count, in.count("blocks", 9));
    std::vector<BlockPlacement> blocks(count);
    for (BlockPlacement& b : blocks) {
      VORN_ASSIGN_OR_RETURN(b.tensor.value, in.number<std::size_t>("tensor"));
      VORN_ASSIGN_OR_RETURN(b.tile, in.number<std::uint16_t>("tile"));
      VORN_ASSIGN_OR_RETURN(b.address, in.number<std::uint32_t>("address"));
      VORN_ASSIGN_OR_RETURN(b.block_row, in.number<std::uint16_t>("block row"));
      VORN_ASSIGN_OR_RETURN(b.block_column, in.number<std::uint16_t>("block column"));
      VORN_ASSIGN_OR_RETURN(b.row_start, in.number<std::uint16_t>("first row"));
      VORN_ASSIGN_OR_RETURN(b.rows, in.number<std::uint16_t>("rows"));
      VORN_ASSIGN_OR_RETURN(b.column_start, in.number<std::uint16_t>("first column"));
      VORN_ASSIGN_OR_RETURN(b.columns, in.number<std::uint16_t>("columns"));
    }
    return blocks;
  }
  return content(
      fmt::format("section \"tensors\" byte {}: placement kind {} is not 0 or 1", at, kind));
}

// Tensors come last because their names index the strings table. The full list is checked again by
// `check_image_tensors` once every section is read.
ImageResult<std::vector<ImageTensor>> read_tensors(Reader& in, const Tables& t) {
  // Name, role, encoding, placement kind and count, values flag.
  VORN_ASSIGN_OR_RETURN(const std::size_t count, in.count("tensors", 6));
  std::vector<ImageTensor> tensors;
  tensors.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ImageTensor tensor;
    VORN_ASSIGN_OR_RETURN(const std::uint32_t name, in.index("tensor name text", t.strings.size()));
    tensor.name = t.strings[name];
    // The offset is saved before the role byte so that a bad role is reported at that byte.
    const std::size_t at = in.offset();
    VORN_ASSIGN_OR_RETURN(const std::uint8_t role, in.byte("a tensor role"));
    if (role > 1) {
      return content(
          fmt::format("section \"tensors\" byte {}: tensor role {} is not 0 or 1", at, role));
    }
    // Only 0 and 1 reach this cast; the check above rejects every other role byte.
    tensor.role = static_cast<ImageTensorRole>(role);
    VORN_ASSIGN_OR_RETURN(tensor.encoding, read_encoding(in));
    VORN_ASSIGN_OR_RETURN(tensor.placements, read_placements(in));
    const std::size_t values_at = in.offset();
    VORN_ASSIGN_OR_RETURN(const std::uint8_t has_values, in.byte("a values flag"));
    if (has_values > 1) {
      return content(fmt::format("section \"tensors\" byte {}: values flag {} is not 0 or 1",
                                 values_at, has_values));
    }
    // Flag 1 adds a row count, a column count, and then rows × columns four-byte floats stored row
    // after row.
    if (has_values == 1) {
      HostMatrix m;
      VORN_ASSIGN_OR_RETURN(m.rows, in.number<std::size_t>("value rows"));
      VORN_ASSIGN_OR_RETURN(m.columns, in.number<std::size_t>("value columns"));
      const std::size_t count_at = in.offset();
      // Division keeps the check free of overflow. With 100 bytes left and 5 columns, at most
      // 100/4/5 = 5 rows fit, so 6 rows fail. Passing means rows × columns × 4 ≤ remaining, so the
      // product below cannot overflow. With zero columns the product is zero and no values are
      // read.
      if (m.columns != 0 && m.rows > in.remaining() / 4 / m.columns) {
        return std::unexpected(ImageError::Truncated{
            fmt::format("section \"tensors\" byte {}: {} x {} values run past the section's end",
                        count_at, m.rows, m.columns)});
      }
      m.values.reserve(m.rows * m.columns);
      for (std::size_t k = 0; k < m.rows * m.columns; ++k) {
        VORN_ASSIGN_OR_RETURN(const std::uint32_t bits, in.word("a value"));
        // Each word's bits are reinterpreted as a `float` unchanged, with no numeric conversion.
        m.values.push_back(std::bit_cast<float>(bits));
      }
      tensor.values = std::move(m);
    }
    tensors.push_back(std::move(tensor));
  }
  VORN_TRY(in.finish());
  return tensors;
}

}  // namespace

// Checks run in a fixed order and the first failure is returned: length, magic, header checksum,
// version, size, section count, table checksum, then each table entry. Only after that are the
// sections decoded.
ImageResult<ProgramImage> decode_image(std::span<const std::uint8_t> bytes) {
  namespace f = image_format;
  if (bytes.size() < f::HEADER_BYTES) {
    return std::unexpected(ImageError::Truncated{fmt::format(
        "image of {} bytes is shorter than its {}-byte header", bytes.size(), f::HEADER_BYTES)});
  }
  // The magic is compared before any checksum, so a file that is not an image at all gets a format
  // error rather than a checksum error.
  if (!std::equal(f::MAGIC.begin(), f::MAGIC.end(), bytes.begin())) {
    return std::unexpected(
        ImageError::Format{"not a vorn program image: the file does not start with \"VORNIMG\""});
  }
  // The header checksum covers bytes 0 through 27, which include the table checksum stored at byte
  // 24. So that value is verified before it is trusted. The header's own checksum sits at byte 28.
  const std::uint32_t header_crc = f::crc32_of(bytes.first(28));
  if (header_crc != load_u32(bytes.data() + 28)) {
    return std::unexpected(ImageError::Checksum{
        fmt::format("header checksum 0x{:08x} does not match its bytes (0x{:08x})",
                    load_u32(bytes.data() + 28), header_crc)});
  }
  // The version is read only after the checksum passes, so a corrupted version byte shows up as a
  // checksum error instead.
  const std::uint32_t version = load_u32(bytes.data() + 8);
  if (version != IMAGE_FORMAT_VERSION) {
    return std::unexpected(ImageError::Format{
        fmt::format("image format version {} is not supported; this build reads version {}",
                    version, IMAGE_FORMAT_VERSION)});
  }
  // The declared size must equal the actual length exactly. Both a cut-off file and extra bytes
  // are reported here.
  const std::uint64_t size = load_u64(bytes.data() + 16);
  if (size != bytes.size()) {
    return std::unexpected(ImageError::Truncated{
        fmt::format("image header gives {} bytes, the file has {}", size, bytes.size())});
  }
  const std::uint32_t sections = load_u32(bytes.data() + 12);
  if (sections != f::SECTION_COUNT) {
    return std::unexpected(ImageError::Format{fmt::format(
        "image has {} sections, version {} has {}", sections, version, f::SECTION_COUNT)});
  }
  // The table follows the header directly, one fixed-size entry per known section.
  const std::size_t table_end = f::HEADER_BYTES + f::SECTION_COUNT * f::TABLE_ENTRY_BYTES;
  if (bytes.size() < table_end) {
    return std::unexpected(ImageError::Truncated{fmt::format(
        "image of {} bytes ends inside its {}-byte section table", bytes.size(), table_end)});
  }
  const auto table = bytes.subspan(f::HEADER_BYTES, table_end - f::HEADER_BYTES);
  const std::uint32_t table_crc = f::crc32_of(table);
  if (table_crc != load_u32(bytes.data() + 24)) {
    return std::unexpected(ImageError::Checksum{
        fmt::format("section table checksum 0x{:08x} does not match its bytes (0x{:08x})",
                    load_u32(bytes.data() + 24), table_crc)});
  }

  // Known section kinds are numbered from 1, so slot `kind - 1` holds a section's bytes, its file
  // offset and whether it has been seen.
  std::array<std::span<const std::uint8_t>, f::SECTION_COUNT> body{};
  std::array<std::size_t, f::SECTION_COUNT> base{};
  std::array<bool, f::SECTION_COUNT> seen{};
  // Tracks where the previous section ended, so each section must start at or after it. Sections
  // therefore appear in the table in ascending file order.
  std::size_t previous_end = table_end;
  for (std::size_t i = 0; i < f::SECTION_COUNT; ++i) {
    const std::uint8_t* entry = table.data() + i * f::TABLE_ENTRY_BYTES;
    const std::uint32_t kind = load_u32(entry);
    const std::string_view name = f::section_name(kind);
    if (name.empty()) {
      return std::unexpected(ImageError::Format{fmt::format(
          "section table entry {} has kind {}, which version {} does not know", i, kind, version)});
    }
    // A known kind listed twice is rejected. Since the table holds exactly `SECTION_COUNT`
    // entries, every known kind then appears exactly once.
    if (seen[kind - 1])
      return std::unexpected(ImageError::Format{fmt::format("section \"{}\" appears twice", name)});
    seen[kind - 1] = true;
    const std::uint64_t offset = load_u64(entry + 8);
    const std::uint64_t length = load_u64(entry + 16);
    // `offset` is compared first so that `bytes.size() - offset` cannot wrap. Together the two
    // tests mean `offset + length` lies within the image.
    if (offset > bytes.size() || length > bytes.size() - offset) {
      return std::unexpected(ImageError::Truncated{
          fmt::format("section \"{}\" at byte {} of {} bytes leaves the {}-byte image", name,
                      offset, length, bytes.size())});
    }
    // A section that starts before the previous end would overlap it, or overlap the header and
    // table.
    if (offset < previous_end) {
      return std::unexpected(ImageError::Format{fmt::format(
          "section \"{}\" at byte {} overlaps the header, the table or the section before it", name,
          offset)});
    }
    // Padding aligns each section; it must be zero, so every byte of the
    // file is either checksummed or known.
    for (std::size_t at = previous_end; at < offset; ++at) {
      if (bytes[at] != 0) {
        return std::unexpected(ImageError::Format{
            fmt::format("padding byte {} before section \"{}\" is not zero", at, name)});
      }
    }
    // This sum cannot overflow, because the range check above bounds it by `bytes.size()`.
    previous_end = offset + length;
    const auto section = bytes.subspan(offset, length);
    const std::uint32_t crc = f::crc32_of(section);
    if (crc != load_u32(entry + 4)) {
      return std::unexpected(ImageError::Checksum{
          fmt::format("section \"{}\" checksum 0x{:08x} does not match its bytes (0x{:08x})", name,
                      load_u32(entry + 4), crc)});
    }
    body[kind - 1] = section;
    base[kind - 1] = offset;
  }

  // Only padding may lie between sections, so any bytes after the last section are rejected.
  if (previous_end != bytes.size()) {
    return std::unexpected(ImageError::Format{
        fmt::format("image has {} bytes after its last section", bytes.size() - previous_end)});
  }

  // Builds a reader over one section's slot, passing its name and file offset so its messages use
  // absolute positions.
  auto reader = [&](Section s) {
    const auto i = static_cast<std::size_t>(s) - 1;
    return Reader(body[i], f::section_name(static_cast<std::uint32_t>(s)), base[i]);
  };
  // Sections are decoded in dependency order: strings before the kernels, maps and tensors that
  // name them; kernels and maps before launches; rows and launches before programs. Changing the
  // order would make the index checks test against empty tables.
  ProgramImage image;
  Tables tables;
  {
    Reader in = reader(Section::Machine);
    VORN_ASSIGN_OR_RETURN(image.topology, read_machine(in));
  }
  {
    Reader in = reader(Section::Strings);
    VORN_TRY(read_strings(in, tables));
  }
  {
    Reader in = reader(Section::Kernels);
    VORN_TRY(read_kernels(in, tables));
  }
  {
    Reader in = reader(Section::Metadata);
    VORN_TRY(read_metadata(in, tables));
  }
  {
    Reader in = reader(Section::Rows);
    VORN_TRY(read_rows(in, tables));
  }
  {
    Reader in = reader(Section::Launches);
    VORN_TRY(read_launches(in, tables));
  }
  {
    Reader in = reader(Section::Programs);
    VORN_ASSIGN_OR_RETURN(image.programs, read_programs(in, tables));
  }
  {
    Reader in = reader(Section::Tensors);
    VORN_ASSIGN_OR_RETURN(image.tensors, read_tensors(in, tables));
  }
  // Runs only once every section has been decoded, so it sees the whole tensor list.
  VORN_TRY(check_image_tensors(image.tensors));
  return image;
}

}  // namespace vorn::emulator
