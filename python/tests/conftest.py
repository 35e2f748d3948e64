"""Shared fixtures: small planned products and their lowering."""

import numpy as np
import pytest

import vorn


def small_gemm_config(data_type, tile_count=4):
    """A product small enough to emulate quickly: 48 x 96 x 128 on four tiles."""
    return vorn.BlockedGemmConfig(
        rows=48, inner_dimension=96, columns=128, block_dimension=64,
        inner_block_dimension=32, row_block_dimension=12, tile_count=tile_count,
        data_type=data_type)


@pytest.fixture(scope="session")
def f32_plan():
    return vorn.plan_blocked_gemm(small_gemm_config(vorn.GemmDataType.f32()))


@pytest.fixture(scope="session")
def f32_lowered(f32_plan):
    return vorn.lower_schedule(f32_plan.schedule)


@pytest.fixture
def rng():
    return np.random.default_rng(20261213)
