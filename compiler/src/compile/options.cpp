/*
 * Checks compiler options before compilation and renders them for debugging. valid requires a
 * nonzero tile count and a non-empty exchange window inside the fixed window bounds. It also
 * requires at least one data arena; each must be non-empty, the arenas must be ordered by strictly
 * increasing base without overlap (touching is allowed), and every arena must start at or above
 * the exchange limit.
 */
#include "vorn/compile/options.hpp"

namespace vorn {

bool CompilerOptions::valid() const {
  if (tile_count == 0)
    return false;
  if (exchange_base < VORN21_EXCHANGE_WINDOW_BASE)
    return false;
  if (exchange_limit > VORN21_EXCHANGE_WINDOW_LIMIT)
    return false;
  if (exchange_base >= exchange_limit)
    return false;
  if (data_arenas.empty())
    return false;
  for (const MemoryArena& arena : data_arenas) {
    if (arena.base >= arena.limit)
      return false;
  }
  for (std::size_t i = 1; i < data_arenas.size(); ++i) {
    const MemoryArena& first = data_arenas[i - 1];
    const MemoryArena& second = data_arenas[i];
    if (first.base >= second.base || first.limit > second.base)
      return false;
  }
  for (const MemoryArena& arena : data_arenas) {
    if (arena.base < exchange_limit)
      return false;
  }
  return true;
}

void render_debug(std::string& out, const CompilerOptions& o) {
  DebugRecord(out, "CompilerOptions")
      .field("tile_count", o.tile_count)
      .field("exchange_base", o.exchange_base)
      .field("exchange_limit", o.exchange_limit)
      .field("data_arenas", o.data_arenas);
}

}  // namespace vorn
