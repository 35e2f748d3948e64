"""The ONNX model builders against ONNX Runtime and their own numpy reference.

The importer tests trust both: a builder that emitted the wrong graph, or a
reference that computed the wrong stack, would make them pass or fail for the
wrong reason. Nothing here imports vorn.
"""

import math
import os
import subprocess

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")

import onnx_models  # noqa: E402  (only importable once onnx is)

missing = onnx_models.onnxruntime_missing()
needs_runtime = pytest.mark.skipif(missing is not None, reason=missing or "")

# float32 against float64 lands near 2e-7 of the output's largest magnitude.
# The bound sits well above that yet below the 4e-5 that separates the erf GeLU
# from its tanh approximation (test_tolerance_tells_gelu_forms_apart), so a
# builder that emitted the wrong form would fail.
TOLERANCE = 1e-5


def relative_error(actual, expected):
    return float(np.abs(actual - expected).max() / np.abs(expected).max())


def random_input(seed, sequence, hidden):
    return np.random.default_rng(seed).standard_normal((sequence, hidden)).astype(np.float32)


VARIANTS = {
    "pre-erf": dict(),
    "post-erf": dict(norm="post"),
    "pre-tanh-decomposed": dict(gelu="tanh", layer_norm="decomposed"),
    "post-tanh-decomposed": dict(norm="post", gelu="tanh", layer_norm="decomposed"),
    "gelu-op": dict(gelu="op"),
    "gelu-op-tanh-post": dict(gelu="op_tanh", norm="post"),
    "gelu-op-decomposed": dict(gelu="op", layer_norm="decomposed"),
    "decomposed-opset18": dict(layer_norm="decomposed", opset=18),
    "gemm": dict(linear="gemm", batch_dim=False),
    "gemm-no-bias-mask-post": dict(linear="gemm", batch_dim=False, biases=False, mask=True,
                                   norm="post"),
    "unbatched-mask": dict(batch_dim=False, mask=True),
    "two-layers-mask": dict(layers=2, mask=True),
    "two-layers-post-plain-norm": dict(layers=2, norm="post", norm_affine=False, biases=False,
                                       layer_norm="decomposed", epsilon=1e-3),
    "small-prefixed": dict(sequence=16, hidden=32, heads=2, feed_forward=48, epsilon=1e-3,
                           name_prefix="encoder/"),
}


@needs_runtime
@pytest.mark.parametrize("options", VARIANTS.values(), ids=VARIANTS.keys())
def test_runtime_matches_numpy_reference(options):
    model, params = onnx_models.encoder_model(np.random.default_rng(7), **options)
    sequence = options.get("sequence", 32)
    hidden = options.get("hidden", 64)
    x = random_input(11, sequence, hidden)
    batch_dim = options.get("batch_dim", True)
    y = onnx_models.run_onnxruntime(model, x[None] if batch_dim else x)
    assert y.dtype == np.float32
    assert y.shape == ((1, sequence, hidden) if batch_dim else (sequence, hidden))
    expected = onnx_models.numpy_encoder(
        x, params, heads=options.get("heads", 4), norm=options.get("norm", "pre"),
        gelu=options.get("gelu", "erf"), epsilon=options.get("epsilon", 1e-5))
    assert relative_error(y.reshape(sequence, hidden), expected) < TOLERANCE


def test_tolerance_tells_gelu_forms_apart():
    _, params = onnx_models.encoder_model(np.random.default_rng(7))
    x = random_input(11, 32, 64)
    erf = onnx_models.numpy_encoder(x, params, heads=4, norm="pre", gelu="erf")
    tanh = onnx_models.numpy_encoder(x, params, heads=4, norm="pre", gelu="tanh")
    assert relative_error(tanh, erf) > 2 * TOLERANCE
    assert np.array_equal(onnx_models.numpy_encoder(x, params, heads=4, norm="pre", gelu="op"), erf)
    assert np.array_equal(
        onnx_models.numpy_encoder(x, params, heads=4, norm="pre", gelu="op_tanh"), tanh)


@needs_runtime
def test_runtime_sees_the_tanh_form():
    # The runtime's tanh-form model must land off the erf reference; otherwise
    # the "tanh" builder would be emitting the erf graph unnoticed.
    model, params = onnx_models.encoder_model(np.random.default_rng(7), gelu="tanh")
    x = random_input(11, 32, 64)
    y = onnx_models.run_onnxruntime(model, x[None])[0]
    erf = onnx_models.numpy_encoder(x, params, heads=4, norm="pre", gelu="erf")
    assert relative_error(y, erf) > TOLERANCE


def test_params_layout_and_initializers_agree():
    model, params = onnx_models.encoder_model(np.random.default_rng(3), hidden=32, heads=2,
                                              feed_forward=48, layers=2)
    assert len(params) == 2
    shapes = {"qkv_weights": (32, 96), "projection_weights": (32, 32), "up_weights": (32, 48),
              "down_weights": (48, 32), "qkv_bias": (1, 96), "projection_bias": (1, 32),
              "up_bias": (1, 48), "down_bias": (1, 32), "norm1": (2, 32), "norm2": (2, 32)}
    initializers = {t.name: onnx.numpy_helper.to_array(t) for t in model.graph.initializer}
    for index, layer in enumerate(params):
        assert {k: v.shape for k, v in layer.items()} == shapes
        assert all(v.dtype == np.float32 for v in layer.values())
        prefix = f"layer{index}/attention/"
        for column, part in enumerate(("query", "key", "value")):
            np.testing.assert_array_equal(layer["qkv_weights"][:, 32 * column:32 * (column + 1)],
                                          initializers[f"{prefix}{part}.weight"])
            np.testing.assert_array_equal(layer["qkv_bias"][0, 32 * column:32 * (column + 1)],
                                          initializers[f"{prefix}{part}.bias"])
        np.testing.assert_array_equal(layer["norm2"][0], initializers[f"layer{index}/norm2.weight"])
        np.testing.assert_array_equal(layer["norm2"][1], initializers[f"layer{index}/norm2.bias"])
        # The draws stay inside their stated ranges.
        assert np.abs(layer["up_weights"]).max() <= 1 / math.sqrt(32)
        assert np.abs(layer["down_weights"]).max() <= 1 / math.sqrt(48)
        assert np.abs(layer["up_bias"]).max() <= 1 / 8
        assert np.abs(layer["norm1"][0] - 1).max() <= 1 / 4
        assert np.abs(layer["norm1"][1]).max() <= 1 / 8
    assert not np.array_equal(params[0]["qkv_weights"], params[1]["qkv_weights"])


def test_without_biases_or_norm_affine_params_are_neutral():
    model, params = onnx_models.encoder_model(np.random.default_rng(3), biases=False,
                                              norm_affine=False)
    (layer,) = params
    for name in ("qkv_bias", "projection_bias", "up_bias", "down_bias"):
        assert not layer[name].any()
    for name in ("norm1", "norm2"):
        assert (layer[name][0] == 1).all() and not layer[name][1].any()
    assert "Add" not in {n.op_type for n in model.graph.node if "/query/" in n.name}


def test_same_seed_same_model():
    first, _ = onnx_models.encoder_model(np.random.default_rng(5), gelu="tanh", mask=True)
    second, _ = onnx_models.encoder_model(np.random.default_rng(5), gelu="tanh", mask=True)
    third, _ = onnx_models.encoder_model(np.random.default_rng(6), gelu="tanh", mask=True)
    assert first.SerializeToString() == second.SerializeToString()
    assert first.SerializeToString() != third.SerializeToString()


def ops_of(model):
    return [n.op_type for n in model.graph.node]


def test_graph_shapes_the_exporters_use():
    model, _ = onnx_models.encoder_model(np.random.default_rng(1), mask=True)
    names = {n.name: n for n in model.graph.node}
    assert (model.opset_import[0].version, model.ir_version) == (17, 8)
    assert "layer0/attention/query/MatMul" in names
    assert "layer0/attention/Softmax" in names
    perm = {n.name: list(n.attribute[0].ints) for n in model.graph.node if n.op_type == "Transpose"}
    assert perm["layer0/attention/query/Transpose"] == [0, 2, 1, 3]
    assert perm["layer0/attention/key/Transpose"] == [0, 2, 3, 1]
    assert perm["layer0/attention/value/Transpose"] == [0, 2, 1, 3]
    assert ops_of(model).count("LayerNormalization") == 2
    assert ops_of(model).count("Softmax") == 1
    assert [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim] == [1, 32, 64]
    assert [d.dim_value for d in model.graph.output[0].type.tensor_type.shape.dim] == [1, 32, 64]
    assert model.graph.node[-1].output[0] == "output"
    initializers = {t.name: t for t in model.graph.initializer}
    assert list(initializers["layer0/attention/mask"].dims) == [1, 1, 1, 32]


def test_gelu_forms():
    erf, _ = onnx_models.encoder_model(np.random.default_rng(1), gelu="erf")
    assert ops_of(erf).count("Erf") == 1 and "Gelu" not in ops_of(erf)
    tanh, _ = onnx_models.encoder_model(np.random.default_rng(1), gelu="tanh")
    gelu_ops = [n.op_type for n in tanh.graph.node if "/gelu/" in n.name]
    assert gelu_ops == ["Pow", "Mul", "Add", "Mul", "Tanh", "Add", "Mul", "Mul"]
    for kind, approximate in (("op", b"none"), ("op_tanh", b"tanh")):
        model, _ = onnx_models.encoder_model(np.random.default_rng(1), gelu=kind)
        assert (model.opset_import[0].version, model.ir_version) == (20, 9)
        (gelu,) = [n for n in model.graph.node if n.op_type == "Gelu"]
        assert gelu.attribute[0].s == approximate


def test_decomposed_layer_norm_by_opset():
    for opset, attribute in ((17, True), (18, False)):
        model, _ = onnx_models.encoder_model(np.random.default_rng(1), layer_norm="decomposed",
                                             opset=opset)
        assert "LayerNormalization" not in ops_of(model)
        means = [n for n in model.graph.node if n.op_type == "ReduceMean"]
        assert len(means) == 4
        for node in means:
            assert (len(node.input) == 1) == attribute
            assert any(a.name == "axes" for a in node.attribute) == attribute
        norm1 = [n.op_type for n in model.graph.node if n.name.startswith("layer0/norm1/")]
        assert norm1 == ["ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul",
                         "Add"]


def test_gemm_and_unbatched_layout():
    model, _ = onnx_models.encoder_model(np.random.default_rng(1), linear="gemm", batch_dim=False,
                                         mask=True)
    gemms = [n for n in model.graph.node if n.op_type == "Gemm"]
    assert len(gemms) == 6
    assert all(len(n.input) == 3 for n in gemms)
    initializers = {t.name: t for t in model.graph.initializer}
    assert list(initializers["layer0/feed_forward/up.weight"].dims) == [256, 64]
    assert list(initializers["layer0/attention/mask"].dims) == [1, 1, 32]
    perm = {n.name: list(n.attribute[0].ints) for n in model.graph.node if n.op_type == "Transpose"}
    assert perm["layer0/attention/key/Transpose"] == [1, 2, 0]
    bare, _ = onnx_models.encoder_model(np.random.default_rng(1), linear="gemm", batch_dim=False,
                                        biases=False)
    assert all(len(n.input) == 2 for n in bare.graph.node if n.op_type == "Gemm")
    with pytest.raises(AssertionError):
        onnx_models.encoder_model(np.random.default_rng(1), linear="gemm", batch_dim=True)


def test_name_prefix_reaches_every_node_and_initializer():
    model, _ = onnx_models.encoder_model(np.random.default_rng(1), name_prefix="enc/",
                                         layer_norm="decomposed", layers=2)
    assert all(n.name.startswith("enc/layer") for n in model.graph.node)
    assert all(t.name.startswith("enc/layer") for t in model.graph.initializer)
    assert len({n.name for n in model.graph.node}) == len(model.graph.node)


@needs_runtime
def test_softmax_axis_model():
    model = onnx_models.softmax_axis_model(np.random.default_rng(4))
    (softmax,) = [n for n in model.graph.node if n.op_type == "Softmax"]
    assert softmax.name == "attn/Softmax_3"
    assert [(a.name, a.i) for a in softmax.attribute] == [("axis", 1)]
    # Same weights, normal attention: the runtime must see the changed axis.
    normal, _ = onnx_models.encoder_model(np.random.default_rng(4))
    x = random_input(2, 32, 64)[None]
    assert relative_error(onnx_models.run_onnxruntime(model, x),
                          onnx_models.run_onnxruntime(normal, x)) > 1e-3


@needs_runtime
def test_unsupported_operator_model():
    model = onnx_models.unsupported_operator_model(np.random.default_rng(4))
    last = model.graph.node[-1]
    assert (last.op_type, last.name, list(last.output)) == ("Sin", "extra/Sin", ["output"])
    _, params = onnx_models.encoder_model(np.random.default_rng(4))
    x = random_input(2, 32, 64)
    expected = np.sin(onnx_models.numpy_encoder(x, params, heads=4, norm="pre", gelu="erf"))
    y = onnx_models.run_onnxruntime(model, x[None])[0]
    assert np.abs(y - expected).max() < TOLERANCE


@needs_runtime
def test_wide_model_is_a_valid_encoder():
    model = onnx_models.wide_model(np.random.default_rng(4))
    _, params = onnx_models.encoder_model(np.random.default_rng(4), hidden=96, heads=4)
    x = random_input(2, 32, 96)
    y = onnx_models.run_onnxruntime(model, x[None])[0]
    expected = onnx_models.numpy_encoder(x, params, heads=4, norm="pre", gelu="erf")
    assert relative_error(y, expected) < TOLERANCE


def test_truncated_bytes():
    model, _ = onnx_models.encoder_model(np.random.default_rng(4))
    whole = model.SerializeToString()
    cut = onnx_models.truncated_bytes(model)
    assert cut == whole[:len(whole) // 2]
    with pytest.raises(Exception):
        onnx.load_from_string(cut)


def run_runner(tmp_path, array=None, raw=None, extra_args=None):
    model, _ = onnx_models.encoder_model(np.random.default_rng(1), sequence=4, hidden=8, heads=2,
                                         feed_forward=8)
    model_file = tmp_path / "model.onnx"
    model_file.write_bytes(model.SerializeToString())
    input_file = tmp_path / "input.npy"
    if raw is not None:
        input_file.write_bytes(raw)
    else:
        np.save(input_file, array)
    output_file = tmp_path / "output.npy"
    args = [str(model_file), str(input_file), str(output_file)] if extra_args is None else extra_args
    result = subprocess.run(["node", str(onnx_models.RUNNER), *args], capture_output=True,
                            text=True, timeout=60)
    return result, output_file


def npy_bytes(array, version):
    import io
    buffer = io.BytesIO()
    np.lib.format.write_array(buffer, array, version=version)
    return buffer.getvalue()


@needs_runtime
@pytest.mark.parametrize("version", [(1, 0), (2, 0)])
def test_runner_reads_both_header_versions(tmp_path, version):
    x = random_input(3, 4, 8)[None]
    outputs = []
    for header in (version, (1, 0)):
        folder = tmp_path / f"v{header[0]}"
        folder.mkdir(exist_ok=True)
        result, output_file = run_runner(folder, raw=npy_bytes(x, header))
        assert result.returncode == 0, result.stderr
        with open(output_file, "rb") as f:
            assert np.lib.format.read_magic(f) == (1, 0)
        outputs.append(np.load(output_file))
    y = outputs[0]
    assert y.shape == (1, 4, 8) and y.dtype == np.dtype("<f4")
    assert np.isfinite(y).all() and np.abs(y).max() > 0.1
    # The answer is the same whichever header carried the input.
    assert np.array_equal(outputs[1], y)


REFUSED = {
    "float64": (dict(array=np.zeros((1, 4, 8))), "not little-endian float32"),
    "big-endian": (dict(array=np.zeros((1, 4, 8), ">f4")), "not little-endian float32"),
    "fortran": (dict(array=np.asfortranarray(np.zeros((4, 8), np.float32))), "Fortran"),
    "version-3": (dict(raw=npy_bytes(np.zeros((1, 4, 8), np.float32), (3, 0))), "version 3.0"),
    "short-data": (dict(raw=npy_bytes(np.zeros((1, 4, 8), np.float32), (1, 0))[:-4]), "bytes"),
    "not-npy": (dict(raw=b"PK\x03\x04 not a numpy file"), "not a .npy"),
    "arguments": (dict(array=np.zeros((1, 4, 8), np.float32), extra_args=["only-one"]), "usage"),
}


@needs_runtime
@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_runner_refuses(tmp_path, case):
    kwargs, message = case
    result, output_file = run_runner(tmp_path, **kwargs)
    assert result.returncode == 1
    assert message in result.stderr
    assert not os.path.exists(output_file)
