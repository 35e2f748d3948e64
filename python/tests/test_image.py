"""Program images: built, written, loaded and run from Python."""

import os
import subprocess
import zlib

import numpy as np
import pytest

import vorn
from test_encoder import random_parameters


@pytest.fixture(scope="module")
def stack():
    config = vorn.EncoderLayerConfig(sequence=32, hidden=64, heads=4, feed_forward=128,
                                     tile_count=32, biases=True, norm=vorn.NormPlacement.Post)
    return vorn.plan_encoder_stack(config, 2)


def test_an_image_runs_as_the_emulation_does(stack, rng, tmp_path):
    layers = [random_parameters(rng, 64, 128) for _ in range(2)]
    image = vorn.encoder_image(stack, layers)
    path = tmp_path / "stack.vimg"
    assert image.save(path) == path.stat().st_size
    loaded = vorn.load_image(path)
    assert loaded == image == vorn.load_image(image.to_bytes())
    # The programs are exactly the ones lowered in memory.
    assert loaded.programs == vorn.lower_schedule(stack.schedule).programs
    names = [t.name for t in loaded.tensors]
    assert names[0] == "input" and names[-1] == "output"
    assert "layer1.qkv_weights" in names and "layer0.down_bias" in names
    assert loaded.tensors[0].values is None and loaded.tensors[0].shape == (32, 64)
    np.testing.assert_array_equal(loaded.tensors[1].values, layers[0]["qkv_weights"])
    assert loaded.tensors[-1].role == "output" and loaded.tensors[-1].placement == "row shards"

    x = rng.uniform(-1, 1, (32, 64)).astype(np.float32)
    outputs = vorn.run_image(loaded, {"input": x}, threads=2)
    emulated = vorn.emulate_encoder(stack, layers, x)
    assert list(outputs) == ["output"]
    np.testing.assert_array_equal(outputs["output"], emulated.output)


def test_inputs_must_be_given_named_and_shaped(stack, rng):
    image = vorn.encoder_image(stack)
    assert all(t.values is None for t in image.tensors)
    with pytest.raises(vorn.Error) as missing:
        vorn.run_image(image, {})
    assert (missing.value.origin, missing.value.variant) == ("emulation", "Matrix")
    assert missing.value.message == 'input "input" is not given'
    with pytest.raises(vorn.Error) as unknown:
        vorn.run_image(image, {"bias": np.zeros((1, 64), np.float32)}, seed=1)
    assert unknown.value.message == 'the image has no input named "bias"'
    with pytest.raises(vorn.Error) as shape:
        vorn.run_image(image, {"input": np.zeros((32, 32), np.float32)}, seed=1)
    assert shape.value.message == 'input "input" is 32 x 32, the image holds 32 x 64'
    # With a seed the missing weights are random and the run is repeatable.
    x = rng.uniform(-1, 1, (32, 64)).astype(np.float32)
    first = vorn.run_image(image, {"input": x}, seed=4)["output"]
    np.testing.assert_array_equal(first, vorn.run_image(image, {"input": x}, seed=4)["output"])
    assert np.isfinite(first).all()


def test_damaged_images_are_errors(stack):
    data = vorn.encoder_image(stack).to_bytes()
    cases = [
        (data[:20], "Truncated", "image of 20 bytes is shorter than its 32-byte header"),
        (b"NOTANIMG" + data[8:], "Format",
         'not a vorn program image: the file does not start with "VORNIMG"'),
        (data[:-1], "Truncated", None),
    ]
    for damaged, variant, message in cases:
        with pytest.raises(vorn.Error) as error:
            vorn.load_image(damaged)
        assert (error.value.origin, error.value.variant) == ("image", variant)
        if message is not None:
            assert error.value.message == message
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 1
    with pytest.raises(vorn.Error) as error:
        vorn.load_image(bytes(flipped))
    assert error.value.variant == "Checksum"
    assert str(error.value).startswith("program image is malformed: section ")
    # The header's own checksum is zlib's CRC-32, as documented.
    assert int.from_bytes(data[28:32], "little") == zlib.crc32(data[:28])
    with pytest.raises(vorn.Error) as missing:
        vorn.load_image("/nonexistent/stack.vimg")
    assert (missing.value.origin, missing.value.variant) == ("image", "File")


@pytest.mark.skipif("VORNC" not in os.environ, reason="vornc is not built")
def test_vornc_images_run_in_python(tmp_path, rng):
    path = tmp_path / "gemm.vimg"
    subprocess.run([os.environ["VORNC"], "gemm", "--rows", "48", "--inner", "96", "--columns",
                    "128", "--tiles", "4", "--type", "f32", "--row-block", "12",
                    "--inner-block", "32", "--image", str(path)],
                   check=True, capture_output=True)
    image = vorn.load_image(path)
    assert [(t.name, t.role, t.shape, t.encoding) for t in image.tensors] == [
        ("left", "input", (48, 96), "f32"), ("right", "input", (96, 128), "f32"),
        ("output", "output", (48, 128), "f32")]
    a = rng.uniform(-1, 1, (48, 96)).astype(np.float32)
    b = rng.uniform(-1, 1, (96, 128)).astype(np.float32)
    out = vorn.run_image(image, {"left": a, "right": b})["output"]
    expected = a.astype(np.float64) @ b.astype(np.float64)
    assert np.abs(out - expected).max() <= 1e-5 * np.abs(a).sum(axis=1).max()
