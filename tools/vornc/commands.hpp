// The subcommands of vornc.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include <vorn/compiler.hpp>

namespace vornc {

struct EncoderArgs {
  vorn::EncoderConfig config;     // the encoder layer's dimensions
  vorn::CompilerOptions options;  // the compiler's options (tile count)
  std::string json_path;          // where to write JSON; empty for none
};

int run_encoder(const EncoderArgs& args);

struct GemmArgs {
  std::uint16_t rows = 1024;           // rows of the left and output matrices
  std::uint16_t inner = 1024;          // inner dimension
  std::uint16_t columns = 1024;        // columns of the right and output matrices
  std::string type = "f32";            // f32, f16 or f16f8:SCALE
  std::uint16_t block = 64;            // output / right column block
  std::uint16_t inner_block = 32;      // inner block depth
  std::string row_block = "auto";      // auto or a target height
  std::uint16_t tiles = 1472;          // tiles used
  std::uint32_t data_base = 0xa0000;   // per-tile resident range start
  std::uint32_t data_limit = 0xe8000;  // per-tile resident range end
  std::string json_path;               // where to write JSON; empty for none
  bool emulate = false;                // run the plan on the host emulator
  std::uint64_t seed = 1;              // seed of the emulator's random matrices
};

int run_gemm(const GemmArgs& args);

// Prints the library error on stderr and returns the exit status 1.
int fail(const vorn::CompileError& error);

// Writes `json` to `path`, or fails with a message on stderr.
bool write_json(const std::string& path, const std::string& json);

// Writes what `write` puts on the stream, then a newline, to `path`, or fails
// with a message on stderr.
bool write_json(const std::string& path, const std::function<void(std::ostream&)>& write);

}  // namespace vornc
