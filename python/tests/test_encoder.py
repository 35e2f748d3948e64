"""Planned encoder layers run on the emulator with numpy weights, against numpy."""

import math

import numpy as np
import pytest

import vorn


def layer_norm(x, pair, epsilon=1e-5):
    mean = x.mean(axis=1, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    return (x - mean) / np.sqrt(variance + epsilon) * pair[0] + pair[1]


def gelu(x):
    return 0.5 * x * (1.0 + np.tanh(0.7978846 * (x + 0.044715 * x ** 3)))


def attention(q, k, v, heads):
    out = np.empty_like(q)
    d = q.shape[1] // heads
    for h in range(heads):
        cols = slice(h * d, (h + 1) * d)
        scores = q[:, cols] @ k[:, cols].T / math.sqrt(d)
        weights = np.exp(scores - scores.max(axis=1, keepdims=True))
        weights /= weights.sum(axis=1, keepdims=True)
        out[:, cols] = weights @ v[:, cols]
    return out


def numpy_layer(x, p, heads, post):
    """The layer in float64 from the parameters as the tiles store them."""
    half = {k: v.astype(np.float16).astype(np.float64) for k, v in p.items()}
    x = x.astype(np.float16).astype(np.float64)
    h = x.shape[1]
    normed = x if post else layer_norm(x, half["norm1"])
    qkv = normed @ half["qkv_weights"] + half["qkv_bias"]
    attended = attention(qkv[:, :h], qkv[:, h:2 * h], qkv[:, 2 * h:], heads)
    residual = x + attended @ half["projection_weights"] + half["projection_bias"]
    if post:
        residual = layer_norm(residual, half["norm1"])
    fed = residual if post else layer_norm(residual, half["norm2"])
    up = gelu(fed @ half["up_weights"] + half["up_bias"])
    out = residual + up @ half["down_weights"] + half["down_bias"]
    return layer_norm(out, half["norm2"]) if post else out


def random_parameters(rng, hidden, feed_forward):
    def uniform(rows, columns, spread):
        return rng.uniform(-spread, spread, (rows, columns)).astype(np.float32)
    norm = lambda: np.vstack([1 + uniform(1, hidden, 0.25), uniform(1, hidden, 0.125)])
    return {
        "qkv_weights": uniform(hidden, 3 * hidden, hidden ** -0.5),
        "projection_weights": uniform(hidden, hidden, hidden ** -0.5),
        "up_weights": uniform(hidden, feed_forward, hidden ** -0.5),
        "down_weights": uniform(feed_forward, hidden, feed_forward ** -0.5),
        "qkv_bias": uniform(1, 3 * hidden, 0.125),
        "projection_bias": uniform(1, hidden, 0.125),
        "up_bias": uniform(1, feed_forward, 0.125),
        "down_bias": uniform(1, hidden, 0.125),
        "norm1": norm(),
        "norm2": norm(),
    }


@pytest.mark.parametrize("norm", [vorn.NormPlacement.Pre, vorn.NormPlacement.Post])
def test_a_layer_computes_what_numpy_computes(rng, norm):
    config = vorn.EncoderLayerConfig(sequence=32, hidden=64, heads=4, feed_forward=128,
                                     tile_count=32, biases=True, norm=norm)
    plan = vorn.plan_encoder_layer(config)
    assert plan.config.row_block > 0 and len(plan.layers) == 1
    parameters = random_parameters(rng, 64, 128)
    x = rng.uniform(-1, 1, (32, 64)).astype(np.float32)
    result = vorn.emulate_encoder(plan, [parameters], x)
    assert result.within_bound(), (str(result.model), str(result.steps))
    assert result.model.max_absolute_error == 0
    expected = numpy_layer(x, parameters, 4, norm == vorn.NormPlacement.Post)
    # FP16 activations: a few units of 2^-11 of the output's scale.
    scale = np.abs(expected).max()
    assert np.abs(result.output - expected).max() <= 2 ** -6 * scale


def test_a_stack_chains_its_layers(rng):
    config = vorn.EncoderLayerConfig(sequence=24, hidden=64, heads=2, feed_forward=64,
                                     tile_count=16)
    plan = vorn.plan_encoder_stack(config, 2)
    assert plan.layers[1].input == plan.layers[0].output
    layers = [random_parameters(rng, 64, 64) for _ in range(2)]
    for p in layers:
        for key in ("qkv_bias", "projection_bias", "up_bias", "down_bias"):
            p[key] = np.zeros_like(p[key])
    x = rng.uniform(-1, 1, (24, 64)).astype(np.float32)
    result = vorn.emulate_encoder(plan, layers, x)
    assert result.within_bound() and result.reference is None
    expected = numpy_layer(numpy_layer(x, layers[0], 2, False).astype(np.float32), layers[1], 2,
                           False)
    assert np.abs(result.output - expected).max() <= 2 ** -5 * np.abs(expected).max()


def test_bad_configurations_and_parameters_are_refused():
    with pytest.raises(vorn.Error, match="encoder layer requires"):
        vorn.plan_encoder_layer(vorn.EncoderLayerConfig(hidden=96))
    plan = vorn.plan_encoder_layer(vorn.EncoderLayerConfig())
    with pytest.raises(ValueError, match="qkv_weights"):
        vorn.emulate_encoder(plan, [{}], np.zeros((32, 64), np.float32))
