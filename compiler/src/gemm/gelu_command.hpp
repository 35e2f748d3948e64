// Internal to the GEMM-block planners: the one GeLU command that turns a C16
// output block into the next GEMM's left block, shared by the blocked GeLU
// transition and the MLP's layer boundaries (which differ only in where the
// result goes, its role and its annotations).
#pragma once

#include <cstdint>
#include <string>

#include "planning/append.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::gemm_detail {

// GeLU of the `rows` × `columns` block `source` into `output` on `tile`:
// the source named twice, the rows split over the workers, alignment 8.
inline KernelCommand gelu_block_command(std::uint16_t tile, TensorId source, TensorId output,
                                        std::uint16_t rows, std::uint16_t columns,
                                        kernels::GeluForm form, std::string role,
                                        Metadata metadata) {
  return KernelCommand{
      tile,
      output,
      {source, source},
      planning::split_over_workers(rows),
      planning::worker_key(kernels::Gelu{form}, {rows, columns}, std::move(role), 8),
      std::move(metadata)};
}

}  // namespace vorn::gemm_detail
