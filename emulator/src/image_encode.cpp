// Writing a program image: every repeated record (text, kernel, annotation
// map, exchange row, launch) is encoded once into its section and referred to
// by its index, the index being its order of first use, so the bytes depend
// only on the image.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>
#include <fmt/format.h>

#include "image_format.hpp"
#include "vorn/emulator/image.hpp"
#include "vorn/support/overloaded.hpp"
#include "vorn/support/result.hpp"

namespace vorn::emulator {
namespace {

using image_format::Section;

// Writes `value` as an unsigned LEB128 varint: seven bits per byte, lowest group first, with the
// high bit set on every byte but the last. For example, 300 becomes 0xAC 0x02, since the low seven
// bits 0x2C gain 0x80 and 300 >> 7 = 2. Values below 128 take one byte, and a full 64-bit value
// takes ten.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Views the text's bytes as unsigned bytes without copying, which is the form `crc32_of` takes.
// The span is valid only while `text` is alive and unchanged.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fixed-width little-endian: 0x01020304 is written as 04 03 02 01. `put_u64` below does the same
// with eight bytes. The header, the section table and the rows' words use these; everything else
// uses varints.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Records of one section, each stored once: `intern` gives the index of an
// encoded record, appending it the first time it is seen. The hash set holds
// record indices only and finds a record's bytes in the section itself, so
// nothing is stored twice; it only finds earlier copies, and indices follow
// first use. A table never moves (its set refers back to it).
class Table {
 public:
  // The set starts with no buckets, and its functors keep `this`. Deleting the copy operations
  // also suppresses the implicit move operations, so the compiler rejects any attempt to relocate
  // a table.
  explicit Table(std::string_view name) : name_(name), index_(0, Hash{this}, Equal{this}) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Hashes the bytes once and probes the set with them. On a hit it returns the earlier index. On
  // a miss it records the start offset and the hash before appending and inserting, because the
  // set's `Hash` reads `hashes_[index]` and `Equal` reads the bytes through `starts_`. Interning
  // "ab", "cd", "ab" returns 0, 1, 0 and leaves the body as "abcd".
  ImageResult<std::uint32_t> intern(std::string_view record) {
    // Debian's abseil has its own string_view, which its hash takes.
    const absl::string_view bytes(record.data(), record.size());
    const std::size_t hash = absl::Hash<absl::string_view>{}(bytes);
    if (const auto found = index_.find(Probe{bytes, hash}); found != index_.end())
      return *found;
    // Indices are 32-bit, so once UINT32_MAX records are stored, a new distinct record fails as a
    // Content error naming this table. A record already present still resolves.
    if (starts_.size() == UINT32_MAX) {
      return std::unexpected(ImageError::Content{
          fmt::format("the image holds more than {} distinct {}", UINT32_MAX, name_)});
    }
    const auto index = static_cast<std::uint32_t>(starts_.size());
    starts_.push_back(body_.size());
    hashes_.push_back(hash);
    body_.append(record);
    index_.insert(index);
    return index;
  }

  // The section: the record count, then the records.
  std::string section() const {
    // The section stores no offsets. A reader can find record boundaries only from each record's
    // own encoding, such as the length prefix that `Encoder::text` writes.
    std::string out;
    put_varint(out, starts_.size());
    out += body_;
    return out;
  }

 private:
  // A record ends where the next one starts, and the last one ends at the end of `body_`. With
  // starts {0, 3} and a 5-byte body, record 1 is bytes 3 to 5.
  absl::string_view record(std::uint32_t index) const {
    const std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : body_.size();
    return {body_.data() + starts_[index], end - starts_[index]};
  }

  // A record looked for: its bytes and their hash.
  struct Probe {
    absl::string_view bytes;
    std::size_t hash = 0;
  };
  // Hashes and compares records by their bytes, whether given as an index
  // into the section or as a probe. Each record's hash is kept, so growing
  // the set never reads the records again.
  struct Hash {
    using is_transparent = void;
    const Table* table;
    std::size_t operator()(std::uint32_t index) const { return table->hashes_[index]; }
    std::size_t operator()(const Probe& probe) const { return probe.hash; }
  };
  struct Equal {
    using is_transparent = void;
    const Table* table;
    absl::string_view bytes(std::uint32_t index) const { return table->record(index); }
    absl::string_view bytes(const Probe& probe) const { return probe.bytes; }
    // Accepts any mix of an index and a probe, so the set can compare a probe with stored indices
    // during lookup and compare indices with each other while rehashing.
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return bytes(a) == bytes(b);
    }
  };

  // Used only in the overflow message. It refers to the string passed in, which in this file is
  // always a literal.
  std::string_view name_;
  std::string body_;                 // the records back to back
  std::vector<std::size_t> starts_;  // where each record begins in `body_`
  std::vector<std::size_t> hashes_;  // each record's hash
  // Holds indices only. `is_transparent` on both functors lets `find` take a `Probe` without first
  // building a stored entry.
  absl::flat_hash_set<std::uint32_t, Hash, Equal> index_;
};

// `program` and `tensor` append to the programs and tensors streams and intern shared records as
// they meet them, and `sections` assembles everything afterwards. Texts, kernels and the other
// records therefore get indices in the order the programs and then the tensors first use them.
// Each kind has its own scratch buffer because nested calls build records of other kinds in the
// middle of a build: `metadata` calls `text`, and `launch` calls `kernel` and `metadata`.
class Encoder {
 public:
  // The length prefix makes each text self-delimiting inside the strings section and keeps ""
  // distinct from other texts. For example, "ab" is stored as 02 'a' 'b'.
  ImageResult<std::uint32_t> text(std::string_view value) {
    scratch_text_.clear();
    put_varint(scratch_text_, value.size());
    scratch_text_.append(value);
    return strings_.intern(scratch_text_);
  }

  // The cache is keyed by the key object's address, so encoding the same object again skips the
  // work. Distinct objects with equal contents still share one index through the table. Operation
  // and role are interned as texts before the record is built, and the record stores their
  // indices.
  ImageResult<std::uint32_t> kernel(const SpecializationKey& key) {
    if (const auto found = kernel_of_.find(&key); found != kernel_of_.end())
      return found->second;
    VORN_ASSIGN_OR_RETURN(const std::uint32_t operation, text(key.operation));
    VORN_ASSIGN_OR_RETURN(const std::uint32_t role, text(key.role));
    std::string record;
    put_varint(record, operation);
    put_varint(record, key.shape.size());
    for (const std::size_t d : key.shape)
      put_varint(record, d);
    // The worker count is stored as a single byte.
    record.push_back(static_cast<char>(key.worker_count));
    put_varint(record, role);
    put_varint(record, key.alignment);
    VORN_ASSIGN_OR_RETURN(const std::uint32_t index, kernels_.intern(record));
    kernel_of_.emplace(&key, index);
    return index;
  }

  // Stores the entry count, then each key's and value's text index, in the map's iteration order.
  // The texts are interned first, into their own buffer, so building this record in
  // `scratch_metadata_` is not disturbed.
  ImageResult<std::uint32_t> metadata(const Metadata& map) {
    std::string& record = scratch_metadata_;
    record.clear();
    put_varint(record, map.size());
    for (const auto& [key, value] : map) {
      VORN_ASSIGN_OR_RETURN(const std::uint32_t k, text(key));
      VORN_ASSIGN_OR_RETURN(const std::uint32_t v, text(value));
      put_varint(record, k);
      put_varint(record, v);
    }
    return metadata_.intern(record);
  }

  // Stores the word count, then each word as four little-endian bytes rather than as a varint.
  ImageResult<std::uint32_t> row(std::span<const std::uint32_t> words) {
    scratch_row_.clear();
    put_varint(scratch_row_, words.size());
    for (const std::uint32_t w : words)
      put_u32(scratch_row_, w);
    return rows_.intern(scratch_row_);
  }

  // A launch is identified by its block and its position in that block. A launch shared by several
  // steps is therefore encoded once, and `step.command()` is built only on the first visit. Its
  // kernel and annotation map are interned before the record, so their indices can go into it and
  // their own tables keep first-use order.
  ImageResult<std::uint32_t> launch(const LoweredTileStep::Compute& step) {
    const std::pair<const LoweredLaunchBlock*, std::uint32_t> place{step.block.get(), step.index};
    if (const auto found = launch_of_.find(place); found != launch_of_.end())
      return found->second;
    const LoweredComputeCommand command = step.command();
    VORN_ASSIGN_OR_RETURN(const std::uint32_t key, kernel(command.specialization.get()));
    VORN_ASSIGN_OR_RETURN(const std::uint32_t notes, metadata(command.metadata));
    // Built after the nested `kernel` and `metadata` calls have finished with their buffers.
    std::string& record = scratch_launch_;
    record.clear();
    put_varint(record, command.op.value);
    put_varint(record, command.phase);
    put_varint(record, command.output.value);
    put_varint(record, command.inputs.size());
    for (const TensorId input : command.inputs)
      put_varint(record, input.value);
    put_varint(record, command.output_address);
    put_varint(record, command.input_addresses.size());
    for (const std::uint32_t address : command.input_addresses)
      put_varint(record, address);
    put_varint(record, command.arguments.size());
    for (const std::uint32_t argument : command.arguments)
      put_varint(record, argument);
    put_varint(record, key);
    put_varint(record, notes);
    VORN_ASSIGN_OR_RETURN(const std::uint32_t index, launches_.intern(record));
    launch_of_.emplace(place, index);
    return index;
  }

  // Appends the tile, the step count and then each step as a kind byte followed by its fields. An
  // exchange step stores phase, epoch and row index, a compute step stores only its launch index,
  // and any other step is written as idle with its op and phase. If an intern fails, `programs_`
  // keeps a partial program, but the error propagates and `encode_image` abandons the whole
  // encoder.
  ImageResult<void> program(const LoweredTileProgram& program) {
    put_varint(programs_, program.tile);
    put_varint(programs_, program.steps.size());
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* exchange = step.as_exchange()) {
        VORN_ASSIGN_OR_RETURN(const std::uint32_t index, row(exchange->row));
        programs_.push_back(static_cast<char>(image_format::StepKind::Exchange));
        put_varint(programs_, exchange->phase);
        put_varint(programs_, exchange->epoch);
        put_varint(programs_, index);
      } else if (const auto* compute = step.as_compute()) {
        VORN_ASSIGN_OR_RETURN(const std::uint32_t index, launch(*compute));
        programs_.push_back(static_cast<char>(image_format::StepKind::Compute));
        put_varint(programs_, index);
      } else {
        const auto& idle = *step.as_idle_compute();
        programs_.push_back(static_cast<char>(image_format::StepKind::Idle));
        put_varint(programs_, idle.op.value);
        put_varint(programs_, idle.phase);
      }
    }
    return {};
  }

  // Stores the name's text index, the role byte and the encoding kind, with an extra scale byte
  // for F8. Then come the placement kind, count and fields, a presence byte for values and, when
  // values are present, rows, columns and each float's bit pattern as a u32. For example, 1.0f is
  // 0x3F800000, written as 00 00 80 3F.
  ImageResult<void> tensor(const ImageTensor& tensor) {
    VORN_ASSIGN_OR_RETURN(const std::uint32_t name, text(tensor.name));
    put_varint(tensors_, name);
    tensors_.push_back(static_cast<char>(tensor.role));
    std::visit(Overloaded{[&](const ElementEncoding::F32&) {
                            tensors_.push_back(static_cast<char>(image_format::EncodingKind::F32));
                          },
                          [&](const ElementEncoding::F16&) {
                            tensors_.push_back(static_cast<char>(image_format::EncodingKind::F16));
                          },
                          [&](const ElementEncoding::F8& f8) {
                            tensors_.push_back(static_cast<char>(image_format::EncodingKind::F8));
                            tensors_.push_back(static_cast<char>(f8.scale));
                          }},
               tensor.encoding.value);
    std::visit(
        Overloaded{[&](const std::vector<RowShardPlacement>& shards) {
                     tensors_.push_back(static_cast<char>(image_format::PlacementKind::RowShards));
                     put_varint(tensors_, shards.size());
                     for (const RowShardPlacement& s : shards) {
                       put_varint(tensors_, s.tile);
                       put_varint(tensors_, s.row_start);
                       put_varint(tensors_, s.rows);
                       put_varint(tensors_, s.columns);
                       put_varint(tensors_, s.tensor.value);
                       put_varint(tensors_, s.address);
                     }
                   },
                   [&](const std::vector<BlockPlacement>& blocks) {
                     tensors_.push_back(static_cast<char>(image_format::PlacementKind::Blocks));
                     put_varint(tensors_, blocks.size());
                     for (const BlockPlacement& b : blocks) {
                       put_varint(tensors_, b.tensor.value);
                       put_varint(tensors_, b.tile);
                       put_varint(tensors_, b.address);
                       put_varint(tensors_, b.block_row);
                       put_varint(tensors_, b.block_column);
                       put_varint(tensors_, b.row_start);
                       put_varint(tensors_, b.rows);
                       put_varint(tensors_, b.column_start);
                       put_varint(tensors_, b.columns);
                     }
                   }},
        tensor.placements);
    tensors_.push_back(static_cast<char>(tensor.values ? 1 : 0));
    if (tensor.values) {
      put_varint(tensors_, tensor.values->rows);
      put_varint(tensors_, tensor.values->columns);
      for (const float v : tensor.values->values)
        put_u32(tensors_, std::bit_cast<std::uint32_t>(v));
    }
    return {};
  }

  // The sections in the order of `Section`.
  std::array<std::string, image_format::SECTION_COUNT> sections(const exchange::Topology& topology,
                                                                std::size_t program_count,
                                                                std::size_t tensor_count) const {
    // The machine section is the tile count followed by the physical tile of each logical index in
    // turn. Program and tensor counts are prefixed here because the streams themselves do not hold
    // them.
    std::string machine;
    put_varint(machine, topology.logical_to_physical.size());
    for (const std::uint16_t physical : topology.logical_to_physical)
      put_varint(machine, physical);
    std::string programs;
    put_varint(programs, program_count);
    programs += programs_;
    std::string tensors;
    put_varint(tensors, tensor_count);
    tensors += tensors_;
    // In `Section` order 1 to 8: machine, strings, kernels, metadata, rows, launches, programs,
    // tensors. The section table's kind for entry i is i + 1, so reordering this list would
    // mislabel sections.
    return {std::move(machine), strings_.section(),  kernels_.section(),  metadata_.section(),
            rows_.section(),    launches_.section(), std::move(programs), std::move(tensors)};
  }

 private:
  Table strings_{"texts"};
  Table kernels_{"kernels"};
  Table metadata_{"annotation maps"};
  Table rows_{"exchange rows"};
  Table launches_{"launches"};
  // Launches and kernels are shared between steps; these find one already
  // encoded without encoding it again. Lookups only.
  absl::flat_hash_map<std::pair<const LoweredLaunchBlock*, std::uint32_t>, std::uint32_t>
      launch_of_;
  absl::flat_hash_map<const SpecializationKey*, std::uint32_t> kernel_of_;
  std::string programs_;
  std::string tensors_;
  // Buffers reused for each record, so encoding allocates only for records
  // seen the first time.
  std::string scratch_text_;
  std::string scratch_row_;
  std::string scratch_metadata_;
  std::string scratch_launch_;
};

}  // namespace

ImageResult<std::vector<std::uint8_t>> encode_image(const ProgramImage& image) {
  return encode_image(image.topology, image.tensors, image.programs);
}

// Tensors are checked before anything is encoded, so an invalid set fails without work. Programs
// are encoded before tensors, so kernel and annotation texts take their indices ahead of tensor
// names.
ImageResult<std::vector<std::uint8_t>> encode_image(const exchange::Topology& topology,
                                                    std::span<const ImageTensor> tensors,
                                                    std::span<const LoweredTileProgram> programs) {
  VORN_TRY(check_image_tensors(tensors));
  Encoder encoder;
  for (const LoweredTileProgram& program : programs)
    VORN_TRY(encoder.program(program));
  for (const ImageTensor& tensor : tensors)
    VORN_TRY(encoder.tensor(tensor));
  const auto sections = encoder.sections(topology, programs.size(), tensors.size());

  // Rounds up to a multiple of `SECTION_ALIGNMENT`. With 8, 37 becomes 40 and 40 stays 40.
  auto aligned = [](std::size_t n) {
    return (n + image_format::SECTION_ALIGNMENT - 1) / image_format::SECTION_ALIGNMENT *
           image_format::SECTION_ALIGNMENT;
  };
  std::string table;
  // The first section follows the header and the table: 32 + 8 × 24 = 224 bytes, which is already
  // a multiple of 8.
  std::size_t offset =
      aligned(image_format::HEADER_BYTES + sections.size() * image_format::TABLE_ENTRY_BYTES);
  std::array<std::size_t, image_format::SECTION_COUNT> offsets{};
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::string& s = sections[i];
    offsets[i] = offset;
    put_u32(table, static_cast<std::uint32_t>(i + 1));
    put_u32(table, image_format::crc32_of(bytes_of(s)));
    put_u64(table, offset);
    put_u64(table, s.size());
    // The next section starts at the next aligned offset. A 13-byte section at 224 ends at 237, so
    // the next section starts at 240. The gap bytes are zero because `out` is zero-filled.
    offset = aligned(offset + s.size());
  }
  // The file ends where the last section ends, with no trailing padding.
  const std::size_t total = offsets.back() + sections.back().size();

  // Magic (8 bytes), version, section count, total size and table CRC make 28 bytes. The last CRC
  // covers exactly those 28 bytes, since it is computed before being appended, which brings the
  // header to 32 bytes.
  std::string header(image_format::MAGIC.begin(), image_format::MAGIC.end());
  put_u32(header, IMAGE_FORMAT_VERSION);
  put_u32(header, static_cast<std::uint32_t>(sections.size()));
  put_u64(header, total);
  put_u32(header, image_format::crc32_of(bytes_of(table)));
  put_u32(header, image_format::crc32_of(bytes_of(header)));

  // Zero-filling makes the alignment gaps deterministic, so identical images give identical bytes.
  std::vector<std::uint8_t> out(total, 0);
  std::memcpy(out.data(), header.data(), header.size());
  std::memcpy(out.data() + header.size(), table.data(), table.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Empty sections have nothing to copy. Their offset can equal `total`.
    if (!sections[i].empty())
      std::memcpy(out.data() + offsets[i], sections[i].data(), sections[i].size());
  }
  return out;
}

}  // namespace vorn::emulator
