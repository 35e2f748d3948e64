"""Type stubs of the vorn extension module."""

import enum
import os
from typing import Any, Optional, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

ArrayLike = npt.ArrayLike
FloatMatrix = npt.NDArray[np.float32]

LIVE_TO_END: None
VORN21_EXCHANGE_WINDOW_BASE: int
VORN21_EXCHANGE_WINDOW_LIMIT: int
VORN21_ORDINARY_LOW_MEMORY_BASE: int
VORN21_ORDINARY_LOW_MEMORY_LIMIT: int
VORN21_INTERLEAVED_MEMORY_BASE: int
VORN21_INTERLEAVED_MEMORY_LIMIT: int
VORN21_ORDINARY_HIGH_MEMORY_BASE: int
VORN21_ORDINARY_HIGH_MEMORY_LIMIT: int

class Error(Exception):
    """A failed library call: origin ("compile", "exchange" or "emulation"),
    variant (such as "Graph", "Memory", "Matrix") and the library's exact message."""
    origin: str
    variant: str
    message: str
    def __init__(self, origin: str, variant: str, message: str,
                 display: Optional[str] = ...) -> None: ...

# ---- Schedules -------------------------------------------------------------

class Sharding(enum.Enum):
    """How a tensor's shares are spread over its tiles."""
    Replicated = ...
    Rows = ...
    Columns = ...
    Heads = ...

class Layout:
    """Where one tensor lives: share i on tiles[i]."""
    tensor: int
    tiles: list[int]
    sharding: Sharding
    alignment: int
    def __init__(self, tensor: int, tiles: Sequence[int], sharding: Sharding = ...,
                 alignment: int = 16) -> None: ...

class Transfer:
    """One tile-to-tile copy inside an exchange phase."""
    source_tile: int
    destination_tile: int
    tensor: int
    bytes: int
    def __init__(self, source_tile: int, destination_tile: int, tensor: int,
                 bytes: int) -> None: ...

class SpecializationKey:
    """Selects a pre-built kernel variant."""
    operation: str
    shape: list[int]
    worker_count: int
    role: str
    alignment: int
    def __init__(self, operation: str, shape: Sequence[int], worker_count: int = 1,
                 role: str = "", alignment: int = 16) -> None: ...

class KernelCommand:
    """One kernel launch on one tile within a compute phase."""
    tile: int
    output: int
    inputs: list[int]
    arguments: list[int]
    specialization: SpecializationKey
    metadata: dict[str, str]
    def __init__(self, tile: int, output: int, inputs: Sequence[int], arguments: Sequence[int],
                 specialization: SpecializationKey,
                 metadata: dict[str, str] = ...) -> None: ...

class Phase:
    """One step of a schedule: an exchange or a compute phase."""
    @staticmethod
    def exchange(transfers: Sequence[Transfer]) -> Phase:
        """An exchange phase moving `transfers` together."""
    @staticmethod
    def compute(op: int, commands: Sequence[KernelCommand]) -> Phase:
        """A compute phase of operation `op` running `commands`."""
    @property
    def kind(self) -> str:
        """"exchange" or "compute"."""
    @property
    def transfers(self) -> list[Transfer]:
        """The transfers of an exchange phase; empty for a compute phase."""
    @property
    def op(self) -> Optional[int]:
        """The operation of a compute phase; None for an exchange phase."""
    @property
    def commands(self) -> list[KernelCommand]:
        """The kernel commands of a compute phase; empty for an exchange phase."""

class Allocation:
    """One reserved SRAM range on one tile."""
    tensor: int
    tile: int
    address: int
    size: int
    live_from: int
    live_until: Optional[int]
    def __init__(self, tensor: int, tile: int, address: int, size: int, live_from: int = 0,
                 live_until: Optional[int] = None,
                 staging_phase: Optional[int] = None) -> None: ...
    @property
    def kind(self) -> str:
        """"home" or "exchange_staging"."""
    @property
    def staging_phase(self) -> Optional[int]:
        """The exchange phase a staging buffer receives in; None for a home."""

class Schedule:
    """Phases, layouts and SRAM allocations; list fields are copies (assign whole lists)."""
    layouts: list[Layout]
    phases: list[Phase]
    allocations: list[Allocation]
    tile_count: int
    peak_sram: dict[int, int]
    def __init__(self, tile_count: int = 0, layouts: Sequence[Layout] = ...,
                 phases: Sequence[Phase] = ..., allocations: Sequence[Allocation] = ...,
                 peak_sram: dict[int, int] = ...) -> None: ...

class ViolationKind(enum.Enum):
    """The schedule invariant a violation breaks."""
    OverlappingAllocations = ...
    MissingStaging = ...
    MissingSource = ...
    TileOutOfRange = ...
    AddressOverflow = ...
    MissingAddress = ...
    InvalidTransfer = ...
    DuplicateTransfer = ...
    BeyondTileMemory = ...
    TooManyTiles = ...
    UnencodableAddress = ...
    UnencodableExchange = ...

class ScheduleViolation:
    """One broken schedule invariant and its diagnostic."""
    @property
    def kind(self) -> ViolationKind: ...
    @property
    def message(self) -> str: ...

class Aliasing(enum.Enum):
    """Which overlapping live allocations count as aliases."""
    Nested = ...
    Forbidden = ...
    NumberedFrom = ...

class VerifyOptions:
    """Which aliases verify_schedule admits, and the machine the schedule must fit (the k720's tiles and tile memory by default)."""
    aliasing: Aliasing
    first_alias: int
    machine_tiles: int
    tile_memory: int
    def __init__(self, aliasing: Aliasing = ..., first_alias: int = 0,
                 machine_tiles: int = 1472, tile_memory: int = 0xE8000) -> None: ...
    @staticmethod
    def strict() -> VerifyOptions:
        """No two live allocations of a tile share a byte (compiled schedules)."""
    @staticmethod
    def aliases_from(first: int) -> VerifyOptions:
        """Aliases are the homes of tensors numbered `first` and above."""

def verify_schedule(schedule: Schedule,
                    options: VerifyOptions = ...) -> list[ScheduleViolation]:
    """Every violation of the schedule model's invariants; empty for a sound schedule."""

# ---- Lowering --------------------------------------------------------------

class Topology:
    """The logical-to-physical tile table exchange programs are built for."""
    @staticmethod
    def create(logical_to_physical: Sequence[int]) -> Topology:
        """A topology over an explicit table; raises Error (origin "exchange")."""
    @staticmethod
    def k720() -> Topology:
        """The 1472-tile k720 board."""
    @property
    def tile_count(self) -> int: ...
    @property
    def logical_to_physical(self) -> list[int]: ...

class ExchangeCost:
    """What one exchange phase or epoch costs."""
    @property
    def launches(self) -> int: ...
    @property
    def estimated_cycles(self) -> int: ...
    @property
    def payload_words(self) -> int: ...

class LoweredExchangeGroup:
    """One sender's encoded transfer of a tensor to its receivers."""
    @property
    def source_tile(self) -> int: ...
    @property
    def destination_tiles(self) -> list[int]: ...
    @property
    def tensor(self) -> int: ...
    @property
    def bytes(self) -> int: ...
    @property
    def sender(self) -> list[int]:
        """The sender's instruction words."""
    @property
    def receivers(self) -> list[list[int]]:
        """Each destination's instruction words, in destination order."""

class LoweredExchangeEpoch:
    """The encoded groups of one exchange epoch."""
    @property
    def groups(self) -> list[LoweredExchangeGroup]: ...
    @property
    def tile_rows(self) -> dict[int, list[int]]:
        """Per tile with a role, its program words for the epoch."""
    @property
    def cost(self) -> ExchangeCost: ...
    def row_for(self, tile: int) -> list[int]:
        """The tile's program words, or the idle row for a tile without a role."""

class LoweredExchangePhase:
    """One exchange phase of a schedule, encoded."""
    @property
    def phase(self) -> int: ...
    @property
    def epochs(self) -> list[LoweredExchangeEpoch]: ...
    @property
    def cost(self) -> ExchangeCost: ...

class LoweredComputeCommand:
    """One kernel launch of one tile with its addresses resolved."""
    @property
    def op(self) -> int: ...
    @property
    def phase(self) -> int: ...
    @property
    def output(self) -> int: ...
    @property
    def inputs(self) -> list[int]: ...
    @property
    def output_address(self) -> int: ...
    @property
    def input_addresses(self) -> list[int]: ...
    @property
    def arguments(self) -> list[int]: ...
    @property
    def specialization(self) -> SpecializationKey: ...
    @property
    def metadata(self) -> dict[str, str]: ...

class LoweredTileStep:
    """One step of a tile program: an exchange program, a kernel launch or an idle phase."""
    @property
    def kind(self) -> str:
        """"exchange", "compute" or "idle"."""
    @property
    def phase(self) -> int:
        """The index of the step's phase in the schedule."""
    @property
    def epoch(self) -> Optional[int]:
        """The epoch of an exchange step; None otherwise."""
    @property
    def words(self) -> list[int]:
        """The program words of an exchange step; empty otherwise."""
    @property
    def op(self) -> Optional[int]:
        """The operation of a compute or idle step; None for an exchange step."""
    @property
    def command(self) -> Optional[LoweredComputeCommand]:
        """The launch of a compute step; None otherwise."""

class LoweredTileProgram:
    """The complete step list of one tile."""
    @property
    def tile(self) -> int: ...
    @property
    def steps(self) -> list[LoweredTileStep]: ...

class LoweredSchedule:
    """A schedule lowered for the device."""
    @property
    def exchanges(self) -> list[LoweredExchangePhase]: ...
    @property
    def programs(self) -> list[LoweredTileProgram]:
        """One program per tile, in tile order."""

def lower_schedule(schedule: Schedule, topology: Optional[Topology] = None) -> LoweredSchedule:
    """Encoded exchange phases and one program per tile (k720 by default)."""

def to_json(schedule: Schedule, lowered: LoweredSchedule, workload: Any = ...) -> str:
    """The "vorn-schedule" JSON document, byte for byte what vornc --json writes."""

# ---- Graphs ----------------------------------------------------------------

class TensorKind(enum.Enum):
    """The role of a graph tensor."""
    Input = ...
    Weight = ...
    Intermediate = ...
    Output = ...

class Tensor:
    """One single-precision tensor of a graph."""
    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def shape(self) -> list[int]: ...
    @property
    def kind(self) -> TensorKind: ...
    @property
    def producer(self) -> Optional[int]:
        """The producing operation; None for inputs."""
    @property
    def elements(self) -> int: ...
    @property
    def bytes(self) -> int: ...

class OpKind:
    """The kind of a graph operation and its parameters."""
    @staticmethod
    def matmul() -> OpKind: ...
    @staticmethod
    def add() -> OpKind: ...
    @staticmethod
    def mul() -> OpKind: ...
    @staticmethod
    def gelu() -> OpKind: ...
    @staticmethod
    def reshape(shape: Sequence[int]) -> OpKind: ...
    @staticmethod
    def transpose(permutation: Sequence[int]) -> OpKind: ...
    @staticmethod
    def layer_norm(epsilon: float) -> OpKind: ...
    @staticmethod
    def softmax(axis: int) -> OpKind: ...
    @property
    def name(self) -> str:
        """The kernel operation name, such as "matmul" or "layer_norm"."""

class Op:
    """One graph operation."""
    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def kind(self) -> OpKind: ...
    @property
    def inputs(self) -> list[int]: ...
    @property
    def output(self) -> int: ...

class Graph:
    """An append-only dataflow graph; builders return the new tensor's id."""
    def __init__(self) -> None: ...
    @property
    def tensors(self) -> list[Tensor]: ...
    @property
    def ops(self) -> list[Op]: ...
    @property
    def outputs(self) -> list[int]: ...
    def input(self, name: str, shape: Sequence[int]) -> int:
        """Appends an input tensor."""
    def weight(self, name: str, shape: Sequence[int]) -> int:
        """Appends a weight tensor."""
    def op(self, name: str, kind: OpKind, inputs: Sequence[int], shape: Sequence[int]) -> int:
        """Appends an operation of any kind with the given result shape."""
    def binary(self, name: str, kind: OpKind, left: int, right: int) -> int:
        """Appends an element-wise operation of two operands of equal shape."""
    def add(self, name: str, left: int, right: int) -> int: ...
    def matmul(self, name: str, left: int, right: int) -> int: ...
    def gelu(self, name: str, input: int) -> int: ...
    def layer_norm(self, name: str, input: int, epsilon: float) -> int: ...
    def softmax(self, name: str, input: int, axis: int) -> int: ...
    def transpose(self, name: str, input: int, permutation: Sequence[int]) -> int: ...
    def mark_output(self, tensor: int) -> None:
        """Makes the tensor an output of the graph."""
    def validate(self) -> None:
        """Raises Error for the first broken graph invariant."""

class MemoryArena:
    """A per-tile address window [base, limit)."""
    base: int
    limit: int
    def __init__(self, base: int, limit: int) -> None: ...

class CompilerOptions:
    """Options of the graph compiler; the defaults are valid."""
    tile_count: int
    exchange_base: int
    exchange_limit: int
    data_arenas: list[MemoryArena]
    def __init__(self) -> None: ...
    def valid(self) -> bool:
        """True when every validity rule holds."""

def compile(graph: Graph, options: CompilerOptions = ...) -> Schedule:
    """Compiles a valid graph into a complete schedule."""

# ---- GEMM planners -----------------------------------------------------------

class GemmDataType:
    """The element types of a blocked product."""
    @staticmethod
    def f32() -> GemmDataType:
        """Everything in FP32."""
    @staticmethod
    def f16() -> GemmDataType:
        """Activations, weights and results in FP16."""
    @staticmethod
    def f16_f8_weights(scale: int) -> GemmDataType:
        """FP16 activations and results; FP8 weights expanded with 2^scale."""
    @property
    def element_bytes(self) -> int: ...
    @property
    def weight_element_bytes(self) -> int: ...
    @property
    def expands_weights(self) -> bool: ...
    @property
    def weight_scale(self) -> int: ...

class BlockedGemmConfig:
    """One blocked product; defaults are vornc gemm's, row block None is the planner's choice."""
    rows: int
    inner_dimension: int
    columns: int
    block_dimension: int
    inner_block_dimension: int
    row_block_dimension: int
    tile_count: int
    data_base: int
    data_limit: int
    data_type: GemmDataType
    def __init__(self, *, rows: int, inner_dimension: int, columns: int,
                 block_dimension: int = 64, inner_block_dimension: int = 32,
                 row_block_dimension: Optional[int] = None, tile_count: int = 64,
                 data_base: int = 0xA0000, data_limit: int = 0xE8000,
                 data_type: GemmDataType = ...) -> None: ...

class BlockPlacement:
    """Where one block of a matrix lives and which rows and columns it covers."""
    tensor: int
    tile: int
    address: int
    block_row: int
    block_column: int
    row_start: int
    rows: int
    column_start: int
    columns: int
    def __init__(self, *, tensor: int, tile: int, address: int, block_row: int,
                 block_column: int, row_start: int, rows: int, column_start: int,
                 columns: int) -> None: ...

class BlockedGemmPlan:
    """A planned product: its schedule and block placements."""
    @property
    def schedule(self) -> Schedule: ...
    @property
    def left(self) -> list[BlockPlacement]: ...
    @property
    def right(self) -> list[BlockPlacement]: ...
    @property
    def output(self) -> list[BlockPlacement]: ...
    @property
    def wave_starts(self) -> list[int]: ...

def plan_blocked_gemm(config: BlockedGemmConfig) -> BlockedGemmPlan:
    """Plans output = left x right as a complete schedule."""

def gemm_row_block_candidates_for(*, rows: int, inner_block_dimension: int, columns: int,
                                  block_dimension: int, tile_count: int,
                                  data_type: GemmDataType) -> list[int]:
    """The feasible row-block heights, strictly increasing."""

def choose_gemm_row_block_for(*, rows: int, inner_block_dimension: int, columns: int,
                              block_dimension: int, tile_count: int,
                              data_type: GemmDataType) -> Optional[int]:
    """The row-block height with the cheapest modelled cost, or None."""

def choose_gemm_row_block_for_config(config: BlockedGemmConfig) -> int:
    """The row block the planner would choose for the configuration (its own row block is not read); raises vorn.Error naming the cause when no height fits."""

class MemoryPolicy:
    """Where a planner places long-lived and short-lived data."""
    resident: list[MemoryArena]
    transient: list[MemoryArena]
    def __init__(self, resident: Sequence[MemoryArena],
                 transient: Sequence[MemoryArena]) -> None: ...
    def validate(self) -> None:
        """Raises Error unless both lists are non-empty and every arena is non-empty."""

class AppendedBlockedGemm:
    """The weight and output blocks of an appended GEMM."""
    @property
    def right(self) -> list[BlockPlacement]: ...
    @property
    def output(self) -> list[BlockPlacement]: ...

def append_blocked_gemm_f16_with_a16_blocks(
        schedule: Schedule, input: Sequence[BlockPlacement],
        config: BlockedGemmConfig) -> AppendedBlockedGemm:
    """Appends, in place, the FP16 product of distributed A16 input blocks."""

def append_blocked_gemm_f16_with_a16_blocks_in_arenas(
        schedule: Schedule, input: Sequence[BlockPlacement], config: BlockedGemmConfig,
        arenas: Sequence[MemoryArena]) -> AppendedBlockedGemm:
    """The same with weights in `arenas`."""

def append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
        schedule: Schedule, input: Sequence[BlockPlacement], config: BlockedGemmConfig,
        memory: MemoryPolicy) -> AppendedBlockedGemm:
    """The same with a memory policy."""

def plan_appended_blocked_gemm_with_memory_policy(
        parent: Schedule, config: BlockedGemmConfig, memory: MemoryPolicy) -> BlockedGemmPlan:
    """The GEMM plan an append to `parent` uses."""

def append_bias_f16_c16(schedule: Schedule, output: Sequence[BlockPlacement], data_base: int,
                        data_limit: int) -> list[BlockPlacement]:
    """Appends, in place, the C16 bias add; returns the one-row bias blocks."""

def append_bias_f16_c16_in_arenas(schedule: Schedule, output: Sequence[BlockPlacement],
                                  arenas: Sequence[MemoryArena]) -> list[BlockPlacement]:
    """The same with the bias homes in `arenas`."""

# ---- Emulator ----------------------------------------------------------------

class RunSummary:
    """What one emulated run did."""
    @property
    def phases(self) -> int: ...
    @property
    def exchange_epochs(self) -> int: ...
    @property
    def transmissions(self) -> int: ...
    @property
    def words_delivered(self) -> int: ...
    @property
    def kernel_launches(self) -> int: ...

class Machine:
    """The SRAM of every tile of an emulated machine; unwritten bytes read 0xFF."""
    def __init__(self, tile_count: int) -> None: ...
    @property
    def tile_count(self) -> int: ...
    def write(self, tile: int, address: int, data: bytes) -> None:
        """Stores `data` at `address` of the tile's SRAM."""
    def read(self, tile: int, address: int, size: int) -> bytes:
        """`size` bytes from `address` of the tile's SRAM."""
    def run(self, programs: Sequence[LoweredTileProgram],
            topology: Optional[Topology] = None) -> RunSummary:
        """Runs lowered tile programs phase by phase."""

def write_matrix(machine: Machine, blocks: Sequence[BlockPlacement], matrix: ArrayLike,
                 data_type: GemmDataType, weight: bool = False) -> None:
    """Writes a 2-D array (1-D: one row) into the blocks on their home tiles."""

def read_matrix(machine: Machine, blocks: Sequence[BlockPlacement],
                data_type: GemmDataType) -> FloatMatrix:
    """The matrix the blocks cover, read as float32."""

def stored_left(left: ArrayLike, data_type: GemmDataType) -> FloatMatrix:
    """The values the kernels compute with once `left` is stored in the data type."""

def stored_right(right: ArrayLike, data_type: GemmDataType) -> FloatMatrix:
    """The weight values the GEMM kernels read once stored in the data type."""

def gemm_relative_error_bound(data_type: GemmDataType, inner_dimension: int,
                              inner_block_dimension: int) -> float:
    """The emulated product's error bound, in units of sum_k |a_ik b_kj|."""

def emulate_gemm(plan: BlockedGemmPlan, data_type: GemmDataType, left: ArrayLike,
                 right: ArrayLike, topology: Optional[Topology] = None) -> FloatMatrix:
    """left x right on the emulator, as a float32 array."""

class GemmExtents:
    """The extents a plan's blocks cover."""
    @property
    def rows(self) -> int: ...
    @property
    def inner_dimension(self) -> int: ...
    @property
    def columns(self) -> int: ...
    @property
    def inner_block_dimension(self) -> int: ...

class BoundedErrors:
    """How far emulated values lie from their references, each against its own bound.

    str() is the one line vornc prints: max abs error, bound, worst error / bound, verdict.
    """
    @property
    def values(self) -> int:
        """Values compared."""
    @property
    def max_absolute_error(self) -> float:
        """Largest |emulated - exact|; infinite with a non-finite value."""
    @property
    def max_bound(self) -> float:
        """Largest per-value bound."""
    @property
    def max_bound_ratio(self) -> float:
        """Worst |emulated - exact| / bound."""
    @property
    def first_non_finite(self) -> list[tuple[str, int, int]]:
        """The first values that are not finite, as (kind, row, column) with kind '+inf', '-inf' or 'NaN', in the order compared."""
    @property
    def non_finite_outputs(self) -> int: ...
    def within_bound(self) -> bool:
        """True when every value is finite and within its bound."""

class GemmEmulationReport:
    """An emulated product against the host reference; bounds rel x sum_k |a_ik b_kj|."""
    @property
    def extents(self) -> GemmExtents: ...
    @property
    def check(self) -> BoundedErrors: ...
    @property
    def run(self) -> RunSummary: ...
    def within_bound(self) -> bool:
        """True when every output is finite and within its bound."""

def check_gemm(plan: BlockedGemmPlan, data_type: GemmDataType, left: ArrayLike,
               right: ArrayLike, topology: Optional[Topology] = None) -> GemmEmulationReport:
    """Emulates the plan and compares with the library's double-precision reference."""

class LinearLayer:
    """Input blocks, appended GEMM and bias blocks of one fully connected layer."""
    input: list[BlockPlacement]
    gemm: AppendedBlockedGemm
    bias: list[BlockPlacement]
    def __init__(self, input: Sequence[BlockPlacement], gemm: AppendedBlockedGemm,
                 bias: Sequence[BlockPlacement] = ...) -> None: ...

def emulate_linear(layer: LinearLayer, programs: Sequence[LoweredTileProgram], tile_count: int,
                   data_type: GemmDataType, seed: int) -> GemmEmulationReport:
    """Runs a layer's k720 programs on random data and compares with the reference."""

# ---- Row-wise planners -------------------------------------------------------

class RowShardPlacement:
    """One contiguous block of whole rows of an FP16 matrix held on one tile."""
    tile: int
    row_start: int
    rows: int
    columns: int
    tensor: int
    address: int
    def __init__(self, *, tile: int, row_start: int, rows: int, columns: int, tensor: int,
                 address: int) -> None: ...

class AffineLayerNormConfig:
    """A stand-alone affine layer norm: shard s of the rows on tile s."""
    rows: int
    columns: int
    row_block_dimension: int
    tile_count: int
    data_base: int
    data_limit: int
    epsilon_bits: int
    epsilon: float
    def __init__(self, *, rows: int, columns: int, row_block_dimension: int, tile_count: int,
                 data_base: int = 0xA0000, data_limit: int = 0xE8000,
                 epsilon: float = 1e-5) -> None: ...

class AppendAffineLayerNormConfig:
    """Data range and epsilon of an appended layer norm."""
    data_base: int
    data_limit: int
    epsilon_bits: int
    def __init__(self, *, data_base: int = 0xA0000, data_limit: int = 0xE8000,
                 epsilon: float = 1e-5) -> None: ...

class AffineLayerNormPlan:
    """A planned stand-alone layer norm."""
    @property
    def schedule(self) -> Schedule: ...
    @property
    def input(self) -> list[RowShardPlacement]: ...
    @property
    def affine(self) -> list[RowShardPlacement]:
        """Scale (row 0) and shift (row 1)."""
    @property
    def output(self) -> list[RowShardPlacement]: ...

class AppendedAffineLayerNorm:
    """The scale/shift pair and output shards of an appended norm."""
    @property
    def affine(self) -> list[RowShardPlacement]: ...
    @property
    def output(self) -> list[RowShardPlacement]: ...

def epsilon_q30(epsilon: float) -> int:
    """Epsilon as the layer-norm kernel receives it: epsilon x 2^30, rounded."""

def plan_affine_layer_norm_f16(config: AffineLayerNormConfig) -> AffineLayerNormPlan:
    """Plans the FP16 affine layer norm of a row-sharded matrix."""

def append_affine_layer_norm_f16(schedule: Schedule, input: Sequence[RowShardPlacement],
                                 config: AppendAffineLayerNormConfig) -> AppendedAffineLayerNorm:
    """Appends, in place, the layer norm of the row shards `input`."""

def append_affine_layer_norm_f16_in_arenas(
        schedule: Schedule, input: Sequence[RowShardPlacement],
        config: AppendAffineLayerNormConfig,
        affine_arenas: Sequence[MemoryArena]) -> AppendedAffineLayerNorm:
    """The same with the scale/shift pair in `affine_arenas`."""

def append_affine_layer_norm_f16_with_memory_policy(
        schedule: Schedule, input: Sequence[RowShardPlacement],
        config: AppendAffineLayerNormConfig, memory: MemoryPolicy) -> AppendedAffineLayerNorm:
    """The same with a memory policy."""

def append_c16_to_a16_blocks_gelu_f16(schedule: Schedule, source: Sequence[BlockPlacement],
                                      data_base: int, data_limit: int) -> list[BlockPlacement]:
    """Appends, in place, the GeLU of C16 GEMM output blocks into A16 blocks."""

def append_add_f16_row_shards_in_place(
        schedule: Schedule, destination: Sequence[RowShardPlacement],
        source: Sequence[RowShardPlacement]) -> list[RowShardPlacement]:
    """Appends, in place, the residual add of `source` into `destination`."""

@overload
def end_tensor_lifetimes(schedule: Schedule, tensors: Sequence[int]) -> None:
    """Declares the tensors dead from the schedule's current end on."""
@overload
def end_tensor_lifetimes(schedule: Schedule, shards: Sequence[RowShardPlacement]) -> None: ...

@overload
def make_tensors_resident(schedule: Schedule, tensors: Sequence[int]) -> None:
    """Pins the tensors' homes for the whole schedule."""
@overload
def make_tensors_resident(schedule: Schedule, shards: Sequence[RowShardPlacement]) -> None: ...

class FeedForwardConfig:
    """A feed-forward chain: GEMM, bias, GeLU, GEMM, bias, in FP16."""
    rows: int
    hidden: int
    feed_forward: int
    tile_count: int
    data_base: int
    data_limit: int
    def __init__(self, *, rows: int, hidden: int, feed_forward: int, tile_count: int,
                 data_base: int = 0xA0000, data_limit: int = 0xE8000) -> None: ...

class FeedForwardChain:
    """Where the schedule keeps each stage."""
    @property
    def input(self) -> list[BlockPlacement]: ...
    @property
    def up(self) -> AppendedBlockedGemm: ...
    @property
    def up_bias(self) -> list[BlockPlacement]: ...
    @property
    def activation(self) -> list[BlockPlacement]: ...
    @property
    def down(self) -> AppendedBlockedGemm: ...
    @property
    def down_bias(self) -> list[BlockPlacement]: ...

class FeedForwardPlan:
    """A planned feed-forward chain."""
    @property
    def schedule(self) -> Schedule: ...
    @property
    def chain(self) -> FeedForwardChain: ...
    @property
    def row_block_dimension(self) -> int: ...

def plan_feed_forward_f16(config: FeedForwardConfig) -> FeedForwardPlan:
    """Plans the whole feed-forward chain as one schedule."""

def write_row_shards(machine: Machine, shards: Sequence[RowShardPlacement],
                     matrix: ArrayLike) -> None:
    """Writes a 2-D array covering every shard into the shards as FP16."""

def read_row_shards(machine: Machine, shards: Sequence[RowShardPlacement]) -> FloatMatrix:
    """The shards' values as one float32 array; rows no shard covers are NaN."""

class LayerNormStage:
    """One norm of a chain: its scale/shift pair and its output shards."""
    affine: list[RowShardPlacement]
    output: list[RowShardPlacement]
    def __init__(self, affine: Sequence[RowShardPlacement],
                 output: Sequence[RowShardPlacement]) -> None: ...

class LayerNormExtents:
    """What a layer-norm emulation covered."""
    @property
    def rows(self) -> int: ...
    @property
    def columns(self) -> int: ...
    @property
    def stages(self) -> int: ...

class LayerNormEmulationReport:
    """Every stage's outputs against the host layer norm."""
    @property
    def extents(self) -> LayerNormExtents: ...
    @property
    def check(self) -> BoundedErrors: ...
    @property
    def run(self) -> RunSummary: ...
    def within_bound(self) -> bool:
        """True when every output is finite and within its bound."""

def emulate_layer_norm(programs: Sequence[LoweredTileProgram], tile_count: int,
                       input: Sequence[RowShardPlacement], stages: Sequence[LayerNormStage],
                       epsilon_q30: int, seed: int) -> LayerNormEmulationReport:
    """Runs a chain of norms' k720 programs on random data and checks every stage."""

class FeedForwardExtents:
    """What a feed-forward emulation covered."""
    @property
    def rows(self) -> int: ...
    @property
    def hidden(self) -> int: ...
    @property
    def feed_forward(self) -> int: ...

class FeedForwardEmulationReport:
    """The chain's output against the host chain."""
    @property
    def extents(self) -> FeedForwardExtents: ...
    @property
    def check(self) -> BoundedErrors: ...
    @property
    def run(self) -> RunSummary: ...
    def within_bound(self) -> bool:
        """True when every output is finite and within its bound."""

def emulate_feed_forward(chain: FeedForwardChain, programs: Sequence[LoweredTileProgram],
                         tile_count: int, seed: int) -> FeedForwardEmulationReport:
    """Runs a chain's k720 programs on random data and checks it against the host chain."""

# ---- Attention ---------------------------------------------------------------

class FlashAttentionConfig:
    """Blocked multi-head attention; blocking of 0 is the planner's choice."""
    batch_size: int
    query_sequence_length: int
    sequence_length: int
    hidden_size: int
    attention_heads: int
    query_block_rows: int
    key_block_rows: int
    tile_count: int
    data_base: int
    data_limit: int
    def __init__(self, *, batch_size: int, query_sequence_length: int = 0,
                 sequence_length: int, hidden_size: int, attention_heads: int,
                 query_block_rows: int = 0, key_block_rows: int = 0, tile_count: int,
                 data_base: int = 0xA0000, data_limit: int = 0xE8000) -> None: ...

class AttentionTaskPlacement:
    """One query block of one head of one batch, on its own tile."""
    @property
    def batch(self) -> int: ...
    @property
    def head(self) -> int: ...
    @property
    def query_row_start(self) -> int: ...
    @property
    def query_rows(self) -> int: ...
    @property
    def tile(self) -> int: ...
    @property
    def query(self) -> int: ...
    @property
    def accumulator(self) -> int: ...
    @property
    def scores(self) -> int: ...
    @property
    def weights(self) -> int: ...
    @property
    def output(self) -> int: ...
    @property
    def query_address(self) -> int: ...
    @property
    def accumulator_address(self) -> int: ...
    @property
    def scores_address(self) -> int: ...
    @property
    def weights_address(self) -> int: ...
    @property
    def output_address(self) -> int: ...

class AttentionKeyValuePlacement:
    """One key block of one head and its owner tile."""
    @property
    def batch(self) -> int: ...
    @property
    def head(self) -> int: ...
    @property
    def key_row_start(self) -> int: ...
    @property
    def key_rows(self) -> int: ...
    @property
    def tile(self) -> int: ...
    @property
    def key_tensor(self) -> int: ...
    @property
    def value_tensor(self) -> int: ...
    @property
    def key_address(self) -> int: ...
    @property
    def value_address(self) -> int: ...
    @property
    def matrix_size(self) -> int: ...

class FlashAttentionPlan:
    """A planned attention: its schedule, tasks and key blocks."""
    @property
    def schedule(self) -> Schedule: ...
    @property
    def tasks(self) -> list[AttentionTaskPlacement]: ...
    @property
    def key_values(self) -> list[AttentionKeyValuePlacement]: ...
    @property
    def head_dimension(self) -> int: ...
    @property
    def padded_head_dimension(self) -> int: ...
    @property
    def query_block_rows(self) -> int: ...
    @property
    def key_block_rows(self) -> int: ...
    @property
    def key_block_columns(self) -> int: ...

def plan_flash_attention(config: FlashAttentionConfig) -> FlashAttentionPlan:
    """Plans the attention as one static schedule."""

def append_flash_attention_from_a16_qkv(
        schedule: Schedule, query: Sequence[RowShardPlacement], key: Sequence[RowShardPlacement],
        value: Sequence[RowShardPlacement], config: FlashAttentionConfig) -> FlashAttentionPlan:
    """Appends, in place, the attention of A16 row-sharded Q, K and V."""

def append_flash_attention_to_a16_row_shards(schedule: Schedule, plan: FlashAttentionPlan,
                                             data_base: int,
                                             data_limit: int) -> list[RowShardPlacement]:
    """Appends, in place, the gather of every head's output into A16 row shards."""

def write_attention_operands(machine: Machine, plan: FlashAttentionPlan, query: ArrayLike,
                             key: ArrayLike, value: ArrayLike) -> None:
    """Writes Q, K and V (heads side by side) into the plan's buffers as FP16."""

def read_attention_output(machine: Machine, plan: FlashAttentionPlan) -> FloatMatrix:
    """The attention output (heads side by side) as a float32 array."""

class ComposedAttention:
    """Attention on A16 row shards: schedule, plan, and Q, K, V and output shards."""
    @property
    def schedule(self) -> Schedule: ...
    @property
    def plan(self) -> FlashAttentionPlan: ...
    @property
    def query(self) -> list[RowShardPlacement]: ...
    @property
    def key(self) -> list[RowShardPlacement]: ...
    @property
    def value(self) -> list[RowShardPlacement]: ...
    @property
    def output(self) -> list[RowShardPlacement]: ...

def compose_attention(config: FlashAttentionConfig) -> ComposedAttention:
    """Q, K and V as A16 row shards, the attention and the gather, as one schedule."""

class AttentionBlock:
    """The attention half of an encoder layer: attention, residual add and layer norm."""
    @property
    def attention(self) -> ComposedAttention: ...
    @property
    def input(self) -> list[RowShardPlacement]: ...
    @property
    def affine(self) -> list[RowShardPlacement]:
        """Scale (row 0) and shift (row 1)."""
    @property
    def output(self) -> list[RowShardPlacement]: ...
    @property
    def epsilon_q30(self) -> int: ...

def compose_attention_block(config: FlashAttentionConfig,
                            epsilon: float = 1e-5) -> AttentionBlock:
    """compose_attention, the residual add of the layer input and the layer norm of the sum."""

class AttentionExtents:
    """The problem an attention plan covers."""
    @property
    def batch_size(self) -> int: ...
    @property
    def heads(self) -> int: ...
    @property
    def query_rows(self) -> int:
        """Per sequence."""
    @property
    def key_rows(self) -> int:
        """Per sequence."""
    @property
    def head_dimension(self) -> int: ...

class AttentionEmulationReport:
    """The attention's output against the host attention."""
    @property
    def extents(self) -> AttentionExtents: ...
    @property
    def check(self) -> BoundedErrors: ...
    @property
    def run(self) -> RunSummary: ...
    def within_bound(self) -> bool:
        """True when every output is finite and within its bound."""

def emulate_attention(plan: FlashAttentionPlan, programs: Sequence[LoweredTileProgram],
                      seed: int) -> AttentionEmulationReport:
    """Runs the plan's k720 programs on random Q, K and V and checks a host attention."""

def emulate_composed_attention(composed: ComposedAttention,
                               programs: Sequence[LoweredTileProgram],
                               seed: int) -> AttentionEmulationReport:
    """The same for a composition on row shards."""

def emulate_attention_block(block: AttentionBlock, programs: Sequence[LoweredTileProgram],
                            seed: int) -> AttentionEmulationReport:
    """The same for the attention half of an encoder layer: LayerNorm(X + attention)."""

# ---- MLP ---------------------------------------------------------------------

class BlockedMlpConfig:
    """A stack of square fully connected layers, each a product followed by a GeLU."""
    batch: int
    width: int
    layers: int
    block_dimension: int
    inner_block_dimension: int
    row_block_dimension: int
    tile_count: int
    data_base: int
    data_limit: int
    data_type: GemmDataType
    def __init__(self, *, batch: int, width: int, layers: int, block_dimension: int,
                 inner_block_dimension: int, row_block_dimension: int, tile_count: int,
                 data_base: int = 0xA0000, data_limit: int = 0xE8000,
                 data_type: GemmDataType = ...) -> None: ...

class BlockedMlpPlan:
    """A planned MLP: its schedule, input, per-layer weight and output blocks."""
    @property
    def schedule(self) -> Schedule: ...
    @property
    def input(self) -> list[BlockPlacement]: ...
    @property
    def weights(self) -> list[list[BlockPlacement]]:
        """Per layer, its weight blocks."""
    @property
    def output(self) -> list[BlockPlacement]: ...

def plan_blocked_mlp(config: BlockedMlpConfig) -> BlockedMlpPlan:
    """Plans the whole stack as one schedule."""

class MlpExtents:
    """What an MLP emulation covered."""
    @property
    def batch(self) -> int:
        """Rows of every activation."""
    @property
    def width(self) -> int:
        """Columns of every activation."""
    @property
    def layers(self) -> int: ...

class MlpEmulationReport:
    """An emulated MLP against the host MLP, each output against its propagated bound,
    and against the model rounding as the tiles do, exactly."""
    @property
    def extents(self) -> MlpExtents: ...
    @property
    def check(self) -> BoundedErrors:
        """The output against the double-precision MLP and its propagated bound."""
    @property
    def model(self) -> BoundedErrors:
        """The output against the model rounding as the tiles do (bound 0)."""
    @property
    def run(self) -> RunSummary: ...
    def within_bound(self) -> bool:
        """True when both checks hold."""

def emulate_mlp(plan: BlockedMlpPlan, programs: Sequence[LoweredTileProgram],
                data_type: GemmDataType, seed: int) -> MlpEmulationReport:
    """Runs the plan's k720 programs on random data and compares with the host MLP."""

class NormPlacement(enum.Enum):
    """Where an encoder layer's norms sit."""
    Pre = ...
    Post = ...

class GeluFunction(enum.Enum):
    """Which GeLU an encoder layer computes."""
    Tanh = ...
    Erf = ...

class EncoderLayerConfig:
    """One encoder layer's shape, weight type, biases, norm placement and row block."""
    def __init__(self, *, sequence: int = 32, hidden: int = 64, heads: int = 4,
                 feed_forward: int = 256, tile_count: int = 64,
                 weight_type: GemmDataType = ..., biases: bool = False,
                 norm: NormPlacement = NormPlacement.Pre, epsilon_bits: int = 0x3727C5AC,
                 row_block: int = 0, gelu: GeluFunction = GeluFunction.Tanh) -> None: ...
    sequence: int
    hidden: int
    heads: int
    feed_forward: int
    tile_count: int
    weight_type: GemmDataType
    biases: bool
    norm: NormPlacement
    epsilon_bits: int
    row_block: int
    """Rows per row block; 0 chooses."""
    gelu: GeluFunction

class EncoderLinear:
    """One linear of a layer: its weight, bias and output blocks."""
    @property
    def weights(self) -> list[BlockPlacement]: ...
    @property
    def bias(self) -> list[BlockPlacement]: ...
    @property
    def output(self) -> list[BlockPlacement]: ...

class EncoderLayerBuffers:
    """Where one layer keeps its parameters and activations."""
    @property
    def input(self) -> list[RowShardPlacement]: ...
    @property
    def norm1(self) -> list[RowShardPlacement]: ...
    @property
    def qkv(self) -> EncoderLinear: ...
    @property
    def projection(self) -> EncoderLinear: ...
    @property
    def norm2(self) -> list[RowShardPlacement]: ...
    @property
    def up(self) -> EncoderLinear: ...
    @property
    def down(self) -> EncoderLinear: ...
    @property
    def output(self) -> list[RowShardPlacement]: ...
    @property
    def first_phase(self) -> int: ...
    @property
    def end_phase(self) -> int: ...

class EncoderPlan:
    """A planned encoder layer or stack: its schedule and buffers."""
    @property
    def schedule(self) -> Schedule: ...
    @property
    def config(self) -> EncoderLayerConfig:
        """As planned, the row block chosen."""
    @property
    def input(self) -> list[RowShardPlacement]: ...
    @property
    def layers(self) -> list[EncoderLayerBuffers]: ...
    @property
    def output(self) -> list[RowShardPlacement]: ...
    @property
    def peak_sram(self) -> dict[int, int]:
        """Per tile, the bytes of ordinary memory some allocation holds."""

def plan_encoder_layer(config: EncoderLayerConfig) -> EncoderPlan:
    """One encoder layer as a schedule of its own."""

def plan_encoder_stack(config: EncoderLayerConfig, layers: int) -> EncoderPlan:
    """`layers` encoder layers, each reading the previous one's output, as one schedule."""

class EncoderEmulation:
    """What an encoder emulation found: the output and the checks of the tiles' work."""
    @property
    def output(self) -> FloatMatrix:
        """The last layer's output as the tiles hold it."""
    @property
    def model(self) -> BoundedErrors:
        """Every layer against its bit-exact host model (bound 0)."""
    @property
    def steps(self) -> BoundedErrors:
        """Every step of every layer against its own bound."""
    @property
    def reference(self) -> Optional[BoundedErrors]:
        """The output against the given reference, or one plain pre-norm layer against
        encoder_reference; else None."""
    def within_bound(self) -> bool:
        """True when every check holds."""

def emulate_encoder(plan: EncoderPlan, layers: Sequence[dict[str, ArrayLike]],
                    input: ArrayLike,
                    reference: Optional[ArrayLike] = None) -> EncoderEmulation:
    """Lowers the plan for k720 and runs it on `input` with one dict of parameters per layer;
    with `reference` (another implementation's FP32 output), checks the output against it."""

class OnnxRecognised:
    """What the importer recognised besides the configuration."""
    @property
    def input_name(self) -> str: ...
    @property
    def input_shape(self) -> list[int]: ...
    @property
    def output_name(self) -> str: ...
    @property
    def opset(self) -> int: ...
    @property
    def gemm_linears(self) -> bool: ...
    @property
    def decomposed_norms(self) -> bool: ...
    @property
    def gelu_operator(self) -> bool: ...
    @property
    def masked(self) -> bool: ...
    @property
    def biases(self) -> int: ...

class OnnxEncoder:
    """An encoder stack imported from an ONNX model."""
    @property
    def config(self) -> EncoderLayerConfig: ...
    @property
    def layers(self) -> int: ...
    @property
    def parameters(self) -> list[dict[str, FloatMatrix]]:
        """One dict of float32 arrays per layer, as emulate_encoder takes them."""
    @property
    def recognised(self) -> OnnxRecognised: ...

def import_onnx(model: Union[str, os.PathLike[str], bytes], *, tiles: int = 1472,
                weight_type: GemmDataType = ...) -> OnnxEncoder:
    """The encoder stack an ONNX model computes (a path or the serialized bytes)."""

class ImageTensor:
    """A named input or output of a program image."""
    @property
    def name(self) -> str: ...
    @property
    def role(self) -> str:
        """"input" or "output"."""
    @property
    def shape(self) -> tuple[int, int]:
        """(rows, columns) of the host matrix."""
    @property
    def encoding(self) -> str:
        """How the tiles store each element: "f32", "f16" or "f8:SCALE"."""
    @property
    def placement(self) -> str:
        """"row shards" or "blocks"."""
    @property
    def values(self) -> Optional[FloatMatrix]:
        """The values the image holds for this input (a model's weights), or None."""

class ProgramImage:
    """Lowered tile programs with their board and named inputs and outputs."""
    @property
    def tiles(self) -> int: ...
    @property
    def tensors(self) -> list[ImageTensor]: ...
    @property
    def programs(self) -> list[LoweredTileProgram]: ...
    def to_bytes(self) -> bytes:
        """The image file's bytes."""
    def save(self, path: Union[str, os.PathLike[str]]) -> int:
        """Writes the image file; returns its size in bytes."""

def load_image(image: Union[str, os.PathLike[str], bytes]) -> ProgramImage:
    """The program image in a file (a path) or in bytes."""

def run_image(image: ProgramImage, inputs: Optional[dict[str, npt.ArrayLike]] = None, *,
              seed: Optional[int] = None, threads: int = 0) -> dict[str, FloatMatrix]:
    """Runs the image on the emulator; returns {output name: float32 array}."""

def encoder_image(plan: EncoderPlan,
                  layers: Optional[Sequence[dict[str, npt.ArrayLike]]] = None) -> ProgramImage:
    """The planned stack lowered for k720 as a program image."""
