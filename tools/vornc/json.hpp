// JSON export of schedules and per-tile programs for loaders and notebooks.
// The format is documented in docs/json-format.md; every number is a JSON
// integer (addresses and instruction words too), `live_until` is null for data
// resident to the end, and maps keyed by tile become lists of records.
#pragma once

#include <span>

#include <nlohmann/json.hpp>

#include <vorn/compiler.hpp>

namespace vornc {

nlohmann::ordered_json schedule_json(const vorn::Schedule& schedule);
nlohmann::ordered_json exchange_phases_json(std::span<const vorn::LoweredExchangePhase> phases);
nlohmann::ordered_json programs_json(std::span<const vorn::LoweredTileProgram> programs);

}  // namespace vornc
