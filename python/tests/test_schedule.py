"""Schedules and programs as Python objects: fields, rebuilding, JSON and verification."""

import copy
import json
import os
import subprocess

import pytest

import vorn
from conftest import small_gemm_config


def rebuilt(schedule):
    """The schedule rebuilt from its fields, every record through its constructor."""
    phases = []
    for p in schedule.phases:
        if p.kind == "exchange":
            phases.append(vorn.Phase.exchange([
                vorn.Transfer(t.source_tile, t.destination_tile, t.tensor, t.bytes)
                for t in p.transfers]))
        else:
            phases.append(vorn.Phase.compute(p.op, [
                vorn.KernelCommand(
                    c.tile, c.output, list(c.inputs), list(c.arguments),
                    vorn.SpecializationKey(c.specialization.operation, list(c.specialization.shape),
                                           c.specialization.worker_count, c.specialization.role,
                                           c.specialization.alignment),
                    dict(c.metadata))
                for c in p.commands]))
    allocations = [vorn.Allocation(a.tensor, a.tile, a.address, a.size, a.live_from, a.live_until,
                                   a.staging_phase) for a in schedule.allocations]
    layouts = [vorn.Layout(l.tensor, l.tiles, l.sharding, l.alignment) for l in schedule.layouts]
    return vorn.Schedule(tile_count=schedule.tile_count, layouts=layouts, phases=phases,
                         allocations=allocations, peak_sram=dict(schedule.peak_sram))


def test_planned_and_compiled_schedules_rebuild_equal(f32_plan):
    g = vorn.Graph()
    x = g.input("x", [32, 64])
    w = g.weight("w", [64, 64])
    y = g.gelu("y", g.matmul("xw", x, w))
    g.mark_output(y)
    compiled = vorn.compile(g)
    for schedule in (f32_plan.schedule, compiled):
        assert rebuilt(schedule) == schedule
        assert copy.deepcopy(schedule) == schedule
    assert compiled.layouts and compiled.layouts[0].sharding == vorn.Sharding.Rows
    changed = rebuilt(f32_plan.schedule)
    changed.allocations = changed.allocations[:-1]
    assert changed != f32_plan.schedule


def test_planning_is_deterministic(f32_plan, f32_lowered):
    again = vorn.plan_blocked_gemm(small_gemm_config(vorn.GemmDataType.f32()))
    assert again == f32_plan
    assert vorn.lower_schedule(again.schedule) == f32_lowered


def test_json_document_matches_the_objects(f32_plan, f32_lowered):
    schedule = f32_plan.schedule
    doc = json.loads(vorn.to_json(schedule, f32_lowered, {"kind": "test"}))
    assert (doc["format"], doc["version"], doc["workload"]) == ("vorn-schedule", 1, {"kind": "test"})
    assert doc["schedule"]["tile_count"] == schedule.tile_count
    assert [(a["tensor"], a["tile"], a["address"], a["size"], a["live_from"], a["live_until"],
             a["kind"], a.get("staging_phase")) for a in doc["schedule"]["allocations"]] == [
        (a.tensor, a.tile, a.address, a.size, a.live_from, a.live_until, a.kind, a.staging_phase)
        for a in schedule.allocations]
    for p, q in zip(doc["schedule"]["phases"], schedule.phases, strict=True):
        assert p["kind"] == q.kind
        if q.kind == "exchange":
            assert [(t["source_tile"], t["destination_tile"], t["tensor"], t["bytes"])
                    for t in p["transfers"]] == [
                (t.source_tile, t.destination_tile, t.tensor, t.bytes) for t in q.transfers]
        else:
            assert p["op"] == q.op
            assert [(c["tile"], c["output"], c["inputs"], c["arguments"], c["metadata"],
                     c["specialization"]["operation"]) for c in p["commands"]] == [
                (c.tile, c.output, list(c.inputs), list(c.arguments), c.metadata,
                 c.specialization.operation) for c in q.commands]
    assert [e["phase"] for e in doc["exchange_phases"]] == [e.phase for e in f32_lowered.exchanges]
    for p, q in zip(doc["programs"], f32_lowered.programs, strict=True):
        assert p["tile"] == q.tile
        for s, t in zip(p["steps"], q.steps, strict=True):
            assert (s["kind"], s["phase"]) == (t.kind, t.phase)
            if t.kind == "exchange":
                assert (s["epoch"], s["words"]) == (t.epoch, t.words)
            elif t.kind == "compute":
                assert (s["output_address"], s["input_addresses"]) == (
                    t.command.output_address, list(t.command.input_addresses))


@pytest.mark.skipif("VORNC" not in os.environ, reason="vornc was not built")
def test_json_bytes_equal_vornc(tmp_path):
    config = vorn.BlockedGemmConfig(rows=64, inner_dimension=64, columns=128, tile_count=8,
                                    data_type=vorn.GemmDataType.f16())
    out = tmp_path / "gemm.json"
    subprocess.run([os.environ["VORNC"], "gemm", "--rows", "64", "--inner", "64", "--columns",
                    "128", "--tiles", "8", "--type", "f16", "--json", str(out)],
                   check=True, capture_output=True)
    workload = {"kind": "gemm", "rows": 64, "inner_dimension": 64, "columns": 128, "type": "f16",
                "block_dimension": config.block_dimension,
                "inner_block_dimension": config.inner_block_dimension,
                "row_block_dimension": config.row_block_dimension,
                "tile_count": 8, "data_base": config.data_base, "data_limit": config.data_limit}
    plan = vorn.plan_blocked_gemm(config)
    text = vorn.to_json(plan.schedule, vorn.lower_schedule(plan.schedule), workload)
    assert text + "\n" == out.read_text()  # vornc ends the file with a newline


def test_programs_cover_every_tile_and_phase(f32_plan, f32_lowered):
    schedule = f32_plan.schedule
    assert [p.tile for p in f32_lowered.programs] == list(range(schedule.tile_count))
    compute_phases = {i for i, p in enumerate(schedule.phases) if p.kind == "compute"}
    for program in f32_lowered.programs:
        assert {s.phase for s in program.steps if s.kind != "exchange"} == compute_phases
        launches = [s.command for s in program.steps if s.kind == "compute"]
        assert all(c.output == next(k.output for k in schedule.phases[c.phase].commands
                                    if k.tile == program.tile and k.output == c.output)
                   for c in launches)


def test_verify_reports_overlap_of_rebuilt_schedule(f32_plan):
    assert vorn.verify_schedule(f32_plan.schedule) == []
    home = next(a for a in f32_plan.schedule.allocations if a.kind == "home")
    broken = copy.deepcopy(f32_plan.schedule)
    clash = vorn.Allocation(10**6, home.tile, home.address + 4, home.size, home.live_from,
                            home.live_until)
    broken.allocations = broken.allocations + [clash]
    violations = vorn.verify_schedule(broken)
    assert violations
    assert all(v.kind == vorn.ViolationKind.OverlappingAllocations for v in violations)
    assert all("1000000" in v.message for v in violations)


def test_compiled_graph_is_strictly_sound_and_lowers():
    g = vorn.Graph()
    x = g.input("x", [16, 32])
    n = g.layer_norm("norm", x, 1e-5)
    s = g.softmax("probs", n, 1)
    g.mark_output(s)
    assert [op.kind.name for op in g.ops] == ["layer_norm", "softmax"]
    assert g.tensors[s].kind == vorn.TensorKind.Output
    schedule = vorn.compile(g)
    assert vorn.verify_schedule(schedule, vorn.VerifyOptions.strict()) == []
    lowered = vorn.lower_schedule(schedule)
    assert len(lowered.programs) == schedule.tile_count
