"""ONNX encoders imported by vorn, run on the emulator and compared with ONNX
Runtime on the same input."""

import os
import subprocess
import tempfile

import numpy as np
import pytest

import vorn

onnx = pytest.importorskip("onnx")

import onnx_models  # noqa: E402  (only importable once onnx is)

missing = onnx_models.onnxruntime_missing()
needs_runtime = pytest.mark.skipif(missing is not None, reason=missing or "")

TILES = 64

ACCEPTED = {
    # BERT as exported: post-norm, biases everywhere, the erf GeLU decomposed.
    "bert-post-norm": dict(norm="post", gelu="erf"),
    # encoder_reference's layer: pre-norm, no biases, plain norms, tanh GeLU.
    "pre-norm-plain": dict(biases=False, gelu="tanh", norm_affine=False),
    "two-layer-stack": dict(layers=2, norm="post"),
    "decomposed-layer-norm": dict(layer_norm="decomposed", opset=18),
    "gemm-export": dict(linear="gemm", batch_dim=False),
    "gelu-operator": dict(gelu="op", mask=True),
}


def imported(model, **options):
    return vorn.import_onnx(model.SerializeToString(), tiles=TILES, **options)


@needs_runtime
@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_accepted_models_match_onnx_runtime(name):
    kwargs = ACCEPTED[name]
    rng = np.random.default_rng(abs(hash(name)) % 2**32)
    model, params = onnx_models.encoder_model(rng, **kwargs)
    stack = imported(model)

    config = stack.config
    assert (config.sequence, config.hidden, config.heads, config.feed_forward) == (32, 64, 4, 256)
    assert stack.layers == kwargs.get("layers", 1)
    assert config.norm == (vorn.NormPlacement.Post if kwargs.get("norm") == "post"
                           else vorn.NormPlacement.Pre)
    tanh = kwargs.get("gelu") == "tanh"
    assert config.gelu == (vorn.GeluFunction.Tanh if tanh else vorn.GeluFunction.Erf)
    assert config.biases == kwargs.get("biases", True)
    for got, want in zip(stack.parameters, params):
        for key, value in want.items():
            np.testing.assert_array_equal(got[key], value, err_msg=key)

    plan = vorn.plan_encoder_stack(config, stack.layers)
    shape = [1, 32, 64] if kwargs.get("batch_dim", True) else [32, 64]
    x = np.random.default_rng(5).uniform(-1, 1, shape).astype(np.float32)
    expected = onnx_models.run_onnxruntime(model, x)
    result = vorn.emulate_encoder(plan, stack.parameters, x, reference=expected)
    assert result.model.max_absolute_error == 0
    assert result.steps.within_bound()
    assert result.reference is not None and result.reference.within_bound(), result.reference
    # The bound is not so loose that anything passes: the output is far
    # closer to ONNX Runtime's than to a layer off by one percent.
    assert not vorn.emulate_encoder(plan, stack.parameters, x,
                                    reference=expected * 1.01).reference.within_bound()

    if name == "pre-norm-plain":
        # The same layer is encoder_reference's, whose check applies too.
        plain = vorn.emulate_encoder(plan, stack.parameters, x)
        assert plain.reference is not None and plain.reference.within_bound()


def error_of(call):
    with pytest.raises(vorn.Error) as caught:
        call()
    return caught.value


def test_refused_models_name_the_node_and_why():
    rng = np.random.default_rng(1)
    error = error_of(lambda: imported(onnx_models.softmax_axis_model(rng)))
    assert (error.origin, error.variant) == ("onnx", "Model")
    assert error.message == ("node 'attn/Softmax_3' (Softmax) over axis 1: only the last axis "
                             "is supported")

    error = error_of(lambda: imported(onnx_models.unsupported_operator_model(rng)))
    assert error.message.startswith("node 'extra/Sin' (Sin) is not supported")

    data = onnx_models.truncated_bytes(onnx_models.encoder_model(rng)[0])
    error = error_of(lambda: vorn.import_onnx(data))
    assert (error.origin, error.variant) == ("onnx", "File")
    assert str(error) == ("cannot read ONNX model: the bytes are not an ONNX model (truncated or "
                          "corrupt)")


def test_unplaceable_widths_are_refused_by_the_planner():
    stack = imported(onnx_models.wide_model(np.random.default_rng(2)))
    assert stack.config.hidden == 96
    error = error_of(lambda: vorn.plan_encoder_stack(stack.config, stack.layers))
    assert (error.origin, error.variant) == ("compile", "Graph")
    assert "divisible by 64" in error.message


def test_import_from_a_path(tmp_path):
    model, _ = onnx_models.encoder_model(np.random.default_rng(3))
    path = tmp_path / "model.onnx"
    path.write_bytes(model.SerializeToString())
    assert vorn.import_onnx(path, tiles=TILES) == imported(model)
    error = error_of(lambda: vorn.import_onnx(tmp_path / "missing.onnx"))
    assert error.variant == "File" and "cannot open" in error.message


@needs_runtime
@pytest.mark.skipif("VORNC" not in os.environ, reason="vornc is not built")
def test_vornc_onnx_writes_what_python_computes(tmp_path):
    model, _ = onnx_models.encoder_model(np.random.default_rng(4), norm="post")
    model_path = tmp_path / "model.onnx"
    model_path.write_bytes(model.SerializeToString())
    x = np.random.default_rng(6).uniform(-1, 1, (1, 32, 64)).astype(np.float32)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "ort.npy", onnx_models.run_onnxruntime(model, x))
    run = subprocess.run(
        [os.environ["VORNC"], "onnx", str(model_path), "--tiles", str(TILES), "--emulate",
         "--input", str(tmp_path / "x.npy"), "--output", str(tmp_path / "y.npy"),
         "--reference", str(tmp_path / "ort.npy"), "--image", str(tmp_path / "model.vimg")],
        capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 post-normalisation layer: hidden 64, 4 heads of 16, feed-forward 256" in run.stdout
    assert "reference check" in run.stdout
    y = np.load(tmp_path / "y.npy")
    assert y.shape == (1, 32, 64)
    stack = imported(model)
    plan = vorn.plan_encoder_stack(stack.config, stack.layers)
    np.testing.assert_array_equal(y[0], vorn.emulate_encoder(plan, stack.parameters, x).output)
    # The image carries the weights: it runs on the model's input alone, in
    # Python and with vornc run, to the same bits.
    names = stack.recognised.input_name, stack.recognised.output_name
    image = vorn.load_image(tmp_path / "model.vimg")
    assert image.programs == vorn.lower_schedule(plan.schedule).programs
    np.testing.assert_array_equal(vorn.run_image(image, {names[0]: x})[names[1]], y[0])
    listed = subprocess.run([os.environ["VORNC"], "run", str(tmp_path / "model.vimg")],
                            capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0 and f"input {names[0]}" in listed.stdout
    assert "values held" in listed.stdout
    ran = subprocess.run(
        [os.environ["VORNC"], "run", str(tmp_path / "model.vimg"), "--input",
         f"{names[0]}={tmp_path / 'x.npy'}", "--output", f"{names[1]}={tmp_path / 'z.npy'}"],
        capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "z.npy"), y[0])
