# An encoder too large for its tiles: the library's message stays the first
# line, the failing tile's occupancy follows, and --report draws the tile's
# SRAM up to the failing phase, rendered in headless Chromium.
include(${CMAKE_CURRENT_LIST_DIR}/chromium.cmake)
file(MAKE_DIRECTORY ${WORK})
set(report ${WORK}/memory.html)
file(REMOVE ${report})
execute_process(COMMAND ${VORNC} encoder --sequence 8000 --hidden 1 --heads 1 --feed-forward 1
                        --report ${report}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(failures "")
if(NOT rc EQUAL 1 OR NOT out STREQUAL "")
  list(APPEND failures "exit ${rc}, stdout \"${out}\"")
endif()
set(message "vornc: SRAM allocation failed: tile 0 has no arena for 4000000 bytes allocating attention_scores\n")
string(FIND "${err}" "${message}" at)
if(NOT at EQUAL 0)
  list(APPEND failures "the library's message is not the first line")
endif()
# Tensor 12 (the scores) is the first that does not fit, at its producing
# phase; seven small tensors are live on tile 0 then.
foreach(line "vornc:   tile 0 (board row 0, column 0) at phase 9: 4080 live bytes in 7 tensors\n"
             "vornc:   needed: 4000000 bytes for tensor 12, live from phase 9 to 11\n"
             "vornc:   regions: exchange window 0x50000..0x58000"
             "vornc:     tensor 0: 1008 bytes in 1 allocation from 0x58000\n")
  string(FIND "${err}" "${line}" at)
  if(at EQUAL -1)
    list(APPEND failures "stderr lacks \"${line}\"")
  endif()
endforeach()
if(NOT EXISTS ${report})
  list(APPEND failures "no report written")
else()
  chromium_dom(${report} dom)
  foreach(part "<section id=\"summary\">" "<section id=\"sram-tile-0\" class=\"sram-map\""
               "<line class=\"mark\"" "failing phase 9" "tensor 12")
    string(FIND "${dom}" "${part}" at)
    if(at EQUAL -1)
      list(APPEND failures "the page lacks ${part}")
    endif()
  endforeach()
  count_matches("${dom}" "<rect class=\"allocation home\"" homes)
  if(homes LESS 7)
    list(APPEND failures "${homes} homes drawn on tile 0")
  endif()
endif()
if(failures)
  string(JOIN "\n" text ${failures})
  message(FATAL_ERROR "memory diagnostics:\n${text}\nstderr:\n${err}")
endif()
message(STATUS "memory diagnostics ok: ${homes} homes drawn")
