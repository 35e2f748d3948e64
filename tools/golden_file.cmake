# Runs `vornc ARGS --json` in the SOURCE tree, prints the document the way the
# readable goldens hold it (pretty_json.py: one record per line) and compares
# it with the committed GOLDEN; a difference fails and prints a unified diff
# of the two, committed first. With -DUPDATE=ON it writes GOLDEN instead: the
# `update_vornc_goldens` target does so for every golden after a deliberate
# change (the `vornc.golden_*` digests then need their new values too).
find_program(PYTHON NAMES python3)
find_program(DIFF NAMES diff)
if(NOT PYTHON OR NOT DIFF)
  message(FATAL_ERROR "python3 or diff not found; run scripts/setup")
endif()
file(MAKE_DIRECTORY ${WORK})
get_filename_component(name ${GOLDEN} NAME_WE)
set(raw ${WORK}/${name}.raw.json)
set(readable ${WORK}/${name}.json)
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${VORNC} ${args} --json ${raw} WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE rc
                OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vornc ${ARGS} failed with ${rc}")
endif()
execute_process(COMMAND ${PYTHON} ${PRETTY} ${raw} ${readable} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PRETTY} failed with ${rc} on ${raw}")
endif()
if(UPDATE)
  file(COPY_FILE ${readable} ${GOLDEN})
  message(STATUS "wrote ${GOLDEN}")
  return()
endif()
# The diff goes straight to the output, unwrapped, then the failure.
execute_process(COMMAND ${DIFF} -u --label "${GOLDEN} (committed)" --label "vornc ${ARGS} --json"
                        ${GOLDEN} ${readable}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vornc ${ARGS} --json differs from ${GOLDEN} (diff above). If the change is "
                      "meant, regenerate the goldens with the update_vornc_goldens target and "
                      "review the diff.")
endif()
message(STATUS "vornc ${ARGS} --json matches ${GOLDEN}")
