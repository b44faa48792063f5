# quarn_cached_dependency(<script> <dir variable> <marker>)
# For the dependencies built once per machine into the dependency cache by a
# script of scripts/ (`<script> dir` prints the install directory of the
# current key, `<script> build` makes it): sets <dir variable> to that
# directory and builds it here, at configure time, when <marker> (a path
# below it) is missing.
function(quarn_cached_dependency script dir_var marker)
  get_filename_component(_name ${script} NAME)
  execute_process(COMMAND ${script} dir
    OUTPUT_VARIABLE _dir OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS ${_dir}/${marker})
    message(STATUS "${_name}: ${_dir} absent, building it")
    execute_process(COMMAND ${script} build RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "${_name} build failed (scripts/${_name} build)")
    endif()
  endif()
  set(${dir_var} ${_dir} PARENT_SCOPE)
endfunction()
