"""Vorn: an ahead-of-time compiler library for the Vorn21 tiled processor.

Build a graph and ``compile`` it, or plan a product with ``plan_blocked_gemm``;
check the schedule with ``verify_schedule``; lower it to per-tile programs with
``lower_schedule``; and run those on an emulated ``Machine``, writing numpy
arrays into the block placements a planner returns and reading the outputs
back. Failed library calls raise ``vorn.Error``.
"""

from ._vorn import *  # noqa: F401,F403
