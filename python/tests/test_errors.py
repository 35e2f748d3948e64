"""Library errors reach Python as vorn.Error with their variant and exact message."""

import pickle

import numpy as np
import pytest

import vorn
from conftest import small_gemm_config


def graph_with_inputs():
    g = vorn.Graph()
    a = g.input("a", [4, 8])
    b = g.weight("b", [3, 5])
    return g, a, b


def raise_unknown_input():
    g, a, _ = graph_with_inputs()
    g.add("sum", a, 99)


def raise_bad_matmul():
    g, a, b = graph_with_inputs()
    g.matmul("mm", a, b)


def raise_unknown_output():
    g, _, _ = graph_with_inputs()
    g.mark_output(7)


def raise_gemm_memory():
    vorn.plan_blocked_gemm(vorn.BlockedGemmConfig(
        rows=16384, inner_dimension=65504, columns=65472))


def raise_empty_topology():
    vorn.Topology.create([])


def raise_duplicate_topology():
    vorn.Topology.create([3, 3])


def raise_memory_write():
    vorn.Machine(2).write(1, 0xE7FFF, b"ab")


def raise_beyond_machine():
    vorn.Machine(2).read(5, 0, 4)


def raise_matrix_shape():
    plan = vorn.plan_blocked_gemm(small_gemm_config(vorn.GemmDataType.f32()))
    vorn.write_matrix(vorn.Machine(4), plan.left, np.zeros((3, 3), np.float32),
                      vorn.GemmDataType.f32())


def raise_command_tile():
    key = vorn.SpecializationKey("copy_u64", [1])
    command = vorn.KernelCommand(tile=5, output=0, inputs=[], arguments=[], specialization=key)
    schedule = vorn.Schedule(tile_count=2, phases=[vorn.Phase.compute(0, [command])])
    vorn.lower_schedule(schedule)


@pytest.mark.parametrize("call, origin, variant, message, display", [
    (raise_unknown_input, "compile", "Graph", "sum: unknown input",
     "invalid graph: sum: unknown input"),
    (raise_bad_matmul, "compile", "Graph", "mm: incompatible matmul [4, 8] x [3, 5]",
     "invalid graph: mm: incompatible matmul [4, 8] x [3, 5]"),
    (raise_unknown_output, "compile", "Graph", "unknown output tensor 7",
     "invalid graph: unknown output tensor 7"),
    (raise_gemm_memory, "compile", "Memory",
     "GEMM resident data exhausts tile 0: 0x1802a000 exceeds 0xe8000",
     "SRAM allocation failed: GEMM resident data exhausts tile 0: 0x1802a000 exceeds 0xe8000"),
    (raise_empty_topology, "exchange", "Tile", "logical tile 0 is out of range",
     "logical tile 0 is out of range"),
    (raise_duplicate_topology, "exchange", "DuplicateTile", "exchange endpoints must be distinct",
     "exchange endpoints must be distinct"),
    (raise_memory_write, "emulation", "Memory",
     "tile 1: 2-byte write at 0xe7fff leaves the 0xe8000-byte tile SRAM",
     "emulated memory access failed: tile 1: 2-byte write at 0xe7fff leaves the 0xe8000-byte "
     "tile SRAM"),
    (raise_beyond_machine, "emulation", "Memory", "tile 5 is beyond the machine's 2 tiles",
     "emulated memory access failed: tile 5 is beyond the machine's 2 tiles"),
    (raise_matrix_shape, "emulation", "Matrix",
     "left matrix is 3 x 3, the plan's blocks cover 48 x 96",
     "host matrix does not fit the plan: left matrix is 3 x 3, the plan's blocks cover 48 x 96"),
    (raise_command_tile, "compile", "Graph", "compute command tile 5 exceeds tile count 2",
     "invalid graph: compute command tile 5 exceeds tile count 2"),
])
def test_library_errors_carry_variant_and_exact_message(call, origin, variant, message, display):
    with pytest.raises(vorn.Error) as caught:
        call()
    error = caught.value
    assert (error.origin, error.variant, error.message, str(error)) == (
        origin, variant, message, display)


def test_error_is_an_exception_that_survives_pickling():
    assert issubclass(vorn.Error, Exception)
    with pytest.raises(vorn.Error) as caught:
        raise_bad_matmul()
    copy = pickle.loads(pickle.dumps(caught.value))
    assert (copy.origin, copy.variant, copy.message, str(copy)) == (
        "compile", "Graph", caught.value.message, str(caught.value))


def test_failed_builder_leaves_the_graph_unchanged():
    g, a, b = graph_with_inputs()
    before = [t.name for t in g.tensors], len(g.ops)
    with pytest.raises(vorn.Error):
        g.matmul("mm", a, b)
    assert ([t.name for t in g.tensors], len(g.ops)) == before


def test_failed_append_leaves_the_schedule_unchanged():
    schedule = vorn.Schedule(tile_count=4)
    config = small_gemm_config(vorn.GemmDataType.f32())
    with pytest.raises(vorn.Error) as caught:
        vorn.append_blocked_gemm_f16_with_a16_blocks(schedule, [], config)
    assert caught.value.message == "A16 block composition requires an FP16 GEMM"
    assert schedule == vorn.Schedule(tile_count=4)


def test_bad_python_arguments_are_type_errors_not_crashes():
    with pytest.raises(TypeError):
        vorn.Machine(-1)
    with pytest.raises(ValueError):
        vorn.write_matrix(vorn.Machine(1), [], np.zeros((1, 1, 1)), vorn.GemmDataType.f32())
