# Runs `vornc encoder --json OUT` on a small layer and checks the document's
# shape with CMake's JSON reader.
execute_process(COMMAND ${VORNC} encoder --sequence 8 --hidden 16 --heads 2 --feed-forward 32
                        --tiles 8 --json ${OUT}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vornc failed with ${rc}")
endif()
file(READ ${OUT} doc)
string(JSON format GET "${doc}" format)
string(JSON tiles GET "${doc}" schedule tile_count)
string(JSON programs LENGTH "${doc}" programs)
string(JSON first_kind GET "${doc}" programs 0 steps 0 kind)
if(NOT format STREQUAL "vorn-schedule" OR NOT tiles EQUAL 8 OR NOT programs EQUAL 8)
  message(FATAL_ERROR "unexpected document: format=${format} tiles=${tiles} programs=${programs}")
endif()
message(STATUS "json ok: ${programs} programs, first step ${first_kind}")
