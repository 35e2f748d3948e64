// Command-line flags as vornc reads them: numbers, files, block heights,
// element types and floats, each refused with one line naming the flag and
// what it takes, and the usage error that prints that line.
//
// Numbers are what CLI11 itself reads with strtoull(…, 0) — decimal, 0x hex
// or 0-led octal digits and nothing else — without the sign and leading
// blanks it would also take (and wrap), and without saturating on overflow.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace vornc {

// The exit status of a command line vornc cannot take.
inline constexpr int USAGE_ERROR = 2;

// `text` as a number (above); nothing for any other text.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// Integers from `min` to `max`, read as `parse_unsigned` does.
CLI::Validator number_check(std::uint64_t min, std::uint64_t max);

// A numeric flag bound to `field`, taking integers from `min` to `max`.
template <typename T>
CLI::Option* add_number(CLI::App& app, const std::string& name, T& field,
                        const std::string& description, std::uint64_t min,
                        std::uint64_t max = std::numeric_limits<T>::max()) {
  return app.add_option(name, field, description)
      ->capture_default_str()
      ->check(number_check(min, max));
}

// A switch: `name` alone sets `field`. Like a value flag it may be given
// once; a repeated switch is a usage error rather than silently the same.
CLI::Option* add_switch(CLI::App& app, const std::string& name, bool& field,
                        const std::string& description);

// Why `path` cannot be written as an output file ("folder {f} does not exist",
// "{path} is a folder, not a file", "cannot write {path}", "give a file
// name"), or empty when it can. A file the probe had to create is removed.
std::string output_file_problem(const std::string& path);

// `flag FILE`: a file that can be written in a folder that exists, checked
// before the run so that a long run does not end in a file it cannot write.
CLI::Option* add_output_file(CLI::App& app, const std::string& flag, std::string& path,
                             const std::string& description);

// A block-height flag: `auto` or a height from 1 to 65535.
CLI::Option* add_block_rows(CLI::App& app, const std::string& name, std::string& field,
                            const std::string& description);

// `--type f32|f16|f16f8:SCALE`.
CLI::Option* add_type(CLI::App& app, std::string& field);

// `--epsilon FLOAT`, a layer norm's epsilon: a float the norm takes
// (`vorn::accepts_layer_norm_epsilon`, from 2^-31 to just below 2^-10), so a
// value the library would refuse is a usage error naming that range.
CLI::Option* add_epsilon(CLI::App& app, std::string& field, const std::string& description);

// Prints `message` as one line — an argument's own line breaks and other
// control characters shown escaped — and gives USAGE_ERROR.
int usage_error(const std::string& message);

// What is wrong with a resident data range, if anything: a base that is not
// a multiple of `alignment` (what the command's planner places blocks at), a
// base not below its limit, or a range over the exchange window, which every
// exchange overwrites. (The limit's flag refuses a range past the tile's data
// memory.)
std::optional<std::string> data_range_error(std::uint32_t base, std::uint32_t limit,
                                            std::uint32_t alignment);

}  // namespace vornc
