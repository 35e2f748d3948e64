// Program images: lowered tile programs, the board they were lowered for and
// the named host matrices they read and write, in one self-contained binary
// file that can be written once and run many times.
//
// The format (docs/image-format.md) is little-endian and versioned: a header
// with its own checksum, a table of sections, and the sections, each with a
// CRC-32. Texts, kernel specializations, annotation maps, exchange rows and
// launches are each stored once and referred to by index, so the idle row and
// the launches and kernels repeated across tiles cost one copy each; numbers
// inside sections are LEB128 varints, exchange words four bytes each.
//
// Invariants: `decode_image(encode_image(i))` equals `i` (programs, launches,
// annotations, placements and topology alike), and encoding is deterministic:
// equal images give identical bytes, whatever order a hash table holds them
// in (every table is in order of first use).
//
// Errors: the decoder checks every offset, size, count and index before using
// it, so a truncated, damaged or hostile file is an `ImageError`, never a
// crash or an out-of-range read, and no count makes it reserve more than the
// bytes present could describe. Running an image fails as the emulator does
// (`EmulationError`), host matrices that do not fit the image's tensors as
// Matrix errors naming the tensor.
//
// Cost: encoding and decoding are one pass over the programs each, with a
// hash lookup per text, kernel, map, row and launch; running costs what
// `run_tile_programs` costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/emulator/encoder.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/encoder/encoder_layer.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/rowwise/row_shards.hpp"

namespace vorn::emulator {

// The version of the format this build writes and reads.
inline constexpr std::uint32_t IMAGE_FORMAT_VERSION = 1;

// Why an image could not be read or written. The message names the section
// and byte offset where the fault lies.
struct ImageError {
  // Not an image of this format: wrong magic, an unsupported version, or a
  // section table that is not one of each known section.
  struct Format {
    std::string message;
    bool operator==(const Format&) const = default;
  };
  // An offset, size or count that runs past the end of the file or section.
  struct Truncated {
    std::string message;
    bool operator==(const Truncated&) const = default;
  };
  // A header or section whose bytes do not match its CRC-32.
  struct Checksum {
    std::string message;
    bool operator==(const Checksum&) const = default;
  };
  // Well-formed bytes that describe no valid image: an index past its table,
  // a number past its field's range, an unknown kind, a duplicate name.
  struct Content {
    std::string message;
    bool operator==(const Content&) const = default;
  };
  // The file could not be opened, read or written.
  struct File {
    std::string message;
    bool operator==(const File&) const = default;
  };

  std::variant<Format, Truncated, Checksum, Content, File> value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is an error.
  ImageError(Format v) : value(std::move(v)) {}
  ImageError(Truncated v) : value(std::move(v)) {}
  ImageError(Checksum v) : value(std::move(v)) {}
  ImageError(Content v) : value(std::move(v)) {}
  ImageError(File v) : value(std::move(v)) {}
  // NOLINTEND(google-explicit-constructor)

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  // The message alone.
  const std::string& message() const;
  // "program image is malformed: …" (Format, Truncated, Checksum, Content) or
  // "program image file: …" (File).
  std::string display() const;

  bool operator==(const ImageError&) const = default;
};

// `Truncated("message")`.
void render_debug(std::string& out, const ImageError& error);
using vorn::PrintTo;

template <class T>
using ImageResult = std::expected<T, ImageError>;

// Whether the program reads a tensor or produces it.
enum class ImageTensorRole : std::uint8_t { Input = 0, Output = 1 };

void render_debug(std::string& out, ImageTensorRole role);

// Row shards or blocks, as the planners place a host matrix.
using ImagePlacements = std::variant<std::vector<RowShardPlacement>, std::vector<BlockPlacement>>;

// A named host matrix and where it lives on the tiles.
struct ImageTensor {
  std::string name;                                   // unique in the image, not empty
  ImageTensorRole role = ImageTensorRole::Input;      // read or written by the programs
  ElementEncoding encoding = ElementEncoding::f16();  // how each element is stored; F16 for shards
  ImagePlacements placements;                         // at least one placement
  // Inputs only: the values a run uses when it is not given this input, such
  // as a model's weights; rows() x columns() of them.
  std::optional<HostMatrix> values;

  // Rows and columns of the host matrix: the furthest row and column any
  // placement covers.
  std::size_t rows() const;
  std::size_t columns() const;

  bool operator==(const ImageTensor&) const = default;
};

void render_debug(std::string& out, const ImageTensor& tensor);

// What a program image holds.
struct ProgramImage {
  exchange::Topology topology;               // the board the programs were lowered for
  std::vector<ImageTensor> tensors;          // inputs and outputs, in the writer's order
  std::vector<LoweredTileProgram> programs;  // one per tile of the machine, in tile order

  bool operator==(const ProgramImage&) const = default;
};

// `ProgramImage { tiles: 4, tensors: [...], programs: 4 of 120 steps }`: the
// programs are summarised, not listed.
void render_debug(std::string& out, const ProgramImage& image);

// The bytes of `image`. Fails (Content) on a tensor name that is empty or
// repeated, a tensor without placements, row shards not stored as F16,
// values on an output or of another shape than the tensor's ("image tensor
// \"{name}\" holds {r} x {c} values for {R} x {C}"), and more than 2^32
// distinct texts, kernels, maps, rows or launches.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_image(const ProgramImage& image);
// The same for programs the caller keeps.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_image(
    const exchange::Topology& topology, std::span<const ImageTensor> tensors,
    std::span<const LoweredTileProgram> programs);

// The image `bytes` hold, or the first fault found (see above); nothing is
// assumed about the bytes.
[[nodiscard]] ImageResult<ProgramImage> decode_image(std::span<const std::uint8_t> bytes);

// `encode_image` written to `path` (replacing it), or a File error naming the
// path.
[[nodiscard]] ImageResult<std::size_t> write_image_file(const std::filesystem::path& path,
                                                        const ProgramImage& image);

// The same for programs the caller keeps.
[[nodiscard]] ImageResult<std::size_t> write_image_file(
    const std::filesystem::path& path, const exchange::Topology& topology,
    std::span<const ImageTensor> tensors, std::span<const LoweredTileProgram> programs);

// `decode_image` of the file at `path`, or a File error naming the path.
[[nodiscard]] ImageResult<ProgramImage> read_image_file(const std::filesystem::path& path);

// A host matrix for one named tensor of an image.
struct NamedMatrix {
  std::string name;   // the tensor's name
  HostMatrix matrix;  // its values, row after row

  bool operator==(const NamedMatrix&) const = default;
};

void render_debug(std::string& out, const NamedMatrix& matrix);

// `given` with a matrix of `HostMatrix::random` values appended for each
// input tensor of `image` that it does not name and that holds no values of
// its own, in the image's order, all drawn from one generator seeded with
// `seed`.
std::vector<NamedMatrix> fill_missing_inputs(const ProgramImage& image,
                                             std::vector<NamedMatrix> given, std::uint64_t seed);

// The tensors of a planned encoder stack, in this order: "input" (row
// shards); for each layer n from 0, "layer{n}.qkv_weights", then with
// biases "layer{n}.qkv_bias", and likewise "projection", "up" and "down";
// "layer{n}.norm1" and "layer{n}.norm2" (scale row, then shift row); last
// "output". With one parameter set per layer, every tensor but the input
// holds its values, so the image runs on an input alone; `parameters` of
// another count are ignored.
std::vector<ImageTensor> encoder_image_tensors(const EncoderPlan& plan,
                                               std::span<const EncoderParameters> parameters = {});

// What running an image gave.
struct ImageRun {
  std::vector<NamedMatrix> outputs;  // every output tensor, in the image's order
  RunSummary summary;                // what the run did

  bool operator==(const ImageRun&) const = default;
};

void render_debug(std::string& out, const ImageRun& run);

// Writes every input of `image` from `inputs` (or, for an input not given,
// from its own values) on a machine of the image's tiles, runs the programs
// and reads every output. Matrix errors: "the image has no input named
// \"{name}\"" (also for an output's name), "input \"{name}\" is given
// twice", "input \"{name}\" is not given", "input \"{name}\" is {r} x {c},
// the image holds {R} x {C}"; then the layout's and the run's own errors.
[[nodiscard]] EmulationResult<ImageRun> run_image(const ProgramImage& image,
                                                  std::span<const NamedMatrix> inputs,
                                                  const RunOptions& options = {});

}  // namespace vorn::emulator
