/*
 * Writes the report page and the trace file a run asked for. Each goes through one writer that
 * reports a failed file on stderr.
 */
#include "pictures.hpp"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "report.hpp"
#include "trace.hpp"

namespace vornc {

namespace {

bool write_file(const std::string& path, const std::function<void(std::ostream&)>& write) {
  std::ofstream file(path, std::ios::binary);
  // Errors are checked after close, so a failure while flushing counts too.
  write(file);
  file.close();
  if (!file) {
    fmt::print(stderr, "vornc: cannot write {}\n", path);
    return false;
  }
  return true;
}

}  // namespace

bool write_pictures(const PictureInput& input, const PictureArgs& args) {
  // The tile is checked before any file is written. The report is written before the trace, and a
  // failed report skips the trace.
  if (args.tile && *args.tile >= input.schedule.tile_count) {
    fmt::print(stderr, "vornc: --tile {} is not a tile of the schedule (tiles 0 to {})\n",
               *args.tile, input.schedule.tile_count - 1);
    return false;
  }
  if (!args.report_path.empty() && !write_file(args.report_path, [&](std::ostream& out) {
        out << report_html(input, args.tile);
      }))
    return false;
  return args.trace_path.empty() || write_file(args.trace_path, [&](std::ostream& out) {
           write_trace(out, input.title, input.schedule, input.lowered, args.trace_all_tiles);
         });
}

}  // namespace vornc
