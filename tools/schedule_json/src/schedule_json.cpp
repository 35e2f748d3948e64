/*
 * Streams a schedule, its lowered exchange phases and its per-tile programs as one compact JSON
 * document. Small helpers turn each record into an ordered_json, keeping keys in the order
 * written; write_schedule_document writes the fixed outer keys as literal text and dumps each
 * phase, allocation, exchange phase and program separately through write_array, so only one item's
 * tree exists at a time. Tile-keyed maps become arrays of {tile, ...} records, and a live_until
 * equal to LIVE_TO_END becomes null.
 */
#include "vorn/schedule_json.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <vorn/schedule/metadata.hpp>

namespace vorn::json {

using nlohmann::ordered_json;

namespace {

// Maps each Sharding to its lower-case JSON name; a value outside the four enumerators falls
// through to "unknown".
std::string sharding_name(vorn::Sharding s) {
  switch (s) {
    case vorn::Sharding::Replicated:
      return "replicated";
    case vorn::Sharding::Rows:
      return "rows";
    case vorn::Sharding::Columns:
      return "columns";
    case vorn::Sharding::Heads:
      return "heads";
  }
  return "unknown";
}

// Tensor ids are written as bare integers, in the given order.
ordered_json ids(std::span<const vorn::TensorId> tensors) {
  ordered_json out = ordered_json::array();
  for (auto t : tensors)
    out.push_back(t.value);
  return out;
}

// Key order follows the Metadata's iteration order, and a repeated key keeps its last value.
ordered_json metadata_json(const vorn::Metadata& metadata) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : metadata)
    out[k] = v;
  return out;
}

ordered_json specialization_json(const vorn::SpecializationKey& k) {
  return {{"operation", k.operation},
          {"shape", k.shape},
          {"worker_count", k.worker_count},
          {"role", k.role},
          {"alignment", k.alignment}};
}

ordered_json cost_json(const vorn::ExchangeCost& c) {
  return {{"launches", c.launches},
          {"estimated_cycles", c.estimated_cycles},
          {"payload_words", c.payload_words}};
}

}  // namespace

namespace {

ordered_json layouts_json(const vorn::Schedule& s) {
  ordered_json layouts = ordered_json::array();
  for (const auto& l : s.layouts) {
    layouts.push_back({{"tensor", l.tensor.value},
                       {"tiles", l.tiles},
                       {"sharding", sharding_name(l.sharding)},
                       {"alignment", l.alignment}});
  }
  return layouts;
}

// A phase that is not an exchange is read as a compute phase; each record carries its own index p.
ordered_json phase_json(const vorn::Schedule& s, std::size_t p) {
  if (const auto* e = s.phases[p].as_exchange()) {
    ordered_json transfers = ordered_json::array();
    for (const auto& t : e->transfers) {
      transfers.push_back({{"source_tile", t.source_tile},
                           {"destination_tile", t.destination_tile},
                           {"tensor", t.tensor.value},
                           {"bytes", t.bytes}});
    }
    return {{"index", p}, {"kind", "exchange"}, {"transfers", std::move(transfers)}};
  }
  const auto* c = s.phases[p].as_compute();
  ordered_json commands = ordered_json::array();
  for (const auto& k : c->commands) {
    commands.push_back({{"tile", k.tile},
                        {"output", k.output.value},
                        {"inputs", ids(k.inputs)},
                        {"arguments", k.arguments},
                        {"specialization", specialization_json(k.specialization)},
                        {"metadata", metadata_json(k.metadata)}});
  }
  return {
      {"index", p}, {"kind", "compute"}, {"op", c->op.value}, {"commands", std::move(commands)}};
}

// live_until starts as null and is replaced only when the allocation does not live to the end, so
// resident data reads null; staging_phase is present only for staging allocations.
ordered_json allocation_json(const vorn::Allocation& a) {
  ordered_json entry = {{"tensor", a.tensor.value},
                        {"tile", a.tile},
                        {"address", a.address},
                        {"size", a.size},
                        {"live_from", a.live_from},
                        {"live_until", nullptr},
                        {"kind", a.kind.is_home() ? "home" : "exchange_staging"}};
  if (a.live_until != vorn::LIVE_TO_END)
    entry["live_until"] = a.live_until;
  if (const auto* st = a.kind.as_staging())
    entry["staging_phase"] = st->phase;
  return entry;
}

// peak_sram, keyed by tile, becomes a list of {tile, bytes} records in the map's iteration order.
ordered_json peaks_json(const vorn::Schedule& s) {
  ordered_json peaks = ordered_json::array();
  for (const auto& [tile, bytes] : s.peak_sram)
    peaks.push_back({{"tile", tile}, {"bytes", bytes}});
  return peaks;
}

// Each epoch lists its groups with their cost; receivers is copied row by row into a JSON array,
// and the phase's overall cost sits beside the epochs.
ordered_json exchange_phase_json(const vorn::LoweredExchangePhase& phase) {
  ordered_json epochs = ordered_json::array();
  for (const auto& epoch : phase.epochs) {
    ordered_json groups = ordered_json::array();
    for (const auto& g : epoch.groups) {
      ordered_json receivers = ordered_json::array();
      for (const auto& row : g.receivers)
        receivers.push_back(row);
      groups.push_back({{"source_tile", g.source_tile},
                        {"destination_tiles", g.destination_tiles},
                        {"tensor", g.tensor.value},
                        {"bytes", g.bytes},
                        {"sender_row", g.sender},
                        {"receiver_rows", std::move(receivers)}});
    }
    epochs.push_back({{"groups", std::move(groups)}, {"cost", cost_json(epoch.cost)}});
  }
  return {{"phase", phase.phase}, {"cost", cost_json(phase.cost)}, {"epochs", std::move(epochs)}};
}

// Each step is written as exactly one of three kinds: exchange steps carry their instruction words
// as integers, compute steps the resolved addresses and specialization, and any step that is
// neither becomes idle.
ordered_json program_json(const vorn::LoweredTileProgram& program) {
  ordered_json steps = ordered_json::array();
  for (const auto& step : program.steps) {
    if (const auto* e = step.as_exchange()) {
      steps.push_back({{"kind", "exchange"},
                       {"phase", e->phase},
                       {"epoch", e->epoch},
                       {"words", e->row.to_vector()}});
    } else if (const auto* c = step.as_compute()) {
      const auto k = c->command();
      steps.push_back({{"kind", "compute"},
                       {"phase", k.phase},
                       {"op", k.op.value},
                       {"output", k.output.value},
                       {"output_address", k.output_address},
                       {"inputs", ids(k.inputs)},
                       {"input_addresses", k.input_addresses},
                       {"arguments", k.arguments},
                       {"specialization", specialization_json(*k.specialization)},
                       {"metadata", metadata_json(k.metadata)}});
    } else {
      const auto* idle = step.as_idle_compute();
      steps.push_back({{"kind", "idle"}, {"phase", idle->phase}, {"op", idle->op.value}});
    }
  }
  return {{"tile", program.tile}, {"steps", std::move(steps)}};
}

// Writes `[item, ...]` with each item dumped on its own, so only one item's
// document is in memory at a time. A compact dump of a value does not depend
// on where it sits, so the bytes are those of the whole array's dump.
template <class Items, class ToJson>
void write_array(std::ostream& out, const Items& items, ToJson&& to_json) {
  // Commas go between items only, so an empty range writes [].
  out << '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first)
      out << ',';
    first = false;
    out << to_json(item).dump();
  }
  out << ']';
}

}  // namespace

void write_schedule_document(std::ostream& out, const ordered_json& workload,
                             const vorn::Schedule& s,
                             std::span<const vorn::LoweredExchangePhase> exchanges,
                             std::span<const vorn::LoweredTileProgram> programs) {
  // The outer keys are written as literal text in the order of the full document, so the byte
  // stream matches a dump of the whole tree; each inner value is dumped compactly.
  out << R"({"format":"vorn-schedule","version":1,"workload":)" << workload.dump();
  // Wrapping tile_count in ordered_json makes it print as the JSON integer the library's dump
  // would write.
  out << R"(,"schedule":{"tile_count":)" << ordered_json(s.tile_count).dump();
  out << R"(,"layouts":)" << layouts_json(s).dump() << R"(,"phases":)";
  // phase_json needs the schedule and an index, so an index list 0..n-1 is the range write_array
  // walks.
  std::vector<std::size_t> indices(s.phases.size());
  for (std::size_t p = 0; p < indices.size(); ++p)
    indices[p] = p;
  write_array(out, indices, [&s](std::size_t p) { return phase_json(s, p); });
  out << R"(,"allocations":)";
  write_array(out, s.allocations, allocation_json);
  // The closing brace ends the schedule object before the top-level exchange_phases key.
  out << R"(,"peak_sram":)" << peaks_json(s).dump() << R"(},"exchange_phases":)";
  write_array(out, exchanges, exchange_phase_json);
  out << R"(,"programs":)";
  write_array(out, programs, program_json);
  out << '}';
}

}  // namespace vorn::json
