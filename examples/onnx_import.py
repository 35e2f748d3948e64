"""Build a small BERT-style encoder as an ONNX model, import it with vorn, run
it on the emulator and compare the output with ONNX Runtime's.

    PYTHONPATH=build/debug/python /usr/bin/python3 examples/onnx_import.py

The model is built with the test suite's builder (python/tests/onnx_models.py,
the node forms PyTorch and Hugging Face exporters emit); any encoder exported
to ONNX in those forms imports the same way.
"""

import pathlib
import sys

import numpy as np

import vorn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
import onnx_models  # noqa: E402

# Two post-normalisation layers with biases and the erf GeLU, as BERT is
# exported: input [1, 32, 64], 4 heads, feed-forward 256.
model, _ = onnx_models.encoder_model(np.random.default_rng(0), layers=2, norm="post")

stack = vorn.import_onnx(model.SerializeToString(), tiles=64)
config = stack.config
print(f"recognised {stack.layers} layers: sequence {config.sequence}, hidden {config.hidden}, "
      f"{config.heads} heads, feed-forward {config.feed_forward}, {config.norm}, {config.gelu}")

plan = vorn.plan_encoder_stack(config, stack.layers)
x = np.random.default_rng(1).uniform(-1, 1, (1, 32, 64)).astype(np.float32)
expected = onnx_models.run_onnxruntime(model, x)[0]
result = vorn.emulate_encoder(plan, stack.parameters, x, reference=expected)

worst = float(np.abs(result.output - expected).max())
print(f"largest difference from ONNX Runtime: {worst:.3e}")
print(f"reference check: {result.reference}")
sys.exit(0 if result.within_bound() else 1)
