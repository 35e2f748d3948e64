// The subcommands of vornc.
#pragma once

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

// Prints the library error on stderr and returns the exit status 1.
int fail(const vorn::CompileError& error);

// Writes `json` to `path`, or fails with a message on stderr.
bool write_json(const std::string& path, const std::string& json);

}  // namespace vornc
