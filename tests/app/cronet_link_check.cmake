# Checks what the two programs link: `quarncore` carries the Cronet-API
# layer and the Cronet binding, `quarncore-compat` neither.
#   cmake -DQUARNCORE=<path> -DCOMPAT=<path> [-DWORK=<dir>] -P cronet_link_check.cmake
# The symbol tables are searched as nm prints them, mangled (demangling and
# searching a sanitized program's whole table in CMake took most of a minute):
# the C entry points by name, the C++ ones by their mangled qualified names.
# (Without the version line a script runs under the old policies, where a
# quoted "QUARNCORE" below is read as the variable of that name, and the
# checks could never fail.)
cmake_minimum_required(VERSION 3.25)
set(_layer "Cronet_Engine_StartWithParams" "bidirectional_stream_create" "5quarn12cronet_layer")
set(_binding "5quarn6cronet21install_naive_backend" "custom_tcp_dialer"
             "5quarn6cronet6Engine6shared")
if(NOT WORK)
  set(WORK "${CMAKE_CURRENT_BINARY_DIR}")
endif()
foreach(_program QUARNCORE COMPAT)
  set(_table "${WORK}/cronet_link_check.${_program}.nm")
  execute_process(COMMAND nm --defined-only "${${_program}}" OUTPUT_FILE "${_table}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${${_program}}")
  endif()
  foreach(_symbol IN LISTS _layer _binding)
    execute_process(COMMAND grep -q -F -e "${_symbol}" "${_table}" RESULT_VARIABLE _found)
    if(_found GREATER 1)
      message(FATAL_ERROR "grep failed on ${_table}")
    endif()
    if(_program STREQUAL "QUARNCORE" AND NOT _found EQUAL 0)
      message(FATAL_ERROR "quarncore lacks ${_symbol}")
    elseif(_program STREQUAL "COMPAT" AND _found EQUAL 0)
      message(FATAL_ERROR "quarncore-compat carries ${_symbol}")
    endif()
  endforeach()
  file(REMOVE "${_table}")
endforeach()
message(STATUS "quarncore links the Cronet layer and binding; quarncore-compat neither")
