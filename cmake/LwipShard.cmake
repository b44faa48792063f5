# cmake -DNM=.. -DOBJCOPY=.. -DINPUT=<archive> -DOUTPUT=<archive> -DPREFIX=<prefix> -P LwipShard.cmake
# Copies INPUT to OUTPUT with every symbol INPUT defines renamed to
# PREFIX<name> (--redefine-syms with a map of the defined names: a blanket
# prefix would rename the C library's references too).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -g --defined-only -P ${INPUT}
  OUTPUT_VARIABLE _nm COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _lines "${_nm}")
set(_map "")
set(_seen "")
foreach(_line IN LISTS _lines)
  # "name type value size"; archive member headers end with a colon.
  if(_line MATCHES "^([^ :]+) [A-Za-z] ")
    set(_sym ${CMAKE_MATCH_1})
    if(NOT _sym IN_LIST _seen)
      list(APPEND _seen ${_sym})
      string(APPEND _map "${_sym} ${PREFIX}${_sym}\n")
    endif()
  endif()
endforeach()
if(_map STREQUAL "")
  message(FATAL_ERROR "LwipShard: ${INPUT} defines no symbol")
endif()
file(WRITE ${OUTPUT}.map "${_map}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUTPUT}.map ${INPUT} ${OUTPUT}.tmp
  COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
