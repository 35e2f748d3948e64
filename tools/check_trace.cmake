# Loads `vornc ARGS --trace` in headless Chromium next to the schedule
# document of the same run and checks every event against it (check_trace.js).
include(${CMAKE_CURRENT_LIST_DIR}/chromium.cmake)
set(trace ${WORK}/trace.json)
set(json ${WORK}/schedule.json)
run_vornc_with_json(--trace ${trace})
file(READ ${trace} trace_text)
file(READ ${json} json_text)
set(page ${WORK}/check_trace.html)
file(WRITE ${page}
     "<!DOCTYPE html>\n<html><body><pre id=\"result\">not run</pre>\n"
     "<script type=\"application/json\" id=\"trace\">${trace_text}</script>\n"
     "<script type=\"application/json\" id=\"schedule\">${json_text}</script>\n"
     "<script src=\"file://${CMAKE_CURRENT_LIST_DIR}/check_trace.js\"></script>\n"
     "</body></html>\n")
chromium_dom(${page} dom)
if(NOT dom MATCHES "<pre id=\"result\">(ok[^<]*)</pre>")
  string(REGEX MATCH "<pre id=\"result\">[^<]*</pre>" result "${dom}")
  message(FATAL_ERROR "trace of vornc ${ARGS}: ${result}")
endif()
message(STATUS "trace ${CMAKE_MATCH_1}")
