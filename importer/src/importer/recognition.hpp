// Internal to the importer: the encoder stack a decoded model computes.
//
// Recognition is a symbolic evaluation. Walking the nodes in the graph's
// order, every value gets a form: a constant, an activation (one of the
// stack's building blocks: the input, a linear, a layer norm, an attention,
// a GeLU or a residual add), or a partial form that only a known pattern
// completes (a mean of an activation, its centred difference, a query's
// heads, scores, probabilities, a GeLU's inner terms). A node whose operands
// have forms its operator does not combine is refused on the spot, naming
// itself. The graph's output must then be an activation that peels, layer by
// layer, into pre- or post-normalisation encoder layers down to the input.
#pragma once

#include "importer/reading.hpp"
#include "vorn/importer/onnx.hpp"

namespace vorn::onnx_detail {

[[nodiscard]] OnnxResult<OnnxEncoder> recognise(const Model& model,
                                                const OnnxImportOptions& options);

}  // namespace vorn::onnx_detail
