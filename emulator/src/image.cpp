// Program images as values: their renderings, checks, files and runs. The
// byte format itself is image_encode.cpp and image_decode.cpp.
#include "vorn/emulator/image.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <unordered_set>

#include <fmt/format.h>
#include <zlib.h>

#include "error_bounds.hpp"
#include "image_format.hpp"
#include "vorn/support/debug.hpp"
#include "vorn/support/overloaded.hpp"
#include "vorn/support/result.hpp"

namespace vorn::emulator {

// zlib's crc32 with Z_NULL returns the initial value, so an empty span yields it unchanged.
// Feeding the bytes in pieces of at most 2^30, each fitting a uInt, and chaining the CRC gives the
// same result as a single call.
std::uint32_t image_format::crc32_of(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt of bytes at a time.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1U << 30);
    crc = crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// Recomputes every checksum in place after bytes are edited. Each table entry's section CRC goes
// at entry + 4, over [offset, offset + size) read from entry + 8 and entry + 16. Next, the table's
// CRC is stored at byte 24, then the header's CRC over bytes 0..27 at byte 28. Order matters: the
// section CRCs lie inside the table and the table CRC inside the header, so each must be written
// before the CRC that covers it. A buffer shorter than header plus table is left unchanged.
void image_format::reseal(std::vector<std::uint8_t>& b) {
  const std::size_t table_end = HEADER_BYTES + SECTION_COUNT * TABLE_ENTRY_BYTES;
  if (b.size() < table_end)
    return;
  // Reads `bytes` bytes as little-endian, starting from the highest: bytes 01 02 give 0x0201.
  const auto load = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
      v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
  };
  // Writes v as four little-endian bytes; it never resizes b, so the span `all` below stays valid.
  const auto store = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
      b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::span<const std::uint8_t> all(b);
  for (std::size_t i = 0; i < SECTION_COUNT; ++i) {
    const std::size_t entry = HEADER_BYTES + i * TABLE_ENTRY_BYTES;
    const std::uint64_t offset = load(entry + 8, 8);
    const std::uint64_t size = load(entry + 16, 8);
    // Entries whose range runs past the end keep their old CRC. The test uses b.size() − offset
    // rather than offset + size, so the sum cannot overflow.
    if (offset <= b.size() && size <= b.size() - offset)
      store(entry + 4, crc32_of(all.subspan(offset, size)));
  }
  store(24, crc32_of(all.subspan(HEADER_BYTES, table_end - HEADER_BYTES)));
  store(28, crc32_of(all.first(28)));
}

const std::string& ImageError::message() const {
  return std::visit([](const auto& e) -> const std::string& { return e.message; }, value);
}

// File errors are reported as file failures; every other kind is reported as malformed content.
std::string ImageError::display() const {
  if (as<File>() != nullptr)
    return "program image file: " + message();
  return "program image is malformed: " + message();
}

void render_debug(std::string& out, const ImageError& error) {
  std::visit(
      Overloaded{
          [&](const ImageError::Format& e) { render_debug_tuple(out, "Format", e.message); },
          [&](const ImageError::Truncated& e) { render_debug_tuple(out, "Truncated", e.message); },
          [&](const ImageError::Checksum& e) { render_debug_tuple(out, "Checksum", e.message); },
          [&](const ImageError::Content& e) { render_debug_tuple(out, "Content", e.message); },
          [&](const ImageError::File& e) { render_debug_tuple(out, "File", e.message); },
      },
      error.value);
}

void render_debug(std::string& out, ImageTensorRole role) {
  out += role == ImageTensorRole::Input ? "Input" : "Output";
}

// rows() and columns() are the first and second values covered_extent gives for whichever
// placement list the tensor holds.
std::size_t ImageTensor::rows() const {
  return std::visit([](const auto& list) { return covered_extent(std::span(list)).first; },
                    placements);
}

std::size_t ImageTensor::columns() const {
  return std::visit([](const auto& list) { return covered_extent(std::span(list)).second; },
                    placements);
}

void render_debug(std::string& out, const ImageTensor& tensor) {
  DebugRecord(out, "ImageTensor")
      .field("name", tensor.name)
      .field("role", tensor.role)
      .field("encoding", tensor.encoding)
      .field("placements", tensor.placements)
      // A model's weights run to millions of values: their shape stands for them.
      .field("values", tensor.values
                           ? std::optional<std::string>(fmt::format(
                                 "{} x {} values", tensor.values->rows, tensor.values->columns))
                           : std::nullopt);
}

void render_debug(std::string& out, const ProgramImage& image) {
  // Totals the steps of all programs so the rendering gives a count instead of listing each step.
  std::size_t steps = 0;
  for (const LoweredTileProgram& p : image.programs)
    steps += p.steps.size();
  DebugRecord(out, "ProgramImage")
      .field("tiles", image.topology.tile_count())
      .field("tensors", image.tensors)
      .field("programs", fmt::format("{} of {} steps", image.programs.size(), steps));
}

// Checks run in order for each tensor and the first failure is returned; an empty span passes.
// Names are compared as views into the tensors themselves, so they stay valid for the call. Row
// shards require FP16 encoding. Values are allowed only on inputs and must match the placements'
// extent, with rows × columns entries.
ImageResult<void> check_image_tensors(std::span<const ImageTensor> tensors) {
  std::unordered_set<std::string_view> names;
  for (const ImageTensor& t : tensors) {
    if (t.name.empty())
      return std::unexpected(ImageError::Content{"an image tensor has an empty name"});
    if (!names.insert(t.name).second) {
      return std::unexpected(
          ImageError::Content{fmt::format("image tensor \"{}\" is named twice", t.name)});
    }
    const bool empty = std::visit([](const auto& list) { return list.empty(); }, t.placements);
    if (empty) {
      return std::unexpected(
          ImageError::Content{fmt::format("image tensor \"{}\" has no placements", t.name)});
    }
    if (std::holds_alternative<std::vector<RowShardPlacement>>(t.placements) &&
        t.encoding.as<ElementEncoding::F16>() == nullptr) {
      return std::unexpected(ImageError::Content{
          fmt::format("image tensor \"{}\": row shards hold FP16 values only", t.name)});
    }
    if (t.values) {
      if (t.role != ImageTensorRole::Input) {
        return std::unexpected(ImageError::Content{
            fmt::format("image tensor \"{}\" is an output and cannot hold values", t.name)});
      }
      const HostMatrix& m = *t.values;
      if (m.rows != t.rows() || m.columns != t.columns() || m.values.size() != m.rows * m.columns) {
        return std::unexpected(
            ImageError::Content{fmt::format("image tensor \"{}\" holds {} x {} values for {} x {}",
                                            t.name, m.rows, m.columns, t.rows(), t.columns())});
      }
    }
  }
  return {};
}

ImageResult<std::size_t> write_image_file(const std::filesystem::path& path,
                                          const ProgramImage& image) {
  return write_image_file(path, image.topology, image.tensors, image.programs);
}

ImageResult<std::size_t> write_image_file(const std::filesystem::path& path,
                                          const exchange::Topology& topology,
                                          std::span<const ImageTensor> tensors,
                                          std::span<const LoweredTileProgram> programs) {
  VORN_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                        encode_image(topology, tensors, programs));
  // The file is truncated on open and written only if the open succeeded. The flush check also
  // catches write errors that appear only when buffered bytes reach the file. On success the byte
  // count is returned.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) {
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  if (!file || !file.flush()) {
    return std::unexpected(ImageError::File{fmt::format("cannot write {}", path.string())});
  }
  return bytes.size();
}

ImageResult<ProgramImage> read_image_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::unexpected(ImageError::File{fmt::format("cannot open {}", path.string())});
  // A regular file is read in one call; anything else (a pipe) as a stream.
  std::vector<std::uint8_t> bytes;
  std::error_code error;
  // When file_size fails, as it does for a pipe, the error branch reads the stream to its end
  // instead.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!error) {
    bytes.resize(static_cast<std::size_t>(size));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Shrinks to the bytes actually read if the file is shorter than file_size reported.
    bytes.resize(static_cast<std::size_t>(file.gcount()));
  } else {
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Only bad() is an error here; a short read leaves fewer bytes, and decode_image then sees them.
  if (file.bad())
    return std::unexpected(ImageError::File{fmt::format("cannot read {}", path.string())});
  return decode_image(bytes);
}

void render_debug(std::string& out, const NamedMatrix& matrix) {
  DebugRecord(out, "NamedMatrix").field("name", matrix.name).field("matrix", matrix.matrix);
}

// Given matrices stay first and in order. Each input tensor with no stored values and no given
// matrix gets a random matrix of its shape. One generator serves all of them in tensor order, so
// the seed and the tensor order fix every value.
std::vector<NamedMatrix> fill_missing_inputs(const ProgramImage& image,
                                             std::vector<NamedMatrix> given, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  const std::size_t named = given.size();
  for (const ImageTensor& t : image.tensors) {
    if (t.role != ImageTensorRole::Input || t.values)
      continue;
    // Only the caller's first `named` entries are searched. end is recomputed on each pass because
    // push_back may reallocate.
    const auto end = given.begin() + static_cast<std::ptrdiff_t>(named);
    if (std::find_if(given.begin(), end, [&](const NamedMatrix& m) { return m.name == t.name; }) ==
        end) {
      given.push_back(NamedMatrix{t.name, HostMatrix::random(t.rows(), t.columns(), generator)});
    }
  }
  return given;
}

void render_debug(std::string& out, const ImageRun& run) {
  DebugRecord(out, "ImageRun").field("outputs", run.outputs).field("summary", run.summary);
}

std::vector<ImageTensor> encoder_image_tensors(const EncoderPlan& plan,
                                               std::span<const EncoderParameters> parameters) {
  // Parameters are attached only when there is one set per layer; otherwise, including an empty
  // span, every tensor is built without values.
  const bool valued = parameters.size() == plan.layers.size();
  const ElementEncoding weights = ElementEncoding::weights(plan.config.weight_type);
  std::vector<ImageTensor> out;
  out.push_back(ImageTensor{"input", ImageTensorRole::Input, ElementEncoding::f16(), plan.input});
  for (std::size_t n = 0; n < plan.layers.size(); ++n) {
    const EncoderLayerBuffers& layer = plan.layers[n];
    const EncoderParameters* p = valued ? &parameters[n] : nullptr;
    // Copies the chosen member out of this layer's parameters through the pointer-to-member, or
    // gives nullopt when there are no parameters.
    const auto value = [&](const HostMatrix EncoderParameters::*field) {
      return p != nullptr ? std::optional<HostMatrix>(p->*field) : std::nullopt;
    };
    // A table so the four linears share one loop. Weights use the configured weight encoding, and
    // a bias tensor is added only when that linear has bias placements.
    const struct {
      std::string_view name;
      const EncoderLinear* linear;
      HostMatrix EncoderParameters::*weights;
      HostMatrix EncoderParameters::*bias;
    } linears[] = {
        {"qkv", &layer.qkv, &EncoderParameters::qkv_weights, &EncoderParameters::qkv_bias},
        {"projection", &layer.projection, &EncoderParameters::projection_weights,
         &EncoderParameters::projection_bias},
        {"up", &layer.up, &EncoderParameters::up_weights, &EncoderParameters::up_bias},
        {"down", &layer.down, &EncoderParameters::down_weights, &EncoderParameters::down_bias},
    };
    for (const auto& l : linears) {
      out.push_back(ImageTensor{fmt::format("layer{}.{}_weights", n, l.name),
                                ImageTensorRole::Input, weights, l.linear->weights,
                                value(l.weights)});
      if (!l.linear->bias.empty()) {
        out.push_back(ImageTensor{fmt::format("layer{}.{}_bias", n, l.name), ImageTensorRole::Input,
                                  ElementEncoding::f16(), l.linear->bias, value(l.bias)});
      }
    }
    out.push_back(ImageTensor{fmt::format("layer{}.norm1", n), ImageTensorRole::Input,
                              ElementEncoding::f16(), layer.norm1,
                              value(&EncoderParameters::norm1)});
    out.push_back(ImageTensor{fmt::format("layer{}.norm2", n), ImageTensorRole::Input,
                              ElementEncoding::f16(), layer.norm2,
                              value(&EncoderParameters::norm2)});
  }
  // Tensor order is input, then per layer qkv, projection, up and down (weights, then bias), norm1
  // and norm2, and finally output if it has placements.
  if (!plan.output.empty()) {
    out.push_back(
        ImageTensor{"output", ImageTensorRole::Output, ElementEncoding::f16(), plan.output});
  }
  return out;
}

namespace {

EmulationResult<void> write_tensor(Machine& machine, const ImageTensor& tensor,
                                   const HostMatrix& matrix) {
  // Row shards are written without tensor.encoding; check_image_tensors limits them to FP16.
  return std::visit(Overloaded{[&](const std::vector<RowShardPlacement>& shards) {
                                 return write_row_shards(machine, shards, matrix);
                               },
                               [&](const std::vector<BlockPlacement>& blocks) {
                                 return write_blocks(machine, blocks, tensor.encoding, matrix,
                                                     tensor.name);
                               }},
                    tensor.placements);
}

EmulationResult<HostMatrix> read_tensor(const Machine& machine, const ImageTensor& tensor) {
  return std::visit(Overloaded{[&](const std::vector<RowShardPlacement>& shards) {
                                 return read_row_shards(machine, shards);
                               },
                               [&](const std::vector<BlockPlacement>& blocks) {
                                 return read_blocks(machine, blocks, tensor.encoding, tensor.name);
                               }},
                    tensor.placements);
}

}  // namespace

EmulationResult<ImageRun> run_image(const ProgramImage& image, std::span<const NamedMatrix> inputs,
                                    const RunOptions& options) {
  // Every given matrix names an input, once; then every input is given.
  std::vector<const HostMatrix*> matrix_of(image.tensors.size(), nullptr);
  // Each given name must match an input tensor; an unknown name or a name given twice is an error.
  for (const NamedMatrix& given : inputs) {
    const auto found = std::find_if(image.tensors.begin(), image.tensors.end(), [&](const auto& t) {
      return t.role == ImageTensorRole::Input && t.name == given.name;
    });
    if (found == image.tensors.end())
      return matrix_error(fmt::format("the image has no input named \"{}\"", given.name));
    const auto i = static_cast<std::size_t>(found - image.tensors.begin());
    if (matrix_of[i] != nullptr)
      return matrix_error(fmt::format("input \"{}\" is given twice", given.name));
    matrix_of[i] = &given.matrix;
  }
  for (std::size_t i = 0; i < image.tensors.size(); ++i) {
    const ImageTensor& t = image.tensors[i];
    // A caller's matrix takes precedence over stored values; stored values fill only the remaining
    // gaps, and any input still without a matrix is an error.
    if (t.role == ImageTensorRole::Input && matrix_of[i] == nullptr && t.values)
      matrix_of[i] = &*t.values;
    if (t.role == ImageTensorRole::Input && matrix_of[i] == nullptr)
      return matrix_error(fmt::format("input \"{}\" is not given", image.tensors[i].name));
  }
  if (image.programs.size() > image.topology.tile_count()) {
    return std::unexpected(
        EmulationError::program(fmt::format("{} programs for a board of {} tiles",
                                            image.programs.size(), image.topology.tile_count())));
  }

  // The machine has one tile per program, which may be fewer than the board's tile count checked
  // above.
  Machine machine = Machine::with_tiles(static_cast<std::uint16_t>(image.programs.size()));
  for (std::size_t i = 0; i < image.tensors.size(); ++i) {
    const ImageTensor& t = image.tensors[i];
    if (t.role != ImageTensorRole::Input)
      continue;
    const HostMatrix& m = *matrix_of[i];
    // Shapes are checked just before each input is written, so an earlier input may already be on
    // the machine when a later one fails.
    if (m.rows != t.rows() || m.columns != t.columns()) {
      return matrix_error(fmt::format("input \"{}\" is {} x {}, the image holds {} x {}", t.name,
                                      m.rows, m.columns, t.rows(), t.columns()));
    }
    VORN_TRY(write_tensor(machine, t, m));
  }
  ImageRun run;
  VORN_ASSIGN_OR_RETURN(run.summary, run_tile_programs(machine, image.programs, image.topology,
                                                       PhaseObserver{}, options));
  // Outputs are read after the run and returned in tensor order.
  for (const ImageTensor& t : image.tensors) {
    if (t.role != ImageTensorRole::Output)
      continue;
    VORN_ASSIGN_OR_RETURN(HostMatrix m, read_tensor(machine, t));
    run.outputs.push_back(NamedMatrix{t.name, std::move(m)});
  }
  return run;
}

}  // namespace vorn::emulator
