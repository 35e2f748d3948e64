/*
 * Appends readable debug text for each of the schedule's types to a caller's string. Each record
 * type writes its name and fields through `DebugRecord`, and the overloads cover the nested types
 * a `Schedule` holds: layouts, phases with their transfers and commands, and allocations with
 * their kinds. The plain enum `Sharding` writes its bare enumerator name. The two variant holders,
 * `Phase` and `AllocationKind`, pick their output with `std::visit` on the alternative they hold.
 */
#include "vorn/schedule/schedule.hpp"

#include "vorn/support/overloaded.hpp"

namespace vorn {

// Writes the bare name rather than a record; a value outside the four listed cases appends
// nothing.
void render_debug(std::string& out, Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated:
      out += "Replicated";
      return;
    case Sharding::Rows:
      out += "Rows";
      return;
    case Sharding::Columns:
      out += "Columns";
      return;
    case Sharding::Heads:
      out += "Heads";
      return;
  }
}

void render_debug(std::string& out, const Layout& l) {
  DebugRecord(out, "Layout")
      .field("tensor", l.tensor)
      .field("tiles", l.tiles)
      .field("sharding", l.sharding)
      .field("alignment", l.alignment);
}

void render_debug(std::string& out, const Transfer& t) {
  DebugRecord(out, "Transfer")
      .field("source_tile", t.source_tile)
      .field("destination_tile", t.destination_tile)
      .field("tensor", t.tensor)
      .field("bytes", t.bytes);
}

void render_debug(std::string& out, const SpecializationKey& k) {
  DebugRecord(out, "SpecializationKey")
      .field("operation", k.operation)
      .field("shape", k.shape)
      .field("worker_count", k.worker_count)
      .field("role", k.role)
      .field("alignment", k.alignment);
}

void render_debug(std::string& out, const KernelCommand& c) {
  DebugRecord(out, "KernelCommand")
      .field("tile", c.tile)
      .field("output", c.output)
      .field("inputs", c.inputs)
      .field("arguments", c.arguments)
      .field("specialization", c.specialization)
      .field("metadata", c.metadata);
}

void render_debug(std::string& out, const Phase& phase) {
  // The output names the alternative held, `Exchange` or `Compute`, with its own fields, so no
  // `Phase` wrapper appears around it.
  std::visit(Overloaded{
                 [&](const Phase::Exchange& e) {
                   DebugRecord(out, "Exchange").field("transfers", e.transfers);
                 },
                 [&](const Phase::Compute& c) {
                   DebugRecord(out, "Compute").field("op", c.op).field("commands", c.commands);
                 },
             },
             phase.value);
}

// `Home` carries no data and writes a bare word, while `ExchangeStaging` writes a record naming
// the phase that fills the buffer.
void render_debug(std::string& out, const AllocationKind& kind) {
  std::visit(Overloaded{
                 [&](const AllocationKind::Home&) { out += "Home"; },
                 [&](const AllocationKind::ExchangeStaging& s) {
                   DebugRecord(out, "ExchangeStaging").field("phase", s.phase);
                 },
             },
             kind.value);
}

void render_debug(std::string& out, const Allocation& a) {
  DebugRecord(out, "Allocation")
      .field("tensor", a.tensor)
      .field("tile", a.tile)
      .field("address", a.address)
      .field("size", a.size)
      .field("live_from", a.live_from)
      .field("live_until", a.live_until)
      .field("kind", a.kind);
}

// The fields are written in declaration order, so phases come before allocations in the output.
void render_debug(std::string& out, const Schedule& s) {
  DebugRecord(out, "Schedule")
      .field("layouts", s.layouts)
      .field("phases", s.phases)
      .field("allocations", s.allocations)
      .field("tile_count", s.tile_count)
      .field("peak_sram", s.peak_sram);
}

}  // namespace vorn
