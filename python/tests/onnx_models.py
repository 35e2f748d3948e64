"""ONNX transformer-encoder models built the way the PyTorch and Hugging Face
exporters lay them out, a float64 numpy evaluation of the same stack, and a
runner that gets ONNX Runtime's answer for a model.

The importer tests feed these models to vorn; the builders and the runner are
checked against each other in test_onnx_models.py first, so that a mismatch in
an importer test points at the importer and not at the model that was built.

Every builder takes an ``np.random.Generator`` and draws its weights from it in
a fixed order, so one seed gives one model.
"""

import math
import os
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
ONNXRUNTIME_DIR = REPO_ROOT / "testing" / "onnxruntime"
RUNNER = ONNXRUNTIME_DIR / "run.js"

# The IR version that first carries each opset; ONNX Runtime and the checker
# refuse a model whose IR version is older than its opset needs.
_IR_FOR_OPSET = {17: 8, 18: 8, 19: 9, 20: 9, 21: 10, 22: 10}

GELU_KINDS = ("erf", "tanh", "op", "op_tanh")


def onnxruntime_missing():
    """Why ONNX Runtime cannot be run here, or None when it can."""
    if shutil.which("node") is None:
        return "node is not installed"
    if not (ONNXRUNTIME_DIR / "node_modules" / "onnxruntime-node").is_dir():
        return f"onnxruntime-node is not installed in {ONNXRUNTIME_DIR} (run scripts/setup)"
    return None


def run_onnxruntime(model: onnx.ModelProto, x: np.ndarray) -> np.ndarray:
    """Runs ``model`` on ``x`` (as float32) with ONNX Runtime's CPU provider."""
    node = shutil.which("node")
    if node is None:
        raise RuntimeError("node is not installed")
    with tempfile.TemporaryDirectory(prefix="vorn-ort-") as folder:
        model_file = os.path.join(folder, "model.onnx")
        input_file = os.path.join(folder, "input.npy")
        output_file = os.path.join(folder, "output.npy")
        with open(model_file, "wb") as f:
            f.write(model.SerializeToString())
        # '<f4' spelled out: a big-endian or float64 array would be refused.
        np.save(input_file, np.ascontiguousarray(x, dtype="<f4"))
        result = subprocess.run([node, str(RUNNER), model_file, input_file, output_file],
                                capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"ONNX Runtime failed ({result.returncode}): {result.stderr.strip()}")
        return np.load(output_file)


class _Graph:
    """Collects nodes and initializers under one name prefix, naming each
    node's output after the node as the PyTorch exporter does."""

    def __init__(self, prefix, opset):
        self.prefix = prefix
        self.opset = opset
        self.nodes = []
        self.initializers = []

    def constant(self, name, value, dtype=np.float32):
        full = self.prefix + name
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), full))
        return full

    def node(self, op, name, inputs, **attributes):
        full = self.prefix + name
        output = f"/{full}_output_0"
        self.nodes.append(helper.make_node(op, list(inputs), [output], name=full, **attributes))
        return output

    def reduce_mean_last(self, name, x):
        # ReduceMean took its axes as an attribute until opset 18 made them an input.
        if self.opset >= 18:
            axes = self.constant(name + "_axes", [-1], np.int64)
            return self.node("ReduceMean", name, [x, axes], keepdims=1)
        return self.node("ReduceMean", name, [x], axes=[-1], keepdims=1)


def _uniform(rng, bound, shape):
    return rng.uniform(-bound, bound, size=shape).astype(np.float32)


def _draw_norm(rng, hidden, affine):
    if not affine:
        return np.ones(hidden, np.float32), np.zeros(hidden, np.float32)
    return (1.0 + _uniform(rng, 0.25, hidden)).astype(np.float32), _uniform(rng, 0.125, hidden)


def _draw_linear(rng, fan_in, fan_out, biases):
    weight = _uniform(rng, 1.0 / math.sqrt(fan_in), (fan_in, fan_out))
    bias = _uniform(rng, 0.125, fan_out) if biases else np.zeros(fan_out, np.float32)
    return weight, bias


def _layer_norm(g, name, x, scale, shift, kind, epsilon):
    scale_name = g.constant(name + ".weight", scale)
    shift_name = g.constant(name + ".bias", shift)
    if kind == "op":
        return g.node("LayerNormalization", name + "/LayerNormalization", [x, scale_name, shift_name],
                      axis=-1, epsilon=float(epsilon))
    mean = g.reduce_mean_last(name + "/ReduceMean", x)
    centred = g.node("Sub", name + "/Sub", [x, mean])
    squared = g.node("Pow", name + "/Pow", [centred, g.constant(name + "/Pow_exponent", 2.0)])
    variance = g.reduce_mean_last(name + "/ReduceMean_1", squared)
    shifted = g.node("Add", name + "/Add", [variance, g.constant(name + "/epsilon", epsilon)])
    deviation = g.node("Sqrt", name + "/Sqrt", [shifted])
    normed = g.node("Div", name + "/Div", [centred, deviation])
    scaled = g.node("Mul", name + "/Mul", [normed, scale_name])
    return g.node("Add", name + "/Add_1", [scaled, shift_name])


def _linear(g, name, x, weight, bias, kind, biases):
    if kind == "gemm":
        # torch.nn.Linear on a 2-D input exports as Gemm with the weight kept
        # as [out, in].
        inputs = [x, g.constant(name + ".weight", np.ascontiguousarray(weight.T))]
        if biases:
            inputs.append(g.constant(name + ".bias", bias))
        return g.node("Gemm", name + "/Gemm", inputs, transB=1)
    y = g.node("MatMul", name + "/MatMul", [x, g.constant(name + ".weight", weight)])
    if biases:
        y = g.node("Add", name + "/Add", [y, g.constant(name + ".bias", bias)])
    return y


def _gelu(g, name, x, kind):
    if kind == "op":
        return g.node("Gelu", name + "/Gelu", [x], approximate="none")
    if kind == "op_tanh":
        return g.node("Gelu", name + "/Gelu", [x], approximate="tanh")
    if kind == "erf":
        scaled = g.node("Div", name + "/Div", [x, g.constant(name + "/sqrt2", math.sqrt(2.0))])
        erf = g.node("Erf", name + "/Erf", [scaled])
        one_plus = g.node("Add", name + "/Add", [erf, g.constant(name + "/one", 1.0)])
        product = g.node("Mul", name + "/Mul", [x, one_plus])
        return g.node("Mul", name + "/Mul_1", [product, g.constant(name + "/half", 0.5)])
    if kind == "tanh":
        cube = g.node("Pow", name + "/Pow", [x, g.constant(name + "/three", 3.0)])
        cubic = g.node("Mul", name + "/Mul", [cube, g.constant(name + "/cubic", 0.044715)])
        inner = g.node("Add", name + "/Add", [x, cubic])
        argument = g.node("Mul", name + "/Mul_1",
                          [inner, g.constant(name + "/sqrt_2_over_pi", math.sqrt(2.0 / math.pi))])
        tanh = g.node("Tanh", name + "/Tanh", [argument])
        one_plus = g.node("Add", name + "/Add_1", [tanh, g.constant(name + "/one", 1.0)])
        half_x = g.node("Mul", name + "/Mul_2", [x, g.constant(name + "/half", 0.5)])
        return g.node("Mul", name + "/Mul_3", [half_x, one_plus])
    raise ValueError(f"unknown gelu kind {kind!r}; one of {GELU_KINDS}")


def _attention(g, name, x, weights, biases_drawn, *, sequence, hidden, heads, linear, biases,
               batch_dim, mask):
    head = hidden // heads
    lead = [1] if batch_dim else []
    split_shape = g.constant(name + "/split_shape", lead + [sequence, heads, head], np.int64)
    # Queries and values go to [heads, S, d]; keys straight to [heads, d, S],
    # as exporters emit k.transpose(-1, -2) folded into the head split.
    to_heads = [0, 2, 1, 3] if batch_dim else [1, 0, 2]
    to_heads_transposed = [0, 2, 3, 1] if batch_dim else [1, 2, 0]
    split = {}
    for part, perm in (("query", to_heads), ("key", to_heads_transposed), ("value", to_heads)):
        y = _linear(g, f"{name}/{part}", x, weights[part], biases_drawn[part], linear, biases)
        y = g.node("Reshape", f"{name}/{part}/Reshape", [y, split_shape])
        split[part] = g.node("Transpose", f"{name}/{part}/Transpose", [y], perm=perm)
    scores = g.node("MatMul", name + "/MatMul", [split["query"], split["key"]])
    scores = g.node("Div", name + "/Div", [scores, g.constant(name + "/sqrt_head", math.sqrt(head))])
    if mask:
        mask_shape = lead + [1, 1, sequence]
        scores = g.node("Add", name + "/Add",
                        [scores, g.constant(name + "/mask", np.zeros(mask_shape, np.float32))])
    probabilities = g.node("Softmax", name + "/Softmax", [scores], axis=-1)
    context = g.node("MatMul", name + "/MatMul_1", [probabilities, split["value"]])
    context = g.node("Transpose", name + "/Transpose", [context], perm=to_heads)
    merged_shape = g.constant(name + "/merged_shape", lead + [sequence, hidden], np.int64)
    context = g.node("Reshape", name + "/Reshape", [context, merged_shape])
    return _linear(g, name + "/output", context, weights["output"], biases_drawn["output"], linear,
                   biases)


def _check(model):
    opset = model.opset_import[0].version
    # onnx 1.12 (Debian's) knows neither opset 18+ nor IR 9: its checker
    # rejects Gelu-20 and ReduceMean-18 as unregistered ops. Those models are
    # checked by ONNX Runtime loading them instead; a newer onnx checks them here.
    if opset <= onnx.defs.onnx_opset_version() and model.ir_version <= onnx.IR_VERSION:
        onnx.checker.check_model(model)


def _rename_output(model, old, new):
    for node in model.graph.node:
        node.output[:] = [new if name == old else name for name in node.output]
        node.input[:] = [new if name == old else name for name in node.input]


def encoder_model(rng, *, sequence=32, hidden=64, heads=4, feed_forward=256, layers=1, norm="pre",
                  biases=True, gelu="erf", layer_norm="op", linear="matmul", batch_dim=True,
                  mask=False, opset=17, epsilon=1e-5, norm_affine=True, name_prefix=""):
    """A stack of ``layers`` transformer encoder layers as an ONNX model.

    Returns ``(model, params)``: params holds, per layer, the same weights in
    vorn's layout (see numpy_encoder). Gelu ops need opset 20, so "op" and
    "op_tanh" raise a lower ``opset`` to 20.
    """
    if norm not in ("pre", "post"):
        raise ValueError(f"norm must be 'pre' or 'post', not {norm!r}")
    if gelu not in GELU_KINDS:
        raise ValueError(f"unknown gelu kind {gelu!r}; one of {GELU_KINDS}")
    if layer_norm not in ("op", "decomposed"):
        raise ValueError(f"layer_norm must be 'op' or 'decomposed', not {layer_norm!r}")
    if linear not in ("matmul", "gemm"):
        raise ValueError(f"linear must be 'matmul' or 'gemm', not {linear!r}")
    assert linear != "gemm" or not batch_dim, "Gemm is 2-D: linear='gemm' needs batch_dim=False"
    assert hidden % heads == 0, "hidden must split evenly into heads"
    if gelu in ("op", "op_tanh"):
        opset = max(opset, 20)
    if opset not in _IR_FOR_OPSET:
        raise ValueError(f"opset {opset} is not one of {sorted(_IR_FOR_OPSET)}")

    g = _Graph(name_prefix, opset)
    shape = ([1] if batch_dim else []) + [sequence, hidden]
    x = "input"
    params = []
    for index in range(layers):
        layer = f"layer{index}"
        # Drawn in module order, so a seed fixes every weight whatever the graph's shape.
        norm1 = _draw_norm(rng, hidden, norm_affine)
        attention_weights, attention_biases = {}, {}
        for part in ("query", "key", "value", "output"):
            attention_weights[part], attention_biases[part] = _draw_linear(rng, hidden, hidden, biases)
        norm2 = _draw_norm(rng, hidden, norm_affine)
        up_weight, up_bias = _draw_linear(rng, hidden, feed_forward, biases)
        down_weight, down_bias = _draw_linear(rng, feed_forward, hidden, biases)

        def attention(y):
            return _attention(g, f"{layer}/attention", y, attention_weights, attention_biases,
                              sequence=sequence, hidden=hidden, heads=heads, linear=linear,
                              biases=biases, batch_dim=batch_dim, mask=mask)

        def feed(y):
            y = _linear(g, f"{layer}/feed_forward/up", y, up_weight, up_bias, linear, biases)
            y = _gelu(g, f"{layer}/feed_forward/gelu", y, gelu)
            return _linear(g, f"{layer}/feed_forward/down", y, down_weight, down_bias, linear, biases)

        def layer_norm_of(which, y, weights):
            return _layer_norm(g, f"{layer}/{which}", y, weights[0], weights[1], layer_norm, epsilon)

        if norm == "pre":
            h = g.node("Add", f"{layer}/Add", [x, attention(layer_norm_of("norm1", x, norm1))])
            x = g.node("Add", f"{layer}/Add_1", [h, feed(layer_norm_of("norm2", h, norm2))])
        else:
            h = layer_norm_of("norm1", g.node("Add", f"{layer}/Add", [x, attention(x)]), norm1)
            x = layer_norm_of("norm2", g.node("Add", f"{layer}/Add_1", [h, feed(h)]), norm2)

        params.append({
            "qkv_weights": np.concatenate(
                [attention_weights[p] for p in ("query", "key", "value")], axis=1),
            "projection_weights": attention_weights["output"],
            "up_weights": up_weight,
            "down_weights": down_weight,
            "qkv_bias": np.concatenate(
                [attention_biases[p] for p in ("query", "key", "value")])[None, :],
            "projection_bias": attention_biases["output"][None, :],
            "up_bias": up_bias[None, :],
            "down_bias": down_bias[None, :],
            "norm1": np.stack(norm1),
            "norm2": np.stack(norm2),
        })

    graph = helper.make_graph(
        g.nodes, f"{name_prefix}encoder",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, shape)],
        initializer=g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)],
                              producer_name="vorn-tests")
    model.ir_version = _IR_FOR_OPSET[opset]
    _rename_output(model, x, "output")
    _check(model)
    return model, params


def _erf(x):
    return np.frompyfunc(math.erf, 1, 1)(x).astype(np.float64)


def numpy_encoder(x, params, *, heads, norm, gelu, epsilon=1e-5):
    """The encoder stack in float64: ``x`` is [S, hidden], ``params`` is what
    encoder_model returns. "op" GeLU is the erf form, "op_tanh" the tanh one."""
    if gelu not in GELU_KINDS:
        raise ValueError(f"unknown gelu kind {gelu!r}; one of {GELU_KINDS}")
    x = np.asarray(x, np.float64)
    sequence, hidden = x.shape
    head = hidden // heads

    def layer_norm(y, weights):
        weights = np.asarray(weights, np.float64)
        centred = y - y.mean(axis=-1, keepdims=True)
        variance = (centred * centred).mean(axis=-1, keepdims=True)
        return centred / np.sqrt(variance + epsilon) * weights[0] + weights[1]

    def gelu_of(y):
        if gelu in ("erf", "op"):
            return 0.5 * y * (1.0 + _erf(y / math.sqrt(2.0)))
        return 0.5 * y * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (y + 0.044715 * y**3)))

    def split(y):
        return y.reshape(sequence, heads, head).transpose(1, 0, 2)

    for p in params:
        p = {k: np.asarray(v, np.float64) for k, v in p.items()}

        def attention(y):
            qkv = y @ p["qkv_weights"] + p["qkv_bias"]
            q, k, v = (split(qkv[:, i * hidden:(i + 1) * hidden]) for i in range(3))
            scores = q @ k.transpose(0, 2, 1) / math.sqrt(head)
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            probabilities = scores / scores.sum(axis=-1, keepdims=True)
            context = (probabilities @ v).transpose(1, 0, 2).reshape(sequence, hidden)
            return context @ p["projection_weights"] + p["projection_bias"]

        def feed(y):
            return gelu_of(y @ p["up_weights"] + p["up_bias"]) @ p["down_weights"] + p["down_bias"]

        if norm == "pre":
            h = x + attention(layer_norm(x, p["norm1"]))
            x = h + feed(layer_norm(h, p["norm2"]))
        elif norm == "post":
            h = layer_norm(x + attention(x), p["norm1"])
            x = layer_norm(h + feed(h), p["norm2"])
        else:
            raise ValueError(f"norm must be 'pre' or 'post', not {norm!r}")
    return x


def softmax_axis_model(rng):
    """An encoder layer whose Softmax normalises over the heads (axis 1), not
    over the keys: valid ONNX, but not attention."""
    model, _ = encoder_model(rng)
    (softmax,) = [n for n in model.graph.node if n.op_type == "Softmax"]
    softmax.name = "attn/Softmax_3"
    del softmax.attribute[:]
    softmax.attribute.append(helper.make_attribute("axis", 1))
    _check(model)
    return model


def unsupported_operator_model(rng):
    """An encoder layer with a Sin applied to its result."""
    model, _ = encoder_model(rng)
    _rename_output(model, "output", "extra/Sin_input")
    model.graph.node.append(helper.make_node("Sin", ["extra/Sin_input"], ["output"], name="extra/Sin"))
    _check(model)
    return model


def wide_model(rng):
    """A valid encoder layer with hidden 96 (four heads of 24)."""
    model, _ = encoder_model(rng, hidden=96, heads=4)
    return model


def truncated_bytes(model):
    """The model's serialized bytes cut to half their length."""
    data = model.SerializeToString()
    return data[:len(data) // 2]
