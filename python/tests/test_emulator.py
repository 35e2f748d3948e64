"""Planned products run on the emulator with numpy arrays, against numpy references."""

import numpy as np
import pytest

import vorn
from conftest import small_gemm_config

F32 = vorn.GemmDataType.f32()
F16 = vorn.GemmDataType.f16()


def random_matrix(rng, rows, columns):
    return rng.uniform(-1, 1, (rows, columns)).astype(np.float32)


def assert_within(out, exact, scale, bound):
    """|out - exact| <= bound * scale element-wise, every output finite."""
    assert out.dtype == np.float32 and out.shape == exact.shape
    assert np.isfinite(out).all()
    error = np.abs(out.astype(np.float64) - exact)
    assert (error <= bound * scale).all(), (error / scale).max()


def test_fp16_overflow_names_the_outputs(rng):
    # Every product is 40000 and every sum far past FP16's 65504: each output
    # is infinite although the exact result is finite, and the check says
    # how many and where the first few lie.
    plan = vorn.plan_blocked_gemm(small_gemm_config(F16))
    a = np.full((48, 96), 200.0, dtype=np.float32)
    b = np.full((96, 128), 200.0, dtype=np.float32)
    check = vorn.check_gemm(plan, F16, a, b).check
    assert not check.within_bound()
    assert check.non_finite_outputs == 48 * 128
    assert check.first_non_finite == [("+inf", 0, 0), ("+inf", 0, 1), ("+inf", 0, 2),
                                      ("+inf", 0, 3)]
    assert str(check).endswith(
        ", 6144 non-finite (+inf at (0, 0), +inf at (0, 1), +inf at (0, 2), +inf at (0, 3), "
        "\u2026) (EXCEEDED)")


def test_bytes_and_matrices_round_trip_through_tile_memory(f32_plan, rng):
    machine = vorn.Machine(4)
    assert machine.read(3, 0x1000, 4) == b"\xff" * 4
    machine.write(3, 0x1000, b"\x01\x02\x03")
    assert machine.read(3, 0x0FFF, 5) == b"\xff\x01\x02\x03\xff"

    left = random_matrix(rng, 48, 96)
    vorn.write_matrix(machine, f32_plan.left, left, F32)
    assert np.array_equal(vorn.read_matrix(machine, f32_plan.left, F32), left)
    vorn.write_matrix(machine, f32_plan.left, left, F16)
    halves = vorn.read_matrix(machine, f32_plan.left, F16)
    assert np.array_equal(halves, left.astype(np.float16).astype(np.float32))
    assert np.isnan(vorn.read_matrix(machine, f32_plan.output, F32)).all()


@pytest.mark.parametrize("data_type, stored", [
    (F32, lambda m: m.astype(np.float64)),
    (F16, lambda m: m.astype(np.float16).astype(np.float64)),
])
def test_blocked_gemm_matches_numpy_matmul(data_type, stored, rng):
    plan = vorn.plan_blocked_gemm(small_gemm_config(data_type))
    assert vorn.verify_schedule(plan.schedule) == []
    a = random_matrix(rng, 48, 96)
    b = random_matrix(rng, 96, 128)
    out = vorn.emulate_gemm(plan, data_type, a, b)
    a64, b64 = stored(a), stored(b)
    bound = vorn.gemm_relative_error_bound(data_type, 96, 32)
    exact, scale = np.matmul(a64, b64), np.matmul(np.abs(a64), np.abs(b64))
    assert_within(out, exact, scale, bound)
    report = vorn.check_gemm(plan, data_type, a, b)
    assert report.within_bound() and report.extents.rows == 48
    # Each output is bounded by the relative bound times its own scale, so the
    # worst ratio is the largest relative error over that bound.
    check = report.check
    assert check.values == out.size and check.non_finite_outputs == 0
    assert check.max_bound == pytest.approx(bound * scale.max(), rel=1e-12)
    assert check.max_bound_ratio == pytest.approx((np.abs(out - exact) / scale).max() / bound,
                                                  rel=1e-4)
    assert str(check) == (f"max abs error {check.max_absolute_error:.3e}, bound "
                          f"{check.max_bound:.3e}, worst error / bound "
                          f"{check.max_bound_ratio:.3e} over {out.size} values (within)")


def test_step_by_step_run_matches_emulate_gemm(f32_plan, f32_lowered, rng):
    a = random_matrix(rng, 48, 96)
    b = random_matrix(rng, 96, 128)
    machine = vorn.Machine(f32_plan.schedule.tile_count)
    vorn.write_matrix(machine, f32_plan.left, a, F32)
    vorn.write_matrix(machine, f32_plan.right, b, F32, weight=True)
    summary = machine.run(f32_lowered.programs)
    launches = sum(s.kind == "compute" for p in f32_lowered.programs for s in p.steps)
    assert summary.kernel_launches == launches
    assert summary.phases == len(f32_plan.schedule.phases)
    out = vorn.read_matrix(machine, f32_plan.output, F32)
    assert np.array_equal(out, vorn.emulate_gemm(f32_plan, F32, a, b))


def distributed_input(config, shift):
    """A schedule holding one A16 block per left block of the product, `shift` tiles away."""
    arena = vorn.MemoryArena(config.data_base, config.data_limit)
    plan = vorn.plan_appended_blocked_gemm_with_memory_policy(
        vorn.Schedule(tile_count=config.tile_count), config, vorn.MemoryPolicy([arena], [arena]))
    cursors = [vorn.VORN21_ORDINARY_LOW_MEMORY_BASE] * config.tile_count
    blocks, allocations = [], []
    for i, b in enumerate(plan.left):
        tile = (b.tile + shift) % config.tile_count
        size = b.rows * b.columns * 2
        blocks.append(vorn.BlockPlacement(
            tensor=i, tile=tile, address=cursors[tile], block_row=b.block_row,
            block_column=b.block_column, row_start=b.row_start, rows=b.rows,
            column_start=b.column_start, columns=b.columns))
        allocations.append(vorn.Allocation(i, tile, cursors[tile], size))
        cursors[tile] += size
    return vorn.Schedule(tile_count=config.tile_count, allocations=allocations), blocks


def test_appended_gemm_with_bias_matches_numpy(rng):
    config = vorn.BlockedGemmConfig(rows=48, inner_dimension=128, columns=128, tile_count=4,
                                    inner_block_dimension=64, row_block_dimension=12,
                                    data_type=F16)
    schedule, blocks = distributed_input(config, shift=2)
    appended = vorn.append_blocked_gemm_f16_with_a16_blocks(schedule, blocks, config)
    bias_blocks = vorn.append_bias_f16_c16(schedule, appended.output, config.data_base,
                                           config.data_limit)
    assert [b.column_start for b in bias_blocks] == [0, 64]
    assert vorn.verify_schedule(schedule) == []
    lowered = vorn.lower_schedule(schedule)

    x = random_matrix(rng, 48, 128)
    w = random_matrix(rng, 128, 128)
    bias = rng.uniform(-1, 1, 128).astype(np.float32)
    machine = vorn.Machine(config.tile_count)
    vorn.write_matrix(machine, blocks, x, F16)
    vorn.write_matrix(machine, appended.right, w, F16, weight=True)
    vorn.write_matrix(machine, bias_blocks, bias, F16)
    machine.run(lowered.programs)
    out = vorn.read_matrix(machine, appended.output, F16)

    x64, w64, b64 = (m.astype(np.float16).astype(np.float64) for m in (x, w, bias))
    bound = (1 + vorn.gemm_relative_error_bound(F16, 128, 64)) * (1 + 2**-24) * (1 + 2**-11) - 1
    assert_within(out, x64 @ w64 + b64, np.abs(x64) @ np.abs(w64) + np.abs(b64), bound)

    layer = vorn.LinearLayer(blocks, appended, bias_blocks)
    assert vorn.emulate_linear(layer, lowered.programs, 4, F16, seed=7).within_bound()
