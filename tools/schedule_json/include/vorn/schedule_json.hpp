// JSON export of schedules and per-tile programs for loaders and notebooks.
// The format is documented in docs/json-format.md; every number is a JSON
// integer (addresses and instruction words too), `live_until` is null for data
// resident to the end, and maps keyed by tile become lists of records.
#pragma once

#include <ostream>
#include <span>

#include <nlohmann/json.hpp>

#include <vorn/lowering/exchange_lowering.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>

namespace vorn::json {

// Writes the document {"format": "vorn-schedule", "version": 1, "workload":
// `workload`, "schedule", "exchange_phases", "programs"} to `out` as compact
// JSON, one phase, allocation and program at a time: board-sized programs
// would otherwise be held in memory twice, once as a JSON tree several times
// their size. The bytes are those of the whole document's compact dump.
void write_schedule_document(std::ostream& out, const nlohmann::ordered_json& workload,
                             const vorn::Schedule& schedule,
                             std::span<const vorn::LoweredExchangePhase> exchanges,
                             std::span<const vorn::LoweredTileProgram> programs);

}  // namespace vorn::json
