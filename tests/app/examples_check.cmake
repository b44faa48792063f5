# Loads every configuration of examples/ with `quarncore -t`, each with a home
# directory of its own under WORK (so that nothing is written next to the
# examples), and fails naming every file that does not load, with the
# program's output. A broken file must fail the same check, or the check
# proves nothing.
#   cmake -DQUARNCORE=<path> -DEXAMPLES=<dir> -DWORK=<dir> -P examples_check.cmake
file(GLOB _examples "${EXAMPLES}/*.yaml")
if(NOT _examples)
  message(FATAL_ERROR "no *.yaml in ${EXAMPLES}")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(ENV{HOME} "${WORK}")
set(ENV{NO_COLOR} "1")
unset(ENV{XDG_CONFIG_HOME})
unset(ENV{QUARN_LOG})

# Runs `quarncore -t` on `file`; sets `rc` and `output` in the caller.
function(_check_config file)
  get_filename_component(_name "${file}" NAME)
  set(_home "${WORK}/${_name}.home")
  file(MAKE_DIRECTORY "${_home}")
  execute_process(COMMAND "${QUARNCORE}" -t -d "${_home}" -f "${file}"
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 120)
  set(rc "${_rc}" PARENT_SCOPE)
  set(output "${_out}${_err}" PARENT_SCOPE)
endfunction()

set(_failed)
foreach(_file IN LISTS _examples)
  get_filename_component(_name "${_file}" NAME)
  _check_config("${_file}")
  if(NOT rc EQUAL 0)
    list(APPEND _failed "examples/${_name}")
    message("examples/${_name} does not load (exit status ${rc}):\n${output}")
  else()
    message(STATUS "examples/${_name} loads")
  endif()
endforeach()

set(_broken "${WORK}/broken.yaml")
file(WRITE "${_broken}" "mixed-port: not-a-port\nrules:\n  - MATCH,DIRECT\n")
_check_config("${_broken}")
if(rc EQUAL 0 OR NOT output MATCHES "mixed-port")
  message(FATAL_ERROR "a file with a bad mixed-port passed the check (exit status ${rc}):\n${output}")
endif()

if(_failed)
  string(REPLACE ";" ", " _list "${_failed}")
  message(FATAL_ERROR "examples that do not load: ${_list}")
endif()
