"""Each row-wise, attention and MLP planner emulated with numpy data against a numpy reference."""

import copy
import re

import numpy as np
import pytest

import vorn
from conftest import small_gemm_config

F16 = vorn.GemmDataType.f16()
F32 = vorn.GemmDataType.f32()


def half(m):
    """The values as FP16 stores them, in float64."""
    return np.asarray(m, np.float32).astype(np.float16).astype(np.float64)


def gelu(x):
    return 0.5 * x * (1 + np.tanh(0.7978846 * (x + 0.044715 * x ** 3)))


def lowered_machine(schedule):
    """A verified schedule's programs and a machine to run them on."""
    assert vorn.verify_schedule(schedule) == []
    return vorn.lower_schedule(schedule), vorn.Machine(schedule.tile_count)


def uniform(rng, *shape):
    return rng.uniform(-1, 1, shape).astype(np.float32)


def assert_close(out, ref, rtol, atol):
    assert out.dtype == np.float32 and np.isfinite(out).all()
    np.testing.assert_allclose(out, ref, rtol=rtol, atol=atol)


def test_layer_norm_matches_numpy(rng):
    config = vorn.AffineLayerNormConfig(rows=24, columns=64, row_block_dimension=6, tile_count=4,
                                        epsilon=1e-4)
    plan = vorn.plan_affine_layer_norm_f16(config)
    lowered, machine = lowered_machine(plan.schedule)
    x, affine = 3 * uniform(rng, 24, 64), uniform(rng, 2, 64)
    vorn.write_row_shards(machine, plan.input, x)
    vorn.write_row_shards(machine, plan.affine, affine)
    machine.run(lowered.programs)
    out = vorn.read_row_shards(machine, plan.output)

    x64, (scale, shift) = half(x), half(affine)
    mean = x64.mean(axis=1, keepdims=True)
    variance = ((x64 - mean) ** 2).mean(axis=1, keepdims=True)
    epsilon = vorn.epsilon_q30(1e-4) * 2.0 ** -30
    assert_close(out, (x64 - mean) / np.sqrt(variance + epsilon) * scale + shift, 4e-3, 4e-3)


def test_gelu_transition_of_gemm_output_matches_numpy(rng):
    config = small_gemm_config(F16)
    plan = vorn.plan_blocked_gemm(config)
    schedule = copy.deepcopy(plan.schedule)
    activation = vorn.append_c16_to_a16_blocks_gelu_f16(schedule, plan.output, config.data_base,
                                                        config.data_limit)
    assert [(b.row_start, b.column_start) for b in activation] == [
        (b.row_start, b.column_start) for b in plan.output]
    lowered, machine = lowered_machine(schedule)
    vorn.write_matrix(machine, plan.left, uniform(rng, 48, 96), F16)
    vorn.write_matrix(machine, plan.right, uniform(rng, 96, 128), F16, weight=True)
    machine.run(lowered.programs)
    product = vorn.read_matrix(machine, plan.output, F16)
    out = vorn.read_matrix(machine, activation, F16)
    assert_close(out, gelu(product.astype(np.float64)), 2e-3, 1e-4)


def row_shard_schedule(tile_count, rows, columns, row_block, shifts):
    """A schedule holding one resident row-sharded FP16 matrix per shift, shard s on tile
    (s + shift) mod tile_count, packed from the bottom of ordinary low memory."""
    cursors = [vorn.VORN21_ORDINARY_LOW_MEMORY_BASE] * tile_count
    matrices, allocations = [], []
    for shift in shifts:
        shards = []
        for s, start in enumerate(range(0, rows, row_block)):
            tile, size = (s + shift) % tile_count, row_block * columns * 2
            tensor = len(allocations)
            shards.append(vorn.RowShardPlacement(tile=tile, row_start=start, rows=row_block,
                                                 columns=columns, tensor=tensor,
                                                 address=cursors[tile]))
            allocations.append(vorn.Allocation(tensor, tile, cursors[tile], size))
            cursors[tile] += size
        matrices.append(shards)
    return vorn.Schedule(tile_count=tile_count, allocations=allocations), matrices


def test_residual_add_matches_numpy(rng):
    schedule, (destination, source) = row_shard_schedule(4, 24, 64, 6, shifts=(0, 1))
    result = vorn.append_add_f16_row_shards_in_place(schedule, destination, source)
    assert result == destination
    lowered, machine = lowered_machine(schedule)
    a, b = uniform(rng, 24, 64), uniform(rng, 24, 64)
    vorn.write_row_shards(machine, destination, a)
    vorn.write_row_shards(machine, source, b)
    summary = machine.run(lowered.programs)
    assert summary.transmissions > 0  # every source lives on another tile
    out = vorn.read_row_shards(machine, destination).astype(np.float64)
    exact = half(a) + half(b)
    assert (np.abs(out - exact) <= 2.0 ** -11 * np.abs(exact) + 2.0 ** -24).all()


def test_feed_forward_chain_matches_numpy(rng):
    plan = vorn.plan_feed_forward_f16(vorn.FeedForwardConfig(rows=24, hidden=64,
                                                             feed_forward=128, tile_count=4))
    chain = plan.chain
    lowered, machine = lowered_machine(plan.schedule)
    x, w1, w2 = uniform(rng, 24, 64), uniform(rng, 64, 128) / 8, uniform(rng, 128, 64) / 8
    b1, b2 = uniform(rng, 128), uniform(rng, 64)
    vorn.write_matrix(machine, chain.input, x, F16)
    vorn.write_matrix(machine, chain.up.right, w1, F16, weight=True)
    vorn.write_matrix(machine, chain.up_bias, b1, F16)
    vorn.write_matrix(machine, chain.down.right, w2, F16, weight=True)
    vorn.write_matrix(machine, chain.down_bias, b2, F16)
    machine.run(lowered.programs)
    out = vorn.read_matrix(machine, chain.down.output, F16)
    hidden = gelu(half(x) @ half(w1) + half(b1))
    assert_close(out, hidden @ half(w2) + half(b2), 1e-2, 1e-2)


def attention_reference(q, k, v, heads):
    q, k, v = half(q), half(k), half(v)
    d = q.shape[1] // heads
    out = np.empty_like(q)
    for h in range(heads):
        cols = slice(h * d, (h + 1) * d)
        scores = q[:, cols] @ k[:, cols].T / np.sqrt(d)
        weights = np.exp(scores - scores.max(axis=1, keepdims=True))
        out[:, cols] = (weights / weights.sum(axis=1, keepdims=True)) @ v[:, cols]
    return out


ATTENTION = dict(batch_size=1, sequence_length=32, hidden_size=64, attention_heads=2,
                 tile_count=8)


def test_flash_attention_matches_numpy(rng):
    plan = vorn.plan_flash_attention(vorn.FlashAttentionConfig(**ATTENTION))
    lowered, machine = lowered_machine(plan.schedule)
    q, k, v = uniform(rng, 32, 64), uniform(rng, 32, 64), uniform(rng, 32, 64)
    vorn.write_attention_operands(machine, plan, q, k, v)
    machine.run(lowered.programs)
    out = vorn.read_attention_output(machine, plan)
    assert_close(out, attention_reference(q, k, v, 2), 1e-2, 1e-2)


# 88 columns end in a panel of 8: row shards take any width.
@pytest.mark.parametrize("attention", [
    ATTENTION,
    dict(batch_size=1, sequence_length=17, hidden_size=88, attention_heads=4, tile_count=32),
])
def test_composed_attention_on_row_shards_matches_numpy(attention, rng):
    composed = vorn.compose_attention(vorn.FlashAttentionConfig(**attention))
    lowered, machine = lowered_machine(composed.schedule)
    rows, width = attention["sequence_length"], attention["hidden_size"]
    q, k, v = (uniform(rng, rows, width) for _ in range(3))
    vorn.write_row_shards(machine, composed.query, q)
    vorn.write_row_shards(machine, composed.key, k)
    vorn.write_row_shards(machine, composed.value, v)
    assert np.array_equal(vorn.read_row_shards(machine, composed.query), half(q))
    machine.run(lowered.programs)
    out = vorn.read_row_shards(machine, composed.output)
    assert_close(out, attention_reference(q, k, v, attention["attention_heads"]), 1e-2, 1e-2)


ONE_FORM = re.compile(r"max abs error \S+, bound \S+, worst error / bound \S+ over \d+ values "
                      r"\(within\)")


def test_every_emulation_reports_the_same_bounded_check():
    config = vorn.FlashAttentionConfig(**ATTENTION)
    attention = vorn.plan_flash_attention(config)
    composed = vorn.compose_attention(config)
    block = vorn.compose_attention_block(config)
    norm = vorn.plan_affine_layer_norm_f16(vorn.AffineLayerNormConfig(
        rows=24, columns=64, row_block_dimension=6, tile_count=4, epsilon=1e-4))
    ffn = vorn.plan_feed_forward_f16(vorn.FeedForwardConfig(rows=24, hidden=64,
                                                            feed_forward=128, tile_count=4))
    mlp = vorn.plan_blocked_mlp(vorn.BlockedMlpConfig(
        batch=24, width=64, layers=2, block_dimension=64, inner_block_dimension=64,
        row_block_dimension=12, tile_count=4, data_type=F16))

    def programs(schedule):
        return vorn.lower_schedule(schedule).programs

    reports = [
        vorn.emulate_attention(attention, programs(attention.schedule), seed=1),
        vorn.emulate_composed_attention(composed, programs(composed.schedule), seed=1),
        vorn.emulate_attention_block(block, programs(block.attention.schedule), seed=1),
        vorn.emulate_layer_norm(programs(norm.schedule), 4, norm.input,
                                [vorn.LayerNormStage(norm.affine, norm.output)],
                                vorn.epsilon_q30(1e-4), seed=2),
        vorn.emulate_feed_forward(ffn.chain, programs(ffn.schedule), 4, seed=3),
        vorn.emulate_mlp(mlp, programs(mlp.schedule), F16, seed=4),
    ]
    for report in reports:
        check = report.check
        assert report.within_bound() and check.within_bound(), repr(report)
        assert check.values > 0 and check.non_finite_outputs == 0
        assert 0 < check.max_bound_ratio <= 1 and 0 < check.max_absolute_error
        assert ONE_FORM.fullmatch(str(check)), str(check)
    assert reports[3].extents.stages == 1 and reports[4].extents.feed_forward == 128
    assert reports[5].extents.layers == 2


def test_attention_half_of_an_encoder_layer_matches_numpy(rng):
    block = vorn.compose_attention_block(vorn.FlashAttentionConfig(**ATTENTION), epsilon=1e-4)
    assert block.epsilon_q30 == vorn.epsilon_q30(1e-4)
    composed = block.attention
    lowered, machine = lowered_machine(composed.schedule)
    q, k, v, x = (uniform(rng, 32, 64) for _ in range(4))
    affine = uniform(rng, 2, 64)
    for shards, values in ((composed.query, q), (composed.key, k), (composed.value, v),
                           (block.input, x), (block.affine, affine)):
        vorn.write_row_shards(machine, shards, values)
    machine.run(lowered.programs)
    out = vorn.read_row_shards(machine, block.output)

    total = attention_reference(q, k, v, 2) + half(x)
    mean = total.mean(axis=1, keepdims=True)
    variance = ((total - mean) ** 2).mean(axis=1, keepdims=True)
    scale, shift = half(affine)
    normed = (total - mean) / np.sqrt(variance + block.epsilon_q30 * 2.0 ** -30)
    assert_close(out, normed * scale + shift, 2e-2, 2e-2)


def test_mlp_matches_numpy(rng):
    config = vorn.BlockedMlpConfig(batch=24, width=64, layers=2, block_dimension=64,
                                   inner_block_dimension=64, row_block_dimension=12,
                                   tile_count=4, data_type=F32)
    plan = vorn.plan_blocked_mlp(config)
    lowered, machine = lowered_machine(plan.schedule)
    x = uniform(rng, 24, 64)
    weights = [uniform(rng, 64, 64) / 4 for _ in plan.weights]
    vorn.write_matrix(machine, plan.input, x, F32)
    for blocks, w in zip(plan.weights, weights, strict=True):
        vorn.write_matrix(machine, blocks, w, F32, weight=True)
    machine.run(lowered.programs)
    out = vorn.read_matrix(machine, plan.output, F32)
    ref = x.astype(np.float64)
    for w in weights:
        ref = gelu(ref @ w)
    assert_close(out, ref, 1e-5, 1e-5)
    assert vorn.emulate_mlp(plan, lowered.programs, F32, seed=3).within_bound()
