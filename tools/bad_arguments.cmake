# Runs `vornc` with argument lists it must refuse and checks each outcome: the
# exit code (2 for a usage error, 1 for an error the library reports), nothing
# on stdout, exactly one line on stderr starting "vornc: " (a memory error may
# add indented lines of diagnostics below it) and, for a usage
# error, naming the flag at fault. All rows run; every failing row is listed.
#
# A row is "CODE FLAG ARGUMENTS...": FLAG is the text stderr must contain
# ("-" for none), and a trailing EMPTY stands for one empty argument, which a
# CMake list cannot hold. MISSING is a folder that does not exist; no refused
# run may create it or REFUSED.
set(MISSING ${WORK}/no-such-folder)
set(ONNX_MODEL ${CMAKE_CURRENT_LIST_DIR}/../fuzz/corpus/onnx_import_fuzz/pre_erf.onnx)
set(REFUSED ${WORK}/refused.json)
file(MAKE_DIRECTORY ${WORK})
file(REMOVE_RECURSE ${MISSING} ${REFUSED})
set(rows
  # no subcommand, unknown ones, unknown flags and missing values
  "2 command"
  "2 bogus bogus"
  "2 --bogus --bogus"
  "2 --bogus encoder --bogus"
  "2 extra encoder extra"
  "2 --sequence encoder --sequence"
  # encoder dimensions: zero, negative, beyond 16 bits, wrapping 64-bit values, non-numbers
  "2 --sequence encoder --sequence 0"
  "2 --sequence encoder --sequence -1"
  "2 --sequence encoder --sequence 65536"
  "2 --sequence encoder --sequence 18446744073709551615"
  "2 --sequence encoder --sequence 18446744073709551616"
  "2 --sequence encoder --sequence abc"
  "2 --sequence encoder --sequence 12abc"
  "2 --sequence encoder --sequence +5"
  "2 --sequence encoder --sequence 0x"
  "2 --sequence encoder --sequence 08"
  "2 --sequence encoder --sequence '1\n2'"
  "2 --hidden encoder --hidden 0"
  "2 --hidden encoder --hidden -64"
  "2 --heads encoder --heads 0"
  "2 --heads encoder --heads 3 --json ${REFUSED}"
  "2 --heads encoder --hidden 16 --heads 32"
  "2 --feed-forward encoder --feed-forward 0"
  "2 --feed-forward encoder --feed-forward 1.5"
  "2 --tiles encoder --tiles 0"
  "2 --tiles encoder --tiles 1473"
  "2 --tiles encoder --tiles 5000"
  "2 --tiles encoder --tiles 65536"
  # planned encoder layers
  "2 --type encoder --planned --type f32"
  "2 --type encoder --planned --type f16f8:200"
  "2 --norm encoder --planned --norm middle"
  "2 --layers encoder --planned --layers 0"
  "2 --heads encoder --planned --hidden 128 --heads 3"
  "2 --emulate encoder --emulate"
  "2 --layers encoder --layers 2"
  "2 --checksum encoder --planned --checksum"
  "2 --json encoder --json EMPTY"
  "2 --json encoder --json ${MISSING}/out.json"
  "2 --json encoder --json ${WORK}"
  "2 --json encoder --json /proc/vornc.json"
  # gemm
  "2 --rows gemm --rows 0"
  "2 --rows gemm --rows -1"
  "2 --rows gemm --rows 65536"
  "2 --inner gemm --inner 0"
  "2 --inner gemm --inner x"
  "2 --columns gemm --columns 0"
  "2 --columns gemm --columns 99999999999999999999999"
  "2 --block gemm --block 0"
  "2 --inner-block gemm --inner-block 0"
  "2 --inner-block gemm --inner-block -32"
  "2 --row-block gemm --row-block 0"
  "2 --row-block gemm --row-block 65536"
  "2 --row-block gemm --row-block -4"
  "2 --row-block gemm --row-block automatic"
  "2 --tiles gemm --tiles 0"
  "2 --tiles gemm --tiles 1473"
  "2 --type gemm --type f8"
  "2 --type gemm --type f16f8:128"
  "2 --type gemm --type f16f8:-129"
  "2 --type gemm --type f16f8:"
  "2 --type gemm --type F32"
  "2 --data-base gemm --data-base 4294967296"
  "2 --data-base gemm --data-base -1"
  "2 --data-limit gemm --data-limit 0"
  "2 --data-base gemm --data-base 0xe8000 --data-limit 0xa0000"
  "2 --data-base gemm --data-base 0xa0000 --data-limit 0xa0000"
  "2 --data-limit gemm --data-limit 0xe8001"
  "2 --data-base gemm --data-base 0x50000 --data-limit 0x60000"
  "2 --data-base gemm --data-base 0x40000 --data-limit 0x50020"
  "2 --data-base gemm --data-base 0x57fe0 --data-limit 0xe8000"
  # a base the planner cannot place blocks at
  "2 --data-base gemm --data-base 0xa0001"
  "2 --data-base gemm --data-base 0xa0010"
  "2 --data-base mlp --data-base 0xa0008"
  "2 --data-base attention --data-base 0xa0004"
  "2 --seed gemm --seed -1"
  "2 --seed gemm --seed 18446744073709551616"
  "2 --seed gemm --seed seven"
  "2 --json gemm --json EMPTY"
  "2 --json gemm --json ${MISSING}/out.json"
  "2 --emulate gemm --emulate=maybe"
  # linear
  "2 --rows linear --rows 0"
  "2 --inner linear --inner -1"
  "2 --columns linear --columns 65536"
  "2 --block linear --block 0"
  "2 --inner-block linear --inner-block 0"
  "2 --row-block linear --row-block 0"
  "2 --tiles linear --tiles 0"
  "2 --tiles linear --tiles 1473"
  "2 --seed linear --seed -1"
  "2 --seed linear --seed 18446744073709551616"
  "2 --json linear --json EMPTY"
  "2 --json linear --json ${MISSING}/out.json"
  "2 --type linear --type f16"
  # picture flags: unwritable files, tiles off the board or off the schedule
  "2 --report encoder --report EMPTY"
  "2 --report encoder --report ${MISSING}/report.html"
  "2 --trace gemm --trace ${MISSING}/trace.json"
  "2 --trace linear --trace ${WORK}"
  "2 --tile encoder --tile 1472"
  "2 --tile gemm --tile -1"
  "2 --tile linear --tile abc"
  "2 --tile encoder --tiles 8 --tile 8"
  "2 --tile gemm --tiles 4 --tile 4"
  "2 --tile linear --tiles 4 --tile 0x10"
  # picture options that only mean something beside the picture they change
  "2 --tile gemm --tile 3"
  "2 --tile encoder --tile 0 --trace ${REFUSED}"
  "2 --trace-all-tiles linear --trace-all-tiles"
  "2 --trace-all-tiles gemm --trace-all-tiles --report ${REFUSED}"
  # a switch given twice, like a value flag given twice
  "2 --bias linear --bias --bias"
  "2 --emulate gemm --emulate --emulate"
  "2 --compose attention --compose --compose"
  "2 --gather-only attention --compose --gather-only --gather-only"
  "2 --checksum encoder --checksum --checksum"
  "2 --planned encoder --planned --planned"
  "2 --bias encoder --planned --bias --bias"
  "2 --trace-all-tiles gemm --trace ${REFUSED} --trace-all-tiles --trace-all-tiles"
  "2 --rows gemm --rows 64 --rows 64"
  # attention
  "2 --batch attention --batch 0"
  "2 --sequence attention --sequence 0"
  "2 --query-sequence attention --query-sequence -1"
  "2 --hidden attention --hidden 65536"
  "2 --heads attention --heads 0"
  "2 --heads attention --hidden 64 --heads 3"
  "2 --query-block attention --query-block 0"
  "2 --key-block attention --key-block abc"
  "2 --tiles attention --tiles 1473"
  "2 --data-base attention --data-base 0xe8000"
  "2 --seed attention --seed -1"
  "2 --json attention --json EMPTY"
  "2 --tile attention --tiles 4 --tile 4"
  "2 --data-limit attention --data-limit 0xe8001"
  "2 --data-base attention --data-base 0x50000 --data-limit 0x90000"
  "2 --hidden attention --compose --hidden 88 --heads 4"
  "2 --gather-only attention --compose --hidden 120 --heads 4 --json ${REFUSED}"
  "2 --compose attention --gather-only"
  "2 --compose attention --epsilon 1e-6"
  "2 --epsilon attention --compose --gather-only --epsilon 1e-6"
  "2 --epsilon attention --compose --epsilon abc"
  # epsilon outside what the layer norm takes: refused at the flag, not by the library
  "2 --epsilon attention --compose --epsilon 0"
  "2 --epsilon attention --compose --epsilon 0.001"
  "2 --epsilon attention --compose --epsilon -inf"
  # ffn
  "2 --rows ffn --rows 0"
  "2 --hidden ffn --hidden 0"
  "2 --hidden ffn --hidden 100"
  "2 --hidden ffn --hidden 65536"
  "2 --feed-forward ffn --feed-forward 32"
  "2 --feed-forward ffn --feed-forward 96"
  "2 --tiles ffn --tiles 0"
  "2 --tiles ffn --tiles 1473"
  "2 --seed ffn --seed -1"
  "2 --json ffn --json ${MISSING}/out.json"
  "2 --emulate ffn --emulate=maybe"
  "2 --columns ffn --columns 64"
  # layer-norm
  "2 --rows layer-norm --rows 0"
  "2 --rows layer-norm --rows 65536"
  "2 --columns layer-norm --columns 8"
  "2 --columns layer-norm --columns 24"
  "2 --tiles layer-norm --tiles 0"
  "2 --tiles layer-norm --tiles 1473"
  "2 --epsilon layer-norm --epsilon abc"
  "2 --epsilon layer-norm --epsilon 1e-5x"
  "2 --epsilon layer-norm --epsilon EMPTY"
  "2 --epsilon layer-norm --epsilon 0"
  "2 --epsilon layer-norm --epsilon -0"
  "2 --epsilon layer-norm --epsilon -1"
  "2 --epsilon layer-norm --epsilon -1e-5"
  "2 --epsilon layer-norm --epsilon nan"
  "2 --epsilon layer-norm --epsilon inf"
  "2 --epsilon layer-norm --epsilon 1"
  "2 --epsilon layer-norm --epsilon 1e-40"
  "2 --epsilon layer-norm --epsilon 1e-3"
  "2 --epsilon layer-norm --epsilon 0x1p-32"
  "2 --epsilon layer-norm --epsilon 0x1p-10"
  "2 --seed layer-norm --seed -1"
  "2 --json layer-norm --json EMPTY"
  "2 --json layer-norm --json ${MISSING}/out.json"
  # mlp
  "2 --batch mlp --batch 0"
  "2 --width mlp --width -64"
  "2 --width mlp --width 65536"
  "2 --layers mlp --layers 0"
  "2 --layers mlp --layers many"
  "2 --type mlp --type f64"
  "2 --block mlp --block 0"
  "2 --inner-block mlp --inner-block 0"
  "2 --row-block mlp --row-block auto2"
  "2 --tiles mlp --tiles 1473"
  "2 --data-base mlp --data-base 0xe8000 --data-limit 0xa0000"
  "2 --data-limit mlp --data-limit 4294967296"
  "2 --seed mlp --seed -2"
  "2 --json mlp --json ${MISSING}/out.json"
  "2 --emulate mlp --emulate=often"
  # onnx
  "2 model onnx"
  "2 --type onnx ${ONNX_MODEL} --type f32"
  "2 --emulate onnx ${ONNX_MODEL} --output ${WORK}/y.npy"
  "2 --emulate onnx ${ONNX_MODEL} --input ${WORK}/x.npy"
  "1 - onnx ${MISSING}/model.onnx"
  "1 - onnx ${CMAKE_CURRENT_LIST_FILE}"
  "1 - onnx ${ONNX_MODEL} --tiles 1"
  "1 - onnx ${ONNX_MODEL} --emulate --input ${MISSING}/x.npy"
  # program images
  "2 --image gemm --image ${MISSING}/g.vimg"
  "1 - encoder --image ${WORK}/graph.vimg"
  "1 - attention --image ${WORK}/attention.vimg"
  "2 image run"
  "2 image run ${MISSING}/g.vimg"
  "2 --input run ${ONNX_MODEL} --input x.npy"
  "2 --input run ${ONNX_MODEL} --input =x.npy"
  "2 --input run ${ONNX_MODEL} --input a=x.npy --input a=y.npy"
  "2 --output run ${ONNX_MODEL} --output y=${MISSING}/y.npy"
  "2 --output run ${ONNX_MODEL} --output y=${WORK}"
  "1 - run ${ONNX_MODEL}"
  "1 - onnx ${ONNX_MODEL} --emulate --input ${CMAKE_CURRENT_LIST_FILE}"
  "1 - onnx ${ONNX_MODEL} --emulate --output ${MISSING}/y.npy"
  # accepted flags the library refuses
  "1 - encoder --sequence 8000 --hidden 1 --heads 1 --feed-forward 1"
  "1 - encoder --planned --hidden 96 --heads 2"
  "1 - encoder --planned --tiles 2"
  "1 - gemm --rows 16384 --inner 65504 --columns 65472"
  "1 - gemm --block 48"
  "1 - gemm --row-block 1 --inner-block 12"
  "1 - linear --rows 48 --inner 128 --columns 256 --block 128 --tiles 4 --inner-block 64 --row-block 12 --bias"
  "1 - attention --query-sequence 3"
  "1 - attention --tiles 2"
  "1 - attention --data-base 0x7ff00"
  "1 - attention --compose --batch 2"
  "1 - attention --compose --gather-only --batch 2"
  "1 - attention --hidden 66 --heads 2"
  "1 - ffn --rows 4 --tiles 4"
  "1 - ffn --tiles 1"
  # refused before the product's phases are built: in seconds, not after
  # growing to gigabytes
  "1 - ffn --rows 4096 --hidden 4096 --feed-forward 16384"
  "1 - layer-norm --rows 65535 --columns 65520"
  "1 - mlp --batch 48 --width 128 --layers 2 --tiles 16 --inner-block 32"
  "1 - mlp --batch 48 --width 128 --layers 2 --tiles 4 --row-block 12"
  "1 - mlp --batch 48 --width 128 --layers 1 --tiles 4 --row-block 12"
  "1 - mlp --batch 48 --width 2048 --layers 40 --tiles 64"
)
set(failures "")
foreach(row IN LISTS rows)
  separate_arguments(words UNIX_COMMAND "${row}")
  list(POP_FRONT words code flag)
  set(args ${words})
  set(empty "")
  if(args MATCHES "EMPTY$")
    list(POP_BACK args)
    set(empty TRUE)
  endif()
  if(empty)
    execute_process(COMMAND ${VORNC} ${args} "" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err TIMEOUT 60)
  else()
    execute_process(COMMAND ${VORNC} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err TIMEOUT 60)
  endif()
  set(why "")
  if(NOT rc STREQUAL code)
    string(APPEND why " exit ${rc}, expected ${code};")
  endif()
  if(NOT out STREQUAL "")
    string(APPEND why " wrote to stdout;")
  endif()
  # A memory error the library reports is followed by the failing tile's
  # occupancy, each line indented below the message.
  if(NOT err MATCHES "^vornc: [^\n]+\n$" AND
     NOT (code EQUAL 1 AND err MATCHES "^vornc: SRAM allocation failed: [^\n]+\n(vornc:   [^\n]+\n)+$"))
    string(APPEND why " stderr is not one \"vornc: \" line;")
  endif()
  if(NOT flag STREQUAL "-")
    string(FIND "${err}" "${flag}" at)
    if(at EQUAL -1)
      string(APPEND why " stderr does not name ${flag};")
    endif()
  endif()
  if(why STREQUAL "")
    string(STRIP "${err}" err)
    message(STATUS "ok   vornc ${row}: ${err}")
  else()
    list(APPEND failures "vornc ${row}:${why} stderr: ${err}")
  endif()
endforeach()
foreach(path ${MISSING} ${REFUSED})
  if(EXISTS ${path})
    list(APPEND failures "a refused run left ${path}")
  endif()
endforeach()
if(failures)
  string(JOIN "\n" text ${failures})
  message(FATAL_ERROR "refused arguments handled wrongly:\n${text}")
endif()
