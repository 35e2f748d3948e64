# Writes a program image with `vornc gemm --image`, lists it with `vornc run`
# and runs it with random inputs, writing the output as .npy; inputs left out
# and outputs it does not have are refused.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(vornc_expect code pattern)
  execute_process(COMMAND ${VORNC} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL code)
    message(FATAL_ERROR "vornc ${ARGN}: exit ${rc}, expected ${code}\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "vornc ${ARGN}: output does not match ${pattern}\n${out}${err}")
  endif()
endfunction()

vornc_expect(0 "image +[^\n]*g\\.vimg: [0-9]+ bytes \\(2 inputs, 1 outputs"
             gemm --rows 64 --inner 64 --columns 128 --tiles 3 --type f16 --row-block 32
             --inner-block 16 --image ${WORK}/g.vimg)
vornc_expect(0 "input left +64 x 64, FP16 in [0-9]+ blocks.*input right +64 x 128.*output output +64 x 128"
             run ${WORK}/g.vimg)
vornc_expect(0 "result output +64 x 128, sum -?[0-9.]+, written to"
             run ${WORK}/g.vimg --seed 3 --threads 2 --output output=${WORK}/out.npy)
if(NOT EXISTS ${WORK}/out.npy)
  message(FATAL_ERROR "vornc run did not write ${WORK}/out.npy")
endif()
vornc_expect(1 "vornc: input left is not given: give --input left=FILE.npy or --seed"
             run ${WORK}/g.vimg --output output=${WORK}/out.npy)
vornc_expect(1 "vornc: the image has no output named bias" run ${WORK}/g.vimg --seed 1
             --output bias=${WORK}/bias.npy)

