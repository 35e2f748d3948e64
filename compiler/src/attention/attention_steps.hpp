// Internal to the attention composition: the steps that fit a freshly
// planned attention into a growing schedule. The tests call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "planning/append.hpp"
#include "vorn/attention/flash_attention.hpp"
#include "vorn/common/error.hpp"
#include "vorn/rowwise/row_shards.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::attention_detail {

// Which plan buffers a pack step fills.
enum class PackKind : std::uint8_t { Query, Key, Value };

void render_debug(std::string& out, PackKind kind);

// Moves every buffer of `plan` except the score blocks into memory of
// `parent` free from its current phase count on, largest first (ties in plan
// order); clears the plan's peak. Memory "attention score block on tile {t}
// overlaps live data" when the parent holds data there from its end on, and
// the arena allocator's errors (with the tile). A failure leaves the plan
// unchanged.
[[nodiscard]] Result<void> relocate_appended_attention(const Schedule& parent,
                                                       FlashAttentionPlan& plan,
                                                       std::uint32_t data_base,
                                                       std::uint32_t data_limit);

// Adds `base` to every tensor number of the plan; Graph "attention tensor ID
// overflow" (the plan unchanged) when one would pass the machine word.
[[nodiscard]] Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base);

// Appends one pack step (exchange, compute) for `kind` to the transaction's
// schedule, its head aliases numbered by the transaction, each living exactly
// as long as the home of the shard it names. Graph "attention query shard is
// missing", "attention key/value shard is missing", "attention row shard
// tensor {t} has no home on tile {tile}",
// "attention source shard lacks the columns of head {h}", "attention source
// shard is {n} bytes, larger than one exchange transfer", "attention tensor
// ID overflow"; Memory "attention source address overflow", "attention pack
// staging exhausts tile {t} exchange window". What a failed step added stays
// until the transaction is dropped.
[[nodiscard]] Result<void> append_attention_pack_phase(planning::AppendTransaction& append,
                                                       std::span<const RowShardPlacement> source,
                                                       const FlashAttentionPlan& plan,
                                                       PackKind kind);

}  // namespace vorn::attention_detail
