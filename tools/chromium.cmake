# Headless Chromium for the picture checks. A machine without it fails the
# check (scripts/setup installs the Debian package), rather than skipping it.
find_program(CHROMIUM NAMES chromium chromium-browser)
if(NOT CHROMIUM)
  message(FATAL_ERROR "chromium not found; run scripts/setup")
endif()

# Prints the DOM of the page at `file` after its scripts ran into `out`.
function(chromium_dom file out)
  execute_process(COMMAND ${CHROMIUM} --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions --dump-dom file://${file}
                  OUTPUT_VARIABLE dom ERROR_QUIET TIMEOUT 60)
  if(NOT dom MATCHES "</html>")
    message(FATAL_ERROR "chromium gave no DOM for ${file}")
  endif()
  set(${out} "${dom}" PARENT_SCOPE)
endfunction()

# Renders the page at `file` into the PNG `png`, `size` as WIDTH,HEIGHT.
function(chromium_screenshot file png size)
  file(REMOVE ${png})
  execute_process(COMMAND ${CHROMIUM} --headless --no-sandbox --disable-gpu --hide-scrollbars
                          --no-first-run --disable-extensions --window-size=${size}
                          --screenshot=${png} file://${file}
                  OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  if(NOT EXISTS ${png})
    message(FATAL_ERROR "chromium wrote no screenshot of ${file}")
  endif()
endfunction()

# Occurrences of the regular expression `pattern` in `text`.
function(count_matches text pattern out)
  string(REGEX MATCHALL "${pattern}" found "${text}")
  list(LENGTH found n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# Runs `vornc ARGS` with the flags in ARGN, its schedule going to
# WORK/schedule.json; any failure ends the check.
function(run_vornc_with_json)
  file(MAKE_DIRECTORY ${WORK})
  separate_arguments(args UNIX_COMMAND "${ARGS}")
  execute_process(COMMAND ${VORNC} ${args} ${ARGN} --json ${WORK}/schedule.json
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vornc ${ARGS} failed with ${rc}")
  endif()
endfunction()
