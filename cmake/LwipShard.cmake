# cmake -DNM=.. -DOBJCOPY=.. -DAR=.. -DOBJECTS=<a|b|...> -DOUTPUT=<archive> -DPREFIX=<prefix> -P LwipShard.cmake
# Makes OUTPUT from the objects OBJECTS with every symbol they define
# renamed to PREFIX<name>: objcopy --redefine-syms with a map of the
# defined names (a blanket prefix would rename the C library's references
# too), one object at a time (objcopy cannot rewrite a thin archive).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" _objects "${OBJECTS}")
execute_process(COMMAND ${NM} -g --defined-only -P ${_objects}
  OUTPUT_VARIABLE _nm COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _lines "${_nm}")
set(_map "")
set(_seen "")
foreach(_line IN LISTS _lines)
  # "name type value size"; the headers naming each object end with a colon.
  if(_line MATCHES "^([^ :]+) [A-Za-z] ")
    set(_sym ${CMAKE_MATCH_1})
    if(NOT _sym IN_LIST _seen)
      list(APPEND _seen ${_sym})
      string(APPEND _map "${_sym} ${PREFIX}${_sym}\n")
    endif()
  endif()
endforeach()
if(_map STREQUAL "")
  message(FATAL_ERROR "LwipShard: the objects define no symbol")
endif()
set(_dir ${OUTPUT}.objects)
file(REMOVE_RECURSE ${_dir})
file(MAKE_DIRECTORY ${_dir})
file(WRITE ${OUTPUT}.map "${_map}")
set(_renamed)
set(_n 0)
foreach(_o IN LISTS _objects)
  get_filename_component(_name ${_o} NAME)
  # Two sources of one name in different folders stay apart.
  math(EXPR _n "${_n} + 1")
  set(_out ${_dir}/${_n}-${_name})
  execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUTPUT}.map ${_o} ${_out} COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND _renamed ${_out})
endforeach()
file(REMOVE ${OUTPUT}.tmp)
execute_process(COMMAND ${AR} qcs ${OUTPUT}.tmp ${_renamed} COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
file(REMOVE_RECURSE ${_dir})
