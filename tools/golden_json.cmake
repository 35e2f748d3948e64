# Runs `vornc ARGS --json OUT` and compares the document's SHA-256 with the
# recorded one, so any change to a schedule, an instruction word or the JSON
# writer shows up, whichever compiler built vornc. A deliberate change records
# the new digest printed here.
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${VORNC} ${args} --json ${OUT} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vornc ${ARGS} failed with ${rc}")
endif()
file(SHA256 ${OUT} digest)
if(NOT digest STREQUAL EXPECTED)
  message(FATAL_ERROR "vornc ${ARGS} --json: digest ${digest}, recorded ${EXPECTED}")
endif()
message(STATUS "vornc ${ARGS} --json: digest matches")
